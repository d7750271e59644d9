/*
 * Runs the commands that start other programs against small recorded programs, and compares the
 * program name and arguments of each start with the expected ones. The OutsidePrograms fixture
 * supplies those programs, a folder lookup over a fixed map and an application handle that only
 * notes exit requests; Clipboard adds two clipboard readers on top. Records come out of
 * recorder.next() in the order of the starts, so a test has to take the records of one command
 * before it checks the next. The link and sign-in code rules are tested first, without starting
 * anything.
 */
#include "base/utf8.hpp"
#include "desktop/app_state.hpp"
#include "desktop/outside_programs.hpp"
#include "runtime/runtime.hpp"
#include "tests/desktop/outside_recorder.hpp"
#include "tests/desktop/shell_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>

namespace {

using qv::desktop::CommandContext;
using Fields = std::vector<std::string>;

// Stands where the real application would be and notes the request instead of ending the test
// process. The code is stored before the counter goes up, so a reader who sees one exit also sees
// its code.
struct ExitRecorder : qv::desktop::ApplicationHandle {
    std::atomic<int> exits{0};
    // Starts at -1 so that a code of 0 can only come from a request.
    std::atomic<int> code{-1};
    void request_exit(int exit_code) override {
        code = exit_code;
        ++exits;
    }
};

class OutsidePrograms : public ::testing::Test {
protected:
    // The two variables with secret-like names are set before any program is started; the expected
    // records in these tests all end in "secrets=0".
    void SetUp() override {
        ::setenv("QAVO_TEST_SECRET", "hidden", 1);
        ::setenv("MY_API_TOKEN", "hidden", 1);
        for (auto name : {"xdg-open", "notify-send", "idea", "webstorm"}) recorder.add(name);
        qv::desktop::set_folder_lookup([this](std::string_view root, std::string_view rel)
                                           -> std::expected<std::vector<std::string>, std::string> {
            // The lookup has three outcomes: an error for another root, an empty list for an
            // unknown name, and otherwise the paths found, relative to the root. One path can be
            // opened, while two make the request ambiguous.
            if (root != "/work/proj") return std::unexpected("not a project folder: " + std::string(root));
            auto found = files.find(std::string(rel));
            if (found == files.end()) return std::vector<std::string>{};
            return found->second;
        });
    }
    void TearDown() override {
        // The lookup holds a pointer to this fixture, so it must be taken out before the fixture
        // is destroyed.
        qv::desktop::set_folder_lookup(nullptr);
        ::unsetenv("QAVO_TEST_SECRET");
        ::unsetenv("MY_API_TOKEN");
    }

    std::optional<qv::desktop::Answer> call(const std::string& command, nlohmann::json arguments) {
        return qv::test::call_now(context, command, std::move(arguments));
    }

    // Members are destroyed in reverse order, so the runtime outlives the recorder, the
    // application handle and the context declared below it.
    qv::runtime::Runtime runtime;
    qv::test::OutsideRecorder recorder;
    std::shared_ptr<ExitRecorder> application = std::make_shared<ExitRecorder>();
    CommandContext context{std::make_shared<qv::desktop::AppState>(), application};
    // Maps the name asked for to the places where it is found under /work/proj. "mod.rs" has two
    // places on purpose.
    std::map<std::string, std::vector<std::string>> files{
        {"a b#1.rs", {"src/a b#1.rs"}},
        {"main.rs", {"src/main.rs"}},
        {"mod.rs", {"a/mod.rs", "b/mod.rs"}},
    };
};

// Only "%", "?", space and "#" are replaced; "é", "&", "+", ":", the backslash and a control byte
// pass unchanged. Text that already looks escaped gets no special treatment: "%20" becomes
// "%2520", so decoding it once gives back the original name.
TEST(EditorLinks, escape_exactly_four_characters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"50%?", "50%25%3F"},
        {"%20", "%2520"},
        {"a b#c", "a%20b%23c"},
        {"é/中&+:\\\x01", "é/中&+:\\\x01"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::desktop::escape_url_path(c.in), c.out) << c.in;
    EXPECT_EQ(qv::desktop::editor_link("vscode", "/home/a b/x#1.rs", 12),
              "vscode://file/home/a%20b/x%231.rs:12");
    // Leading slashes are folded into the single one after "file", and without a line number there
    // is no ":" suffix.
    EXPECT_EQ(qv::desktop::editor_link("vscode", "///", std::nullopt), "vscode://file/");
    // Backslashes turn into slashes here, although escape_url_path leaves them alone, so that step
    // belongs to building the link.
    EXPECT_EQ(qv::desktop::editor_link("cursor", "C:\\x y\\z.rs", std::nullopt),
              "cursor://file/C:/x%20y/z.rs");
}

