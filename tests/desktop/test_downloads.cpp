/*
 * These tests drive the download commands the way a page would: begin opens a part file in the
 * Downloads folder, write appends base64 data to it, end either renames it to a free name or drops
 * it, and show points the desktop at the result. The two name functions are checked directly as
 * pure text rules. The command tests share one fixture, whose context carries a resolver pointing
 * into a temporary home. Open downloads sit in a table that belongs to the process, so a test has
 * to end what it begins or leave that to the fixture.
 */
#include "desktop/downloads.hpp"

#include "base/base64.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "tests/desktop/file_command_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;
using qv::base::encode_base64;
using qv::desktop::safe_download_name;
using qv::desktop::unique_download_name;
using namespace qv::test;

namespace {

// Only the text after the last slash or backslash counts, so "dir/" leaves nothing and becomes
// "file". Refused characters turn into "_" while outer blanks are trimmed away: a tab is replaced,
// not trimmed, which is why " \t " gives "_". A device name such as CON or com1 gets a "file-"
// prefix even with an extension behind it, but COM10 and COMa do not match.
TEST(DownloadNames, safe_names_keep_the_last_part_without_what_other_systems_refuse) {
    // The length cases are built around a limit of 150 characters. A name of 196 letters plus
    // ".txt" keeps its ending, so 150 - 4 = 146 letters remain.
    const std::string a146(146, 'a');
    const std::string a150(150, 'a');
    struct Case {
        std::string given, want;
    };
    // The two cases with x endings mark the edge of what is kept when cutting: 11 characters after
    // the dot survive (138 + 1 + 11 = 150), while 12 are cut off as if they were part of the name.
    // The control character case is split into separate literals so that a hex escape does not
    // swallow the letter after it.
    const std::vector<Case> cases = {
        {"report.pdf", "report.pdf"},
        {"a/b/c.txt", "c.txt"},
        {"a\\b\\c.txt", "c.txt"},
        {"dir/", "file"},
        {"", "file"},
        {"...", "file"},
        {"   \xe3\x80\x80", "file"},
        {" \t ", "_"},
        {"a<b>c:d\"e|f?g*h.txt", "a_b_c_d_e_f_g_h.txt"},
        {std::string("a\x01" "b\x7f" "c", 5) + "\xc2\x85" "d", "a_b_c_d"},
        {".bashrc", "bashrc"},
        {"name. . .", "name"},
        {"  spaced name.txt  ", "spaced name.txt"},
        {"\xe6\x97\xa5\xe6\x9c\xac.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt"},
        {"CON", "file-CON"},
        {"con.txt", "file-con.txt"},
        {"Nul.tar.gz", "file-Nul.tar.gz"},
        {"com1.txt", "file-com1.txt"},
        {"LPT9", "file-LPT9"},
        {"COM", "COM"},
        {"COMa.txt", "COMa.txt"},
        {"COM10", "COM10"},
        {"console", "console"},
        {std::string(196, 'a') + ".txt", a146 + ".txt"},
        {std::string(187, 'a') + "." + std::string(12, 'x'), a150},
        {std::string(188, 'a') + "." + std::string(11, 'x'), std::string(138, 'a') + "." + std::string(11, 'x')},
        {std::string(200, 'a'), a150},
        {std::string(200, 'a') + "/x", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.given), c.want) << c.given;
    // Characters, not bytes, are counted.
    std::string wide;
    // "é" takes two bytes in UTF-8, so 200 of them are cut to 150 characters, which is 300 bytes.
    for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(safe_download_name(wide).size(), 300u);
}

TEST(DownloadNames, free_names_put_the_counter_before_a_short_extension) {
    EXPECT_EQ(unique_download_name("a.txt", 0), "a.txt");
    EXPECT_EQ(unique_download_name("a.txt", 1), "a (1).txt");
    // The last dot alone decides where the counter goes, so "a.tar" counts as the stem.
    EXPECT_EQ(unique_download_name("a.tar.gz", 999), "a.tar (999).gz");
    EXPECT_EQ(unique_download_name("README", 2), "README (2)");
    // A leading dot does not start an extension; otherwise the counter would come first, before
    // ".profile".
    EXPECT_EQ(unique_download_name(".profile", 1), ".profile (1)");
    // Here an ending of 12 characters still counts as an extension and 13 does not, one more than
    // the shortening in safe_download_name keeps.
    EXPECT_EQ(unique_download_name("a." + std::string(12, 'x'), 1), "a (1)." + std::string(12, 'x'));
    EXPECT_EQ(unique_download_name("a." + std::string(13, 'x'), 1), "a." + std::string(13, 'x') + " (1)");
}

// The Downloads folder of a test, as the window's path resolver would give it.
class TestApplication : public qv::desktop::ApplicationHandle {
public:
    explicit TestApplication(std::filesystem::path folder) : folder_(std::move(folder)) {}
    // An empty folder stands for a desktop that cannot name its Downloads folder, and the error
    // text is expected to come back unchanged as the refusal of download_begin.
    std::expected<std::filesystem::path, std::string> downloads_folder() const override {
        if (folder_.empty()) return std::unexpected(std::string("unknown path"));
        return folder_;
    }

private:
    std::filesystem::path folder_;
};

class Downloads : public ::testing::Test {
protected:
    TempDir home;
    // Neither level exists at first, so the commands have to create both. The member order
    // matters: the folder is built from home, and the context from the folder.
    std::filesystem::path folder = home / "Down" / "loads";
    qv::desktop::CommandContext context{nullptr, std::make_shared<TestApplication>(folder)};
    json ok(const std::string& command, json arguments) { return ok_value(context, command, arguments); }
    std::string fail(const std::string& command, json arguments) { return refusal(context, command, arguments); }
    // Ids t0 to t19 are ended without keeping. Most of them are unknown by then, and those
    // refusals are ignored. A test that uses an id outside this range would leave its entry open
    // for the next test.
    void TearDown() override {
        // The table is the process's: close whatever a test left open.
        for (int i = 0; i < 20; ++i) (void)call_now(context, "download_end", {{"id", "t" + std::to_string(i)}, {"ok", false}});
    }
    // Hidden part files are listed too. The iterator gives no fixed order, hence the sort; it also
    // throws if the folder has not been created yet.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    }
};

TEST_F(Downloads, a_finished_file_takes_the_first_free_name_and_never_replaces_one) {
    write_file(home / "x", "");
    ok("download_begin", {{"id", "t0"}, {"name", "r.txt"}});
    EXPECT_EQ(names(), std::vector<std::string>{".r.txt.qvpart"});
    ok("download_begin", {{"id", "t1"}, {"name", "r.txt"}});
    // The unfinished file of t0 already holds the plain name, so t1 gets the counter. The blank
    // sorts before the dot, which puts "(1)" first.
    EXPECT_EQ(names(), (std::vector<std::string>{".r (1).txt.qvpart", ".r.txt.qvpart"}));
    EXPECT_EQ(ok("download_write", {{"id", "t1"}, {"data", encode_base64("second")}}), 6);
    EXPECT_EQ(ok("download_write", {{"id", "t0"}, {"data", encode_base64("first")}}), 5);
    // The later one ends first and takes the plain name.
    EXPECT_EQ(ok("download_end", {{"id", "t1"}, {"ok", true}}), (folder / "r.txt").native());
    // The final name is chosen again at the end, not at the beginning: t0 began as "r.txt", but t1
    // has taken that name since.
    EXPECT_EQ(ok("download_end", {{"id", "t0"}, {"ok", true}}), (folder / "r (1).txt").native());
    EXPECT_EQ(read_file(folder / "r.txt"), "second");
    EXPECT_EQ(read_file(folder / "r (1).txt"), "first");
    EXPECT_EQ(names(), (std::vector<std::string>{"r (1).txt", "r.txt"}));
    // An existing file of the name stays as it was.
    ok("download_begin", {{"id", "t2"}, {"name", "r.txt"}});
    ok("download_write", {{"id", "t2"}, {"data", encode_base64("third")}});
    EXPECT_EQ(ok("download_end", {{"id", "t2"}, {"ok", true}}), (folder / "r (2).txt").native());
    EXPECT_EQ(read_file(folder / "r.txt"), "second");
}

TEST_F(Downloads, the_table_is_bounded_and_refuses_unknown_ids_and_oversized_parts) {
    for (int i = 0; i < 8; ++i) ok("download_begin", {{"id", "t" + std::to_string(i)}, {"name", "f"}});
    // Eight downloads may be open at once, and the ninth is refused until one ends. Ending t0
    // below frees the place that t8 then takes.
    EXPECT_EQ(fail("download_begin", {{"id", "t8"}, {"name", "f"}}), "too many downloads at once");
    EXPECT_EQ(ok("download_end", {{"id", "t0"}, {"ok", false}}), "");
    EXPECT_EQ(fail("download_end", {{"id", "t0"}, {"ok", false}}), "this download is not known here");
    EXPECT_EQ(fail("download_write", {{"id", "t0"}, {"data", ""}}), "this download is not known here");
    ok("download_begin", {{"id", "t8"}, {"name", "f"}});
    const std::string mebibyte(1'048'576, 'm');
    EXPECT_EQ(ok("download_write", {{"id", "t1"}, {"data", encode_base64(mebibyte)}}), 1'048'576);
    // One byte over the limit. Both encoded parts are 1,398,104 characters long and differ only in
    // content and padding, so the limit has to be judged by the decoded size.
    EXPECT_EQ(fail("download_write", {{"id", "t1"}, {"data", encode_base64(mebibyte + "!")}}), "a part is at most 1 MB");
    // "IQ==" is the single byte "!". The answer is the running total of the file, 1,048,576 + 1,
    // which shows that the refused part added nothing and that the limit applies to a part, not to
    // the whole download.
    EXPECT_EQ(ok("download_write", {{"id", "t1"}, {"data", "IQ=="}}), 1'048'577);
    // Ending without keeping leaves nothing of it.
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(ok("download_end", {{"id", "t" + std::to_string(i)}, {"ok", false}}), "");
    EXPECT_TRUE(names().empty());
}

TEST_F(Downloads, the_folder_comes_from_the_resolver_and_is_made_when_missing) {
    ok("download_begin", {{"id", "t0"}, {"name", "a"}});
    struct stat status {};
    EXPECT_EQ(::stat(folder.c_str(), &status), 0);
    qv::desktop::CommandContext unknown{nullptr, std::make_shared<TestApplication>("")};
    EXPECT_EQ(refusal(unknown, "download_begin", {{"id", "t1"}, {"name", "a"}}), "unknown path");
}

TEST_F(Downloads, show_opens_the_folder_of_a_file_finished_in_this_run_only) {
    // A stand-in xdg-open that writes its argument into a FIFO the test reads.
    TempDir bin;
    // Opening a FIFO blocks until both ends are there, so the test waits for the script without
    // polling. The script in turn hangs until the read below, so download_show has to answer
    // without waiting for it to exit.
    const auto fifo = bin / "said";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + fifo.native() + "'\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", bin.path().native() + ":/usr/bin:/bin");
    // No session bus, so no file manager is offered and the folder is opened instead.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bin / "no-bus").native());
    // Declared last, so it is destroyed before the environment overrides and the script's folder.
    qv::runtime::Runtime runtime;

