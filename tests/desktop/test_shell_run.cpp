/*
 * Runs the run_shell and installer_code commands through the desktop dispatcher and compares the
 * JSON they answer. The shell tests share a fixture that makes a temporary folder, registers it as
 * the one allowed project folder and uses it as the root unless a test names another. Each call
 * blocks on an answer collector, so a command has been answered before its result is compared. The
 * allowed folders and the shell time limit are set through free functions, outside the fixture's
 * context, so they are put back after use.
 */
#include "core/tools/project_folders.hpp"
#include "desktop/app_state.hpp"
#include "desktop/shell_run.hpp"
#include "runtime/runtime.hpp"
#include "tests/desktop/shell_test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using qv::desktop::CommandContext;

// Overrides only the resource folder, so a test can point the command at a temporary directory it
// fills itself.
struct ResourceApplication : qv::desktop::ApplicationHandle {
    std::filesystem::path folder;
    std::optional<std::filesystem::path> resource_folder() const override { return folder; }
};

class ShellRun : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv-shell-XXXXXX";
        // mkdtemp fills in the X's in place, so the pattern has to be a writable array. The path
        // is made canonical because the pwd case compares the shell's own idea of its folder with
        // this string, and the two would differ if /tmp were a symbolic link.
        project = std::filesystem::canonical(::mkdtemp(pattern));
        qv::tools::set_allowed_folders({project.native()});
        ::setenv("SHELL", "/bin/sh", 1);
    }
    void TearDown() override {
        qv::tools::set_allowed_folders({});
        std::filesystem::remove_all(project);
    }

    // An empty root stands for the fixture's project folder. When no answer comes within 120
    // seconds the expectation fails, but callers still get a refused Answer that they can read
    // without a check.
    qv::desktop::Answer run(const std::string& command, std::string root = {}) {
        qv::test::Answers answers;
        qv::desktop::dispatch(context, "run_shell",
                              {{"root", root.empty() ? project.native() : root}, {"command", command}},
                              answers.reply());
        auto answer = answers.wait(0, std::chrono::seconds(120));
        EXPECT_TRUE(answer);
        return answer.value_or(qv::desktop::Answer{false, "no answer"});
    }

    qv::runtime::Runtime runtime;
    std::filesystem::path project;
    CommandContext context{std::make_shared<qv::desktop::AppState>(), nullptr};
};

// An ok answer means the shell was run, not that the command succeeded: `exit 3` is still ok, with
// code 3, and death by a signal gives a null code. Error text follows the output, with a newline
// added only where the output lacks one: "no end" and "oops\n" become "no end\noops\n". Error text
// that is only blank is dropped, and a byte that is not valid UTF-8 becomes U+FFFD.
TEST_F(ShellRun, joins_output_and_error_and_reports_the_exit) {
    struct Case {
        std::string command;
        nlohmann::json result;
    } cases[] = {
        {"echo only-error >&2", {{"code", 0}, {"out", "only-error\n"}}},
        {"printf 'no end'; echo oops >&2", {{"code", 0}, {"out", "no end\noops\n"}}},
        {"echo out; echo err >&2", {{"code", 0}, {"out", "out\nerr\n"}}},
        {"echo out; echo '   ' >&2", {{"code", 0}, {"out", "out\n"}}},
        {"pwd; exit 3", {{"code", 3}, {"out", project.native() + "\n"}}},
        {"kill -9 $$", {{"code", nullptr}, {"out", ""}}},
        {"printf 'a\\377b'", {{"code", 0}, {"out", "a\xEF\xBF\xBD" "b"}}},
        {"env | grep -c -e QAVO_ -e TOKEN", {{"code", 1}, {"out", "0\n"}}},
    };
    ::setenv("QAVO_TEST_SECRET", "x", 1);
    // The variable set above is in this process's environment while the cases run. grep -c prints
    // 0 and exits with 1 when nothing matches, so that case passes only if the shell did not
    // inherit it.
    for (const auto& c : cases) {
        auto answer = run(c.command);
        EXPECT_TRUE(answer.ok) << c.command;
        EXPECT_EQ(answer.value, c.result) << c.command;
    }
    ::unsetenv("QAVO_TEST_SECRET");
}

