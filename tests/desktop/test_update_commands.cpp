#include "core/session/self_update.hpp"
#include "core/session/update_notice.hpp"
#include "desktop/app_state.hpp"
#include "desktop/https_get.hpp"
#include "desktop/update_commands.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "tests/desktop/shell_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qv::desktop::CommandContext;

// Stands in for the application, so that a finished update is counted instead of ending the test
// process. The counter is atomic so that it can be read here even if the request comes from
// another thread.
struct ExitRecorder : qv::desktop::ApplicationHandle {
    std::atomic<int> exits{0};
    void request_exit(int code) override {
        // Other exit codes are not counted, so an expected count of 1 also shows that the exit was
        // asked for with code 0.
        if (code == 0) ++exits;
    }
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs a helper program to its end, looking it up on PATH. A failed start or a bad exit status is
// recorded without stopping the test, and a failed start returns an empty result, so callers must
// cope with empty output.
qv::runtime::CompletedProcess run(std::vector<std::string> argv) {
    qv::runtime::SpawnOptions options;
    options.argv = std::move(argv);
    options.environment = qv::runtime::current_environment();
    options.path_search = qv::runtime::PathSearch::on;
    // Keeps at most the first 1 MiB of output and nothing from the end.
    auto done = qv::runtime::run_and_collect(options, {.head = 1 << 20, .tail = 0});
    EXPECT_TRUE(done) << (done ? "" : done.error().message());
    EXPECT_TRUE(done && done->status.success()) << (done ? done->err.kept() : "");
    return done ? std::move(*done) : qv::runtime::CompletedProcess{};
}

// Waits until `name` appears in `folder` (inotify, so no polling); false after a long limit.
bool wait_for_file(const fs::path& folder, const std::string& name) {
    // The watch is in place before the first look at the folder, so a file that appears between
    // the two steps still wakes the poll. Non-blocking mode is what lets the read loop below end
    // once the queue is empty.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    bool found = fs::exists(folder / name);
    for (int turns = 0; !found && turns < 1000; ++turns) {
        pollfd wait{watch, POLLIN, 0};
        // Thirty seconds without any event, or a poll error, ends the wait.
        if (::poll(&wait, 1, 30000) <= 0) break;
        char events[4096];
        // The events are thrown away because the file itself is checked afterwards. Left unread,
        // they would make the next poll return at once.
        while (::read(watch, events, sizeof events) > 0) {
        }
        // A shell creates the file before echo writes to it, so an empty file means waiting on;
        // the close after writing brings another event.
        found = fs::exists(folder / name) && !read_file(folder / name).empty();
    }
    ::close(watch);
    return found;
}

// Each test gets its own folder tree, certificate and server. APPIMAGE and TMPDIR are set for the
// process, which directs both the replacement and the download into that tree.
class UpdateEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        qv::desktop::allow_another_update_for_tests();
        char pattern[] = "/tmp/qv-update-test-XXXXXX";
        root = ::mkdtemp(pattern);
        for (auto sub : {"served", "tmp", "app"}) fs::create_directory(root / sub);
        // The certificate is self-signed, so it can serve as its own authority below. The tests
        // connect by address, and an address is matched against the subject's alternative names,
        // hence the IP entry beside the common name.
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", (root / "key.pem").native(), "-out", (root / "cert.pem").native(),
             "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"});
        qv::desktop::set_https_authority_for_tests(root / "cert.pem");
        // Loaded up front, as qv-device does: set up on a pool thread, as the window's first
        // request does it, OpenSSL keeps a little of that thread's state for the process's
        // lifetime, which the leak checker would report.
        qv::desktop::load_https_client();

        // The new build: a script that leaves a marker when it is started.
        build = "#!/bin/sh\necho started > '" + (root / "app" / "marker").native() + "'\n";
        write_file(root / "served" / "qv-rozaz.AppImage", build);
        // The space and the apostrophe are deliberate: the replacement runs as a shell line, and
        // this path breaks it unless it is quoted properly.
        appimage = root / "app" / "QV Rozaz's.AppImage";
        write_file(appimage, "old build");
        ::setenv("APPIMAGE", appimage.c_str(), 1);
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);

        qv::runtime::SpawnOptions options;
        options.argv = {"/usr/bin/python3", QV_SOURCE_DIR "/tests/peers/update_server.py", "serve",
                        (root / "cert.pem").native(), (root / "key.pem").native(),
                        (root / "served").native()};
        options.environment = qv::runtime::current_environment();
        auto spawned = qv::runtime::Process::spawn(runtime.executor(), options);
        ASSERT_TRUE(spawned) << spawned.error().message();
        server.emplace(std::move(*spawned));
        auto out = server->take_stdout();
        // The server's first line of output is its port. Reading one byte at a time stops right at
        // the newline, where a larger read could take in later output. The pipe is a parameter, so
        // the coroutine frame owns it for as long as it reads.
        port = runtime.block_on([](qv::runtime::PipeReader pipe) -> boost::asio::awaitable<std::string> {
            std::string line;
            char c;
            while (!line.ends_with('\n')) {
                auto got = co_await pipe.read_some(std::span<char>(&c, 1));
                if (!got || *got == 0) break;
                line.push_back(c);
            }
            co_return line.substr(0, line.find('\n'));
        }(std::move(*out)));
        // Stays empty if the server ended or closed its output before printing anything.
        ASSERT_FALSE(port.empty());
    }
    void TearDown() override {
        qv::desktop::set_https_authority_for_tests({});
        ::unsetenv("APPIMAGE");
        ::unsetenv("TMPDIR");
        // TearDown also runs when SetUp stopped early, so there may be no server. The wait after
        // the kill makes sure the process has gone before its folder is removed.
        if (server) runtime.block_on([](qv::runtime::Process process) -> boost::asio::awaitable<void> {
            (void)process.kill_group();
            (void)co_await process.wait();
        }(std::move(*server)));
        fs::remove_all(root);
    }

    std::string url(const std::string& path) { return "https://127.0.0.1:" + port + path; }

    // Signs a manifest with a fresh key and keeps it as the verified notice.
    void announce(const std::string& version, const std::string& artifact_url, const std::string& sha256) {
        // The same string is written for signing and later passed to the verification. Building
        // the JSON a second time could change its bytes, and the signature would no longer match.
        const std::string manifest = nlohmann::json{
            {"version", version},
            {"protocol", 1},
            {"artifacts", {{{"platform", "linux-x86_64"}, {"url", artifact_url}, {"sha256", sha256}}}},
        }.dump();
        write_file(root / "manifest.json", manifest);
        auto signed_by = run({"/usr/bin/python3", QV_SOURCE_DIR "/tests/peers/update_server.py", "sign",
                              (root / "manifest.json").native()})
                             .out.kept();
        // The signer's output splits at its first newline: what comes before goes in ahead of the
        // manifest, and what follows goes in after it.
        const auto newline = signed_by.find('\n');
        auto kept = qv::session::verify_update_notice(signed_by.substr(0, newline), manifest,
                                                      signed_by.substr(newline + 1));
        // Two results are told apart here: an error means the verification failed, while an empty
        // value means the notice was accepted but is not newer.
        ASSERT_TRUE(kept && *kept) << (kept ? "not newer" : kept.error().message());
    }

    // The limit is 60 seconds because the answer comes only after the download and its check.
    // Silence turns into a refused Answer, so callers can compare the value directly.
    qv::desktop::Answer apply() {
        qv::test::Answers answers;
        qv::desktop::dispatch(context, "apply_update", nlohmann::json::object(), answers.reply());
        return answers.wait(0, std::chrono::seconds(60)).value_or(qv::desktop::Answer{false, "no answer"});
    }

    // The served build must exist already, as the result is used unchecked.
    std::string build_digest() { return *qv::session::file_sha256(root / "served" / "qv-rozaz.AppImage"); }

    qv::runtime::Runtime runtime;
    fs::path root;
    fs::path appimage;
    std::string build;
    std::string port;
    // Empty until SetUp has started the server, and moved from in TearDown.
    std::optional<qv::runtime::Process> server;
    std::shared_ptr<ExitRecorder> application = std::make_shared<ExitRecorder>();
    CommandContext context{std::make_shared<qv::desktop::AppState>(), application};
};

