// Finding and starting the browser without starting one: the process-list rules, the program
// search order, the profile folder, the cool-down after a failed start, and the refusal of a
// listener on the port that is not the profile's browser.
#include "core/browser/browser_launch.hpp"
#include "core/browser/browser_tool.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/page_server.hpp"
#include "tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

using nlohmann::json;
namespace fs = std::filesystem;
using namespace qv::browser;
using qv::test::ScopedEnv;

namespace {

// A folder for one test, removed with its contents when the object goes out of scope. Process id
// and counter keep the names apart between programs and within one.
class TempFolder {
public:
    TempFolder() {
        path_ = fs::temp_directory_path() / ("qv-discovery-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// An argument list counts when one argument is exactly the profile option and none marks a child
// process with --type. The debugging port is optional: without a usable one the process is still
// found, but with no port.
TEST(ProfileProcesses, only_the_main_process_with_exactly_the_profile_counts) {
    const std::string profile = "/home/u/.local/share/qavo/browser";
    struct Case {
        std::vector<std::string> arguments;
        std::optional<ProfileProcess> expected;
    };
    // A leading plus is accepted in the port, while 70000 is beyond the 65535 a port can have and
    // gives none. When the option is repeated the first one decides, so "x" followed by 9222 also
    // gives no port.
    const std::vector<Case> cases = {
        {{"/usr/lib/chromium/chromium", "--remote-debugging-port=41234", "--user-data-dir=" + profile}, ProfileProcess{4242, 41234}},
        {{"chromium", "--user-data-dir=" + profile, "--remote-debugging-port=+41234"}, ProfileProcess{4242, 41234}},
        {{"chromium", "--remote-debugging-port=41234", "--user-data-dir=" + profile, "--type=renderer"}, std::nullopt},
        {{"chromium", "--remote-debugging-port=41234", profile}, std::nullopt},
        {{"chromium", "--remote-debugging-port=", "--user-data-dir=" + profile}, ProfileProcess{4242, std::nullopt}},
        {{"chromium", "--remote-debugging-port=70000", "--user-data-dir=" + profile}, ProfileProcess{4242, std::nullopt}},
        {{"chromium", "--remote-debugging-port=x", "--remote-debugging-port=9222", "--user-data-dir=" + profile},
         ProfileProcess{4242, std::nullopt}},
        {{"chromium", "--user-data-dir=" + profile}, ProfileProcess{4242, std::nullopt}},
        // A longer path that begins with the profile's is another profile.
        {{"chromium", "--remote-debugging-port=41234", "--user-data-dir=" + profile + "-old"}, std::nullopt},
        {{"editor", "notes about --user-data-dir=" + profile}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(process_uses_profile(4242, test.arguments, profile), test.expected)
            << (test.arguments.empty() ? "" : test.arguments.back());
    }
}

TEST(BrowserSearch, the_environment_names_the_browser_else_the_table_order_wins_over_path_order) {
    TempFolder folder;
    const auto first = folder.path() / "first";
    const auto last = folder.path() / "last";
    fs::create_directories(first);
    fs::create_directories(last);
    // The files are empty and not marked executable, yet the search finds them: it does not ask
    // for the execute permission.
    std::ofstream(first / "chromium") << "";
    std::ofstream(last / "google-chrome") << "";
    fs::create_directories(first / "google-chrome-stable"); // a folder is no program
    ScopedEnv path("PATH", first.string() + ":" + last.string());
    {
        ScopedEnv chosen("QAVO_BROWSER", "/opt/some/browser");
        // The named program is returned as it stands, without a search of PATH, where two browsers
        // could be found here.
        EXPECT_EQ(find_browser_executable(), "/opt/some/browser");
    }
    // An empty variable counts as unset. google-chrome wins although its folder comes last in
    // PATH, since each program name is looked for in the whole PATH before the next name is tried.
    for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv chosen("QAVO_BROWSER", unset);
        EXPECT_EQ(find_browser_executable(), (last / "google-chrome").string());
    }
    ScopedEnv chosen("QAVO_BROWSER", std::nullopt);
    // With the preferred name gone, the search falls through to chromium. The folder called
    // google-chrome-stable is still passed over.
    fs::remove(last / "google-chrome");
    EXPECT_EQ(find_browser_executable(), (first / "chromium").string());
    EXPECT_EQ(find_on_path("google-chrome-stable"), std::nullopt);
    ScopedEnv no_path("PATH", std::nullopt);
    EXPECT_EQ(find_browser_executable(), std::nullopt);
}

TEST(BrowserSearch, the_profile_lives_under_home_else_under_the_temporary_folder) {
    {
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(browser_profile_dir(), fs::path("/home/u/.local/share/qavo/browser"));
    }
    // HOME stays unset for the rest of the test, so both of the following results come from the
    // temporary folder, where the path has no .local/share part.
    ScopedEnv home("HOME", std::nullopt);
    {
        ScopedEnv temporary("TMPDIR", "/var/tmp");
        EXPECT_EQ(browser_profile_dir(), fs::path("/var/tmp/qavo/browser"));
    }
    ScopedEnv temporary("TMPDIR", std::nullopt);
    EXPECT_EQ(browser_profile_dir(), fs::path("/tmp/qavo/browser"));
}

TEST(CoolDown, a_failed_start_holds_starts_off_for_twenty_seconds) {
    // The current time is passed in as an argument, so the test can choose both moments and need
    // not sleep.
    const auto at = qv::runtime::Clock::time_point(std::chrono::hours(100));
    const LaunchFailure failure{at, "starting /x"};
    const std::chrono::seconds cool_down(20);
    // After 19.9 seconds the start is still refused; at exactly 20 seconds it is allowed again, so
    // the end of the period does not belong to it.
    EXPECT_EQ(cool_down_refusal(failure, at + std::chrono::milliseconds(19900), cool_down),
              "starting /x (not trying again for a moment)");
    EXPECT_EQ(cool_down_refusal(failure, at + cool_down, cool_down), std::nullopt);
    EXPECT_EQ(cool_down_refusal(std::nullopt, at, cool_down), std::nullopt);
}

// Runs the browser tools with a home folder of their own, so the profile folder they create does
// not touch the user's.
class Launch : public ::testing::Test {
protected:
    // The order of the members matters: HOME takes its value from the folder, so the folder is
    // made first. On the way out the runtime goes first, while HOME and the folder are still in
    // place.
    TempFolder home;
    ScopedEnv home_env{"HOME", home.path().string()};
    qv::runtime::Runtime runtime;

    qv::Result<json> call(const std::string& name) {
        return runtime.block_on(browser_tool(name, json::object()));
    }
    // The timings are shared by the whole test program, so each test here puts the defaults back.
    void TearDown() override { browser_timings() = BrowserTimings{}; }
};

TEST_F(Launch, a_failed_start_is_reported_with_its_cause_and_refused_again_until_the_cool_down_ends) {
    // A minute is far longer than the test takes, so the second call surely falls within the
    // cool-down.
    browser_timings().cool_down = std::chrono::minutes(1);
    const std::string missing = (home.path() / "no-such-browser").string();
    ScopedEnv chosen("QAVO_BROWSER", missing);
    auto first = call("browser_open");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().context(), "starting " + missing);
    EXPECT_EQ(first.error().text(), "No such file or directory (os error 2)");
    auto second = call("browser_read");
    ASSERT_FALSE(second);
    // The refusal holds for another tool than the one that failed, so the failure is remembered
    // across calls. It repeats what was being started but not the system's reason.
    EXPECT_EQ(second.error().message(), "starting " + missing + " (not trying again for a moment)");
    // browser_close needs no browser and is never refused.
    EXPECT_EQ(call("browser_close"), qv::Result<json>(json{{"text", "browser closed"}}));
    // With a cool-down of zero the remembered failure has already expired, and the third call
    // makes a real attempt, shown by the error having its context again.
    browser_timings().cool_down = std::chrono::milliseconds(0);
    auto third = call("browser_read");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().context(), "starting " + missing);
    // The profile folder was made, private.
    EXPECT_EQ(fs::status(browser_profile_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Launch, without_any_browser_the_failure_names_what_was_looked_for) {
    // Keeps a failure remembered from an earlier call from refusing this one with a different
    // message.
    browser_timings().cool_down = std::chrono::milliseconds(0);
    ScopedEnv chosen("QAVO_BROWSER", std::nullopt);
    ScopedEnv path("PATH", home.path().string());
    // The tool name is made up, and still the missing browser is what gets reported: the browser
    // is looked for before the name is judged.
    EXPECT_EQ(call("browser_anything").error().message(),
              "no Chrome or Edge was found on this computer; install Google Chrome or Microsoft Edge to let Claude "
              "use a browser");
}

TEST_F(Launch, a_foreign_listener_on_a_leftover_browsers_port_is_never_asked_and_the_leftover_is_stopped) {
    browser_timings().cool_down = std::chrono::milliseconds(0);
    browser_timings().leftover_pause = std::chrono::milliseconds(0);
    // Another program listens on the port; it would hand out a debugger address.
    qv::test::PageServer foreign(std::map<std::string, std::string>{
        {"/json/version", R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/x"})"}});
    // A process of this user that looks like the profile's browser but holds no listener.
    const auto profile = browser_profile_dir();
    qv::runtime::SpawnOptions options;
    // Python passes the options after the -c program on to that program, which ignores them, so
    // they only make the command line look like the browser's. Reading from the open pipe keeps
    // the process alive until it is signalled.
    options.argv = {"/usr/bin/python3", "-c", "import sys; sys.stdin.read()",
                    "--remote-debugging-port=" + std::to_string(foreign.port()), "--user-data-dir=" + profile.string()};
    options.environment = qv::runtime::current_environment();
    options.stdin_mode = qv::runtime::Stdio::pipe;
    auto leftover = qv::runtime::Process::spawn(runtime.executor(), options);
    ASSERT_TRUE(leftover) << leftover.error().message();
    const auto pid = static_cast<std::uint32_t>(leftover->pid());
    // /proc shows its arguments once it has started.
    bool listed = false;
    // Tries up to 400 times with 10 ms between, so the test gives up after roughly four seconds if
    // the process does not show up.
    for (int i = 0; i < 400 && !listed; ++i) {
        for (const auto& process : list_processes()) listed |= process.pid == pid;
        if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(listed);
    // The port is the same in both checks and only the process differs. The page server runs
    // inside this test program, so the second check shows that the true owner is recognised and
    // the first does not fail for lack of any listener.
    EXPECT_FALSE(listener_belongs_to(pid, foreign.port()));
    EXPECT_TRUE(listener_belongs_to(static_cast<std::uint32_t>(::getpid()), foreign.port()));

    // The program named here does not exist, so once the leftover is out of the way the new start
    // fails and no real browser opens.
    ScopedEnv chosen("QAVO_BROWSER", (home.path() / "no-such-browser").string());
    auto outcome = call("browser_read");
    EXPECT_FALSE(outcome);
    // Zero requests show that the address offered by the foreign listener was not even fetched.
    EXPECT_EQ(foreign.requests("/json/version"), 0);
    auto status = runtime.block_on(leftover->wait());
    ASSERT_TRUE(status);
    // The test still holds the pipe, so the process did not end by itself at the end of its input;
    // it was ended by the signal.
    EXPECT_EQ(status->signal, SIGTERM);
}

} // namespace