TEST_F(ShellRun, keeps_the_last_30000_bytes_on_a_character_boundary) {
    // 40,000 bytes: "…\n" and the last 30,000 bytes.
    auto answer = run("head -c 40000 /dev/zero | tr '\\0' x");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value["out"], "\xE2\x80\xA6\n" + std::string(30000, 'x'));
    // 20,000 two-byte characters and one byte after them: the cut point falls inside a
    // character, so the answer starts at the next one.
    answer = run("for i in $(seq 2000); do printf 'éééééééééé'; done; printf x");
    ASSERT_TRUE(answer.ok);
    std::string expected = "\xE2\x80\xA6\n";
    // The text is 40,001 bytes, so its last 30,000 start at offset 10,001, the second byte of a
    // character. Moving on to 10,002 leaves 29,999 bytes: 14,999 two-byte characters and the final
    // x.
    for (int i = 0; i < 14999; ++i) expected += "é";
    // Compared with == inside EXPECT_TRUE so that a failure prints the size rather than some
    // 30,000 bytes of text.
    EXPECT_TRUE(answer.value["out"] == expected + "x") << answer.value["out"].get<std::string>().size();
}

TEST_F(ShellRun, refuses_other_folders_and_stops_at_the_limit) {
    auto answer = run("true", "/");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "the folder / is not one of this computer's project folders (add it in the app)");
    // A folder inside the project that does not exist is refused as well, not created.
    answer = run("true", project.native() + "/missing");
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("the folder ")) << answer.value;

    qv::desktop::set_shell_limit_for_tests(std::chrono::milliseconds(300));
    // A background child holding the output open is killed with the shell's group.
    answer = run("sleep 1000 & echo started; sleep 1000");
    // Put back before the checks, because the limit outlives this test.
    qv::desktop::set_shell_limit_for_tests(std::chrono::seconds(120));
    EXPECT_FALSE(answer.ok);
    // The command was stopped after 300 ms, so this text is fixed and does not follow the limit in
    // force.
    EXPECT_EQ(answer.value, "stopped after 2 minutes");
}

// A missing argument comes back as an ordinary refusal that names the argument and the command.
// Only the start is compared, which leaves the rest of the wording free.
TEST_F(ShellRun, refuses_a_missing_command_argument) {
    auto answer = qv::test::Answers();
    qv::desktop::dispatch(context, "run_shell", {{"root", project.native()}}, answer.reply());
    auto got = answer.wait(0);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->ok);
    EXPECT_TRUE(got->value.get<std::string>().starts_with("invalid args `command` for command `run_shell`"));
}

// The code is taken from the end of the installer's file name and reshaped: "ab12CD34" becomes
// "AB12-CD34", with the blanks and newline around the name ignored. The first call also removes
// the file, which is why the second one answers null.
TEST(InstallerCode, is_answered_once) {
    char pattern[] = "/tmp/qv-resources-XXXXXX";
    auto application = std::make_shared<ResourceApplication>();
    application->folder = ::mkdtemp(pattern);
    CommandContext context{std::make_shared<qv::desktop::AppState>(), application};
    std::ofstream(application->folder / "installer-name.txt") << "  QV-Rozaz-Setup-ab12CD34.exe\n";
    EXPECT_EQ(qv::test::call_now(context, "installer_code", nlohmann::json::object())->value, "AB12-CD34");
    EXPECT_FALSE(std::filesystem::exists(application->folder / "installer-name.txt"));
    EXPECT_EQ(qv::test::call_now(context, "installer_code", nlohmann::json::object())->value, nullptr);
    // The file has to be written again because the first call removed it. This name carries no
    // code, so the answer is null rather than an error.
    std::ofstream(application->folder / "installer-name.txt") << "QV Rozaz.exe";
    EXPECT_EQ(qv::test::call_now(context, "installer_code", nlohmann::json::object())->value, nullptr);
    std::filesystem::remove_all(application->folder);
    // No application handle (a headless host): null.
    CommandContext headless{std::make_shared<qv::desktop::AppState>(), nullptr};
    EXPECT_EQ(qv::test::call_now(headless, "installer_code", nlohmann::json::object())->value, nullptr);
}

} // namespace