TEST(SignInCode, follows_the_code_rules) {
    const std::string twenty(20, 'a');
    // A code is two parts around exactly one "#". The second case has 6 + 14 = 20 characters in
    // its first part and 256 in its second, both accepted; 19 in the first or 257 in the second is
    // refused. The part with a space is long enough and fails for the space alone.
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {twenty + "#" + twenty, true},
        {"Ab-_09" + std::string(14, 'x') + "#" + std::string(256, 'Z'), true},
        {std::string(19, 'a') + "#" + twenty, false},
        {twenty + "#" + std::string(257, 'a'), false},
        {twenty + "#" + twenty + "#", false},
        {twenty + "#" + "aaaaaaaaa aaaaaaaaaa", false},
        {twenty + twenty, false},
        {std::string(256, 'a') + "#" + std::string(256, 'a'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::desktop::is_sign_in_code(c.text), c.accepted) << c.text;
}

TEST_F(OutsidePrograms, open_url_opens_https_only_and_never_an_option) {
    for (std::string refused : {"http://example.com", "HTTPS://example.com", "-https://x",
                                "file:///etc/passwd", "https://a.example/\nx", ""}) {
        auto answer = call("open_url", {{"url", refused}});
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok) << refused;
        EXPECT_EQ(answer->value, "only https links open") << refused;
    }
    // The space in this link reaches the opener unchanged and within one argument, so the address
    // is neither split nor escaped.
    auto answer = call("open_url", {{"url", "https://example.com/a b?q=1"}});
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, nullptr);
    // The refused links started nothing: the first run recorded is the accepted one.
    EXPECT_EQ(recorder.next(), (Fields{"xdg-open", "https://example.com/a b?q=1", "secrets=0"}));
}