    ok("download_begin", {{"id", "t0"}, {"name", "shown.txt"}});
    const std::string done = ok("download_end", {{"id", "t0"}, {"ok", true}});
    write_file(folder / "other.txt", "");
    EXPECT_EQ(fail("download_show", {{"path", (folder / "other.txt").native()}}), "this file was not downloaded here");
    // Paths are compared as text: the doubled slash names the same file on disk but does not match
    // the recorded path.
    EXPECT_EQ(fail("download_show", {{"path", folder.native() + "//shown.txt"}}), "this file was not downloaded here");
    EXPECT_EQ(ok("download_show", {{"path", done}}), nullptr);
    std::ifstream said(fifo);
    std::string line;
    std::getline(said, line);
    EXPECT_EQ(line, folder.native());
}

TEST_F(Downloads, show_asks_the_file_manager_on_the_session_bus_to_select_the_file) {
    qv::runtime::Runtime runtime;
    qv::runtime::SpawnOptions options;
    options.argv = {"/usr/bin/python3", QV_SOURCE_DIR "/tests/peers/fake_file_manager.py"};
    options.environment = qv::runtime::current_environment();
    auto spawned = qv::runtime::Process::spawn(runtime.executor(), options);
    ASSERT_TRUE(spawned) << spawned.error().message();
    auto manager = std::move(*spawned);
    auto out = std::move(*manager.take_stdout());
    // Reads one byte at a time so that nothing after the line break is lost to the next call. The
    // pipe is passed as an argument because a coroutine keeps its parameters in its own frame, but
    // not the captures of its lambda. At the end of the stream the text read so far is returned,
    // possibly empty.
    const auto read_line = [&] {
        return runtime.block_on([](qv::runtime::PipeReader& pipe) -> boost::asio::awaitable<std::string> {
            std::string line;
            char c;
            while (!line.ends_with('\n')) {
                auto got = co_await pipe.read_some(std::span<char>(&c, 1));
                if (!got || *got == 0) break;
                line.push_back(c);
            }
            co_return line.substr(0, line.find('\n'));
        }(out));
    };
    // The fake prints its bus address first and then a line for the request it receives, so this
    // read has to come before the bus variable is set.
    const std::string address = read_line();
    ASSERT_TRUE(address.starts_with("unix:")) << address;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);

    ok("download_begin", {{"id", "t0"}, {"name", "a b#.txt"}});
    const std::string done = ok("download_end", {{"id", "t0"}, {"ok", true}});
    EXPECT_EQ(ok("download_show", {{"path", done}}), nullptr);
    // The file itself, as a URI with its blank and "#" escaped.
    EXPECT_EQ(read_line(), "ShowItems file://" + folder.native() + "/a%20b%23.txt");

    // The process is moved into the coroutine, which ends the whole group and then waits for it
    // while the runtime is still there to run the wait.
    runtime.block_on([](qv::runtime::Process process) -> boost::asio::awaitable<void> {
        (void)process.kill_group();
        (void)co_await process.wait();
    }(std::move(manager)));
}

} // namespace