TEST_F(UpdateEndToEnd, replaces_the_appimage_and_starts_the_new_build) {
    // The notice is kept for the whole process: only the first test of a process sees none.
    if (!qv::session::kept_manifest()) {
        EXPECT_EQ(apply().value, "no verified update");
        EXPECT_EQ(qv::test::call_now(context, "verify_download", {{"path", "/x"}})->value,
                  "no verified update notice yet");
    }

    std::string digest = build_digest();
    // The digest is upper-cased here and given a trailing newline below, so the test passes only
    // if the comparison ignores both.
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    announce("0.1.39", url("/qv-rozaz.AppImage"), digest + "\n");

    // A file the person downloaded is checked against the same notice.
    EXPECT_EQ(qv::test::call_now(context, "verify_download",
                                 {{"path", " " + (root / "served" / "qv-rozaz.AppImage").native() + "\n"}})
                  ->value,
              "OK \xE2\x80\x94 this file is the signed 0.1.39 build for this computer. Install it yourself.");

    auto answer = apply();
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    // The program has to end before its file is replaced, so a successful apply asks for exactly
    // one exit.
    EXPECT_EQ(application->exits.load(), 1);
    // The download sits in a private folder of its own.
    int folders = 0;
    // TMPDIR points at this folder, so it holds the download's folder and nothing else. The name
    // carries the version, and mode 0700 keeps other users out.
    for (const auto& entry : fs::directory_iterator(root / "tmp")) {
        ++folders;
        EXPECT_TRUE(entry.path().filename().native().starts_with("qv-update-0.1.39-"));
        EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(read_file(entry.path() / "qv-rozaz.AppImage"), build);
    }
    EXPECT_EQ(folders, 1);

    // Two seconds after the (stand-in) program ended, the build replaces the AppImage and runs.
    ASSERT_TRUE(wait_for_file(root / "app", "marker"));
    // The new build writes the marker itself, and it is started only after the copy, the chmod and
    // the move. Once the marker is there, the checks of the AppImage below need no further
    // waiting.
    EXPECT_EQ(read_file(root / "app" / "marker"), "started\n");
    EXPECT_EQ(read_file(appimage), build);
    EXPECT_TRUE((fs::status(appimage).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST_F(UpdateEndToEnd, refuses_bad_downloads_and_replaces_nothing) {
    struct Case {
        std::string url;
        std::string sha256;
        std::string error;
    } cases[] = {
        {url("/missing"), build_digest(), "The requested URL returned error: 404"},
        {url("/qv-rozaz.AppImage"), std::string(64, '0'),
         "SHA-256 mismatch: file is " + build_digest() + ", the signed manifest says " + std::string(64, '0')},
        {"HTTPS://127.0.0.1:" + port + "/qv-rozaz.AppImage", build_digest(), "updates are only fetched over HTTPS"},
        {"http://127.0.0.1:" + port + "/qv-rozaz.AppImage", build_digest(), "updates are only fetched over HTTPS"},
    };
    // The four cases use versions 0.1.40 to 0.1.43, and the certificate check below uses 0.1.50.
    // announce fails the test if a notice is not accepted as newer.
    int version = 40;
    for (const auto& c : cases) {
        announce("0.1." + std::to_string(version++), c.url, c.sha256);
        auto answer = apply();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error) << c.url;
    }
    // A certificate that is not trusted is refused too.
    qv::desktop::set_https_authority_for_tests({});
    announce("0.1.50", url("/qv-rozaz.AppImage"), build_digest());
    // Only the refusal is checked, not its text. The authority is set again afterwards because the
    // next apply needs the download to work.
    EXPECT_FALSE(apply().ok);
    qv::desktop::set_https_authority_for_tests(root / "cert.pem");

    // Outside an AppImage the build is downloaded and checked, and the program keeps running.
    ::unsetenv("APPIMAGE");
    // Works from the 0.1.50 notice announced above. The answer is the not-an-AppImage text, no
    // exit is requested, and the old file keeps its contents.
    auto answer = apply();
    EXPECT_EQ(answer.value, std::string(qv::session::not_an_appimage));
    EXPECT_EQ(application->exits.load(), 0);
    EXPECT_EQ(read_file(appimage), "old build");
}

// A failed fetch is still an ok answer whose value is null, so the front end has one case to
// handle. The addresses cover plain HTTP, a port where no server is expected, a scheme in
// capitals, a missing host and text that is no URL.
TEST(SeatsFetch, answers_null_on_every_failure) {
    qv::desktop::load_https_client();  // up front, as qv-device does
    qv::runtime::Runtime runtime;
    CommandContext context{std::make_shared<qv::desktop::AppState>(), nullptr};
    for (std::string address : {"http://127.0.0.1:1/seats.json", "https://127.0.0.1:1/seats.json",
                                "HTTPS://127.0.0.1:1/x", "https://", "not a url"}) {
        qv::test::Answers answers;
        qv::desktop::dispatch(context, "seats", {{"url", address}}, answers.reply());
        auto answer = answers.wait(0);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->ok);
        EXPECT_EQ(answer->value, nullptr) << address;
    }
}

TEST_F(UpdateEndToEnd, seats_reads_json_and_nothing_else) {
    write_file(root / "served" / "seats.json", " {\"free\": 3, \"list\": [1, \"é\"]} ");
    write_file(root / "served" / "page.html", "<html>");
    // Two MiB of blanks between brackets is valid JSON, so the null expected for this file comes
    // from its size and not from the parser.
    write_file(root / "served" / "big.json", "[" + std::string(2 << 20, ' ') + "]");
    struct Case {
        std::string path;
        nlohmann::json value;
    } cases[] = {
        {"/seats.json", {{"free", 3}, {"list", {1, "é"}}}},
        {"/page.html", nullptr},
        {"/missing.json", nullptr},
        {"/big.json", nullptr},
        {"/to-https/seats.json", {{"free", 3}, {"list", {1, "é"}}}},
        {"/to-http/seats.json", nullptr},
    };
    // The two redirect paths end in the same seats.json, yet only the one that stays on HTTPS
    // gives its contents. A page that is not JSON and a missing file both give null.
    for (const auto& c : cases) {
        qv::test::Answers answers;
        qv::desktop::dispatch(context, "seats", {{"url", url(c.path)}}, answers.reply());
        auto answer = answers.wait(0);
        ASSERT_TRUE(answer && answer->ok);
        EXPECT_EQ(answer->value, c.value) << c.path;
    }
}

TEST(UpdateFiles, names_quoting_and_the_replacement_line) {
    struct Case {
        std::string url, name;
    } cases[] = {
        {"https://x.example/builds/", "update.bin"},
        {"https://x.example/builds/..AppImage", "update.bin"},
        {"https://x.example/a..b", "update.bin"},
        {"https://x.example/builds/QV.AppImage?sig=a%2F#f", "QV.AppImage?sig=a%2F#f"},
        {"https://x.example", "x.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::desktop::download_file_name(c.url), c.name) << c.url;

    // Nothing can be escaped inside single quotes, so an apostrophe closes the quotes, adds an
    // escaped one and opens them again: it's becomes 'it'\''s'.
    EXPECT_EQ(qv::session::single_quote_path("/a/it's here"), "'/a/it'\\''s here'");
    // The sleep gives the old program time to end. The build is copied to a .new file beside the
    // target and then moved over it, so a copy that fails leaves the old AppImage whole, and &&
    // stops at the first failure. The .new stands outside the quotes, and the shell joins the two.
    // setsid gives the new program a session of its own.
    EXPECT_EQ(qv::session::self_update_command("/t/u.bin", "/o/Q'.AppImage"),
              "sleep 2; cp '/t/u.bin' '/o/Q'\\''.AppImage'.new && chmod +x '/o/Q'\\''.AppImage'.new && "
              "mv '/o/Q'\\''.AppImage'.new '/o/Q'\\''.AppImage' && setsid '/o/Q'\\''.AppImage' "
              ">/dev/null 2>&1 &");
    // With no AppImage path there is nothing to replace, so the call fails with the text that
    // apply_update also answers.
    auto refused = qv::session::self_update_appimage("/t/u.bin", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), qv::session::not_an_appimage);
}

} // namespace