TEST_F(OutsidePrograms, open_url_without_an_opener_answers_the_system_error) {
    // Removing the recorded program is not enough, because the machine may have its own xdg-open.
    // PATH is narrowed to the recorder's folder so that the start really fails.
    recorder.remove("xdg-open");
    ::setenv("PATH", recorder.folder().c_str(), 1);
    auto answer = call("open_url", {{"url", "https://example.com"}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_NE(answer->value.get<std::string>().find("No such file or directory"), std::string::npos);
}

TEST_F(OutsidePrograms, open_in_editor_opens_links_launchers_and_files) {
    // The first case goes through every step: the lookup turns "a b#1.rs" into "src/a b#1.rs", the
    // root is put in front, the space and "#" are escaped and ":12" is added. A null line leaves
    // the suffix out. 4294967295 is the largest 32-bit line number and must arrive undamaged.
    // "VSCode" does not match "vscode", so the plain file is opened and its line is not passed on.
    struct Case {
        nlohmann::json arguments;
        Fields recorded;
    } cases[] = {
        {{{"editor", "vscode"}, {"root", "/work/proj"}, {"rel", "a b#1.rs"}, {"line", 12}},
         {"xdg-open", "vscode://file/work/proj/src/a%20b%231.rs:12", "secrets=0"}},
        {{{"editor", "windsurf"}, {"root", "/work/proj"}, {"rel", "main.rs"}, {"line", nullptr}},
         {"xdg-open", "windsurf://file/work/proj/src/main.rs", "secrets=0"}},
        // "rider" is not there: the next launcher that starts is used, at line 1 by default.
        {{{"editor", "jetbrains"}, {"root", "/work/proj"}, {"rel", "main.rs"}},
         {"idea", "--line", "1", "/work/proj/src/main.rs", "secrets=0"}},
        {{{"editor", "jetbrains"}, {"root", "/work/proj"}, {"rel", "main.rs"}, {"line", 4294967295u}},
         {"idea", "--line", "4294967295", "/work/proj/src/main.rs", "secrets=0"}},
        {{{"editor", "VSCode"}, {"root", "/work/proj"}, {"rel", "main.rs"}, {"line", 3}},
         {"xdg-open", "/work/proj/src/main.rs", "secrets=0"}},
    };
    for (const auto& c : cases) {
        auto answer = call("open_in_editor", c.arguments);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->ok) << answer->value;
        EXPECT_EQ(recorder.next(), c.recorded) << c.arguments;
    }
}

TEST_F(OutsidePrograms, open_in_editor_reports_missing_ambiguous_and_refused_files) {
    // The last case is one above the largest 32-bit number and fails while the arguments are read.
    // Its expected text stops at the colon, which is why the answers are compared by their
    // beginning.
    struct Case {
        nlohmann::json arguments;
        std::string error;
    } cases[] = {
        {{{"editor", "vscode"}, {"root", "/work/proj"}, {"rel", "mod.rs"}},
         "mod.rs is in several places: a/mod.rs, b/mod.rs"},
        {{{"editor", "vscode"}, {"root", "/work/proj"}, {"rel", "none.rs"}},
         "no file none.rs in /work/proj (not in any subfolder either)"},
        {{{"editor", "vscode"}, {"root", "/elsewhere"}, {"rel", "main.rs"}},
         "not a project folder: /elsewhere"},
        {{{"editor", "vscode"}, {"root", "/work/proj"}, {"rel", "main.rs"}, {"line", 4294967296u}},
         "invalid args `line` for command `open_in_editor`: "},
    };
    for (const auto& c : cases) {
        auto answer = call("open_in_editor", c.arguments);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_TRUE(answer->value.get<std::string>().starts_with(c.error)) << answer->value;
    }
    // With both launchers gone and PATH narrowed to the recorder's folder, no launcher can start,
    // and the answer tells the user what to install.
    recorder.remove("idea");
    recorder.remove("webstorm");
    ::setenv("PATH", recorder.folder().c_str(), 1);
    auto answer = call("open_in_editor", {{"editor", "jetbrains"}, {"root", "/work/proj"}, {"rel", "main.rs"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, "no JetBrains IDE found; install its command-line launcher (Tools > "
                             "Create Command-line Launcher)");
}

TEST_F(OutsidePrograms, notify_sends_the_first_200_characters) {
    std::string body;
    // Alternates one-byte "b" and two-byte "é": 300 characters in 450 bytes. The first 200
    // characters take 300 bytes, whereas a cut at 200 bytes would fall inside an "é".
    for (int i = 0; i < 300; ++i) body += (i % 2 ? "é" : "b");
    auto answer = call("notify", {{"title", "Done"}, {"body", body}, {"sound", true}});
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, nullptr);
    EXPECT_EQ(recorder.next(),
              (Fields{"notify-send", "Done", std::string(qv::base::first_characters(body, 200)), "secrets=0"}));
    // A text beginning with "-" stays a text.
    ASSERT_TRUE(call("notify", {{"title", "-u critical"}, {"body", "x"}, {"sound", false}})->ok);
    // The "--" ends the options, so notify-send reads "-u critical" as the title. The earlier
    // record for "Done" has no such marker.
    EXPECT_EQ(recorder.next(), (Fields{"notify-send", "--", "-u critical", "x", "secrets=0"}));
    // No notify-send: still null.
    recorder.remove("notify-send");
    ::setenv("PATH", recorder.folder().c_str(), 1);
    answer = call("notify", {{"title", "t"}, {"body", "b"}, {"sound", false}});
    ASSERT_TRUE(answer && answer->ok);
}

TEST_F(OutsidePrograms, quit_app_asks_the_application_to_exit_with_0) {
    // Quitting has to work even while the state says to keep running.
    context.state->set_keep_running(true);
    auto answer = call("quit_app", nlohmann::json::object());
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(application->exits.load(), 1);
    EXPECT_EQ(application->code.load(), 0);
}

// Adds a fake clipboard to the fixture: a file in the recorder's folder that xclip prints. Each
// request first tries wl-paste, so a normal round leaves two records.
class Clipboard : public OutsidePrograms {
protected:
    void SetUp() override {
        OutsidePrograms::SetUp();
        // Wayland's tool fails here, so the X11 one is asked, as on an X session.
        recorder.add("wl-paste", "exit 1");
        // The path stands in single quotes because the shell runs this line, and a space in the
        // folder name would otherwise split it.
        recorder.add("xclip", "cat '" + (recorder.folder() / "clipboard").native() + "'");
    }
    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before a command can read it. Binary mode keeps the bytes as given, including "\r\n"
    // and "\xff".
    void hold(const std::string& text) {
        std::ofstream(recorder.folder() / "clipboard", std::ios::binary) << text;
    }
    // Waits for the reply, since it depends on other programs finishing. An empty or unusable
    // clipboard still counts as a successful answer, with null as its value; "no answer" matches
    // none of the expected values, so a missing reply fails the comparison too.
    nlohmann::json code() {
        qv::test::Answers answers;
        qv::desktop::dispatch(context, "clipboard_code", nlohmann::json::object(), answers.reply());
        auto answer = answers.wait(0);
        EXPECT_TRUE(answer && answer->ok);
        return answer ? answer->value : nlohmann::json("no answer");
    }
};

TEST_F(Clipboard, answers_a_trimmed_code_or_null) {
    const std::string twenty(20, 'A');
    // Only white space around the code is removed. A space inside it, a second "#", a part of 19
    // characters or a byte that is not UTF-8 gives null.
    struct Case {
        std::string held;
        nlohmann::json code;
    } cases[] = {
        {"  \n" + twenty + "#" + twenty + "\r\n\t", twenty + "#" + twenty},
        {std::string(19, 'A') + "#" + twenty, nullptr},
        {twenty + "#" + twenty + "#x", nullptr},
        {twenty + "#" + "AAAAAAAAAA AAAAAAAAAA", nullptr},
        {twenty + "#" + twenty + "\xff", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        hold(c.held);
        EXPECT_EQ(code(), c.code) << c.held;
        // Both records are taken in every round; one left over would be mistaken for the next
        // round's first.
        EXPECT_EQ(recorder.next(), (Fields{"wl-paste", "-n", "secrets=0"}));
        EXPECT_EQ(recorder.next(), (Fields{"xclip", "-o", "-selection", "clipboard", "secrets=0"}));
    }
}

TEST_F(Clipboard, an_owner_that_never_answers_gives_null_after_the_limit) {
    // The limit is not part of the fixture and would stay for later tests, so it is set back at
    // the end.
    qv::desktop::set_clipboard_limit_for_tests(std::chrono::milliseconds(300));
    // With exec, sleep takes the place of the shell, so the program that was started is itself the
    // one that hangs.
    recorder.add("wl-paste", "exec sleep 1000");
    EXPECT_EQ(code(), nullptr);
    qv::desktop::set_clipboard_limit_for_tests(std::chrono::milliseconds(5000));
}

} // namespace
