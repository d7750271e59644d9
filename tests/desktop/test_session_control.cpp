/*
 * Drives the start, stop, pause, resume, network_back and is_running commands with a fake session
 * in place of a network connection. A start checks its arguments, creates the root and hands the
 * settings to the launcher, which keeps a copy and returns quiet_session; the supervisor's reports
 * then arrive as events in the window recorder. Commands answer at once while events come from the
 * runtime thread, so tests wait for events but read answers directly. The wait, profile and pin
 * live outside the fixture and carry over from one start to the next.
 */
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "core/session/key_store.hpp"
#include "core/session/pinned_cert.hpp"
#include "core/session/run_control.hpp"
#include "desktop/app_state.hpp"
#include "desktop/session_control.hpp"
#include "tests/desktop/shell_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using qv::desktop::CommandContext;
using qv::test::call_now;

namespace {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "qv-shell-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    // The error code overload keeps a failed removal from throwing, which in a destructor would
    // end the test program.
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
public:
    // An empty optional removes the variable, which differs from setting it to "". The old value
    // is copied because the pointer from getenv may not survive the change. Only the pointer to
    // the name is kept, so the name must outlive the object; a literal does.
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A session that says who logged in and then stays connected until it is dropped.
qv::session::SessionFactory quiet_session() {
    return [](qv::session::StatusSink sink) -> boost::asio::awaitable<qv::session::SessionOutcome> {
        // The text before the colon selects the event: this line reaches the window as
        // "qavo-member" with the JSON after it.
        sink(R"(member:{"name":"Ana"})");
        (void)co_await qv::runtime::sleep_for(std::chrono::hours(1));
        co_return 0;
    };
}

class SessionControl : public ::testing::Test {
protected:
    void SetUp() override {
        // Short steps keep the tests quick; TearDown puts the normal timings back.
        qv::desktop::set_supervisor_timings({.step = std::chrono::milliseconds(5),
                                             .paused_repeat = std::chrono::milliseconds(20)});
        qv::desktop::set_session_launcher(
            [this](const qv::desktop::SessionSettings& settings) {
                // Filled in only when a start gets as far as the launcher, so an empty value shows
                // that the start was refused earlier.
                last_settings = settings;
                return quiet_session();
            });
    }
    void TearDown() override {
        // A supervisor that was started reports "stopped" from the runtime thread, perhaps
        // before it reported anything else; wait for it so no status line reaches the
        // recorder after the fixture is gone.
        const auto running = call_now(context, "is_running", nullptr);
        (void)call_now(context, "stop", nullptr);
        // Waits only if something was started. Without a run no "stopped" would ever come, and a
        // test whose start was refused would wait in vain. The running state is read before the
        // stop, because afterwards it is false.
        if ((running && running->value == true) || !window.named("qavo-status").empty())
            (void)window.wait_for_event("qavo-status", "stopped");
        // The launcher points to this fixture and must not outlive it.
        qv::desktop::set_session_launcher(nullptr);
        qv::desktop::set_supervisor_timings({});
    }

    // Sends a complete set of arguments, in which extra adds keys or replaces them. The invite has
    // spaces around it so that each start also exercises the trimming.
    std::optional<qv::desktop::Answer> start(const std::string& root, nlohmann::json extra = {}) {
        nlohmann::json arguments{{"url", "ws://127.0.0.1:9"}, {"invite", " ABCD-1234 "},
                                 {"root", root}, {"pin", ""}};
        for (auto& [key, value] : extra.items()) arguments[key] = value;
        return call_now(context, "start", arguments);
    }

    qv::runtime::Runtime runtime;
    qv::test::EventRecorder window;
    CommandContext context{std::make_shared<qv::desktop::AppState>(), nullptr};
    TempFolder temp;
    std::optional<qv::desktop::SessionSettings> last_settings;
};

} // namespace

TEST_F(SessionControl, start_runs_the_supervisor_and_stop_ends_it_with_stopped) {
    // Neither level exists yet, so the start has to create both.
    const fs::path root = temp.path() / "new" / "root";
    auto started = start("  " + root.string() + "  ");
    ASSERT_TRUE(started);
    ASSERT_TRUE(started->ok) << started->value.dump();
    EXPECT_TRUE(fs::is_directory(root));
    ASSERT_TRUE(last_settings);
    // Both sides are compared in canonical form, because the temporary folder may itself be
    // reached through a symbolic link.
    EXPECT_EQ(last_settings->root, fs::canonical(root));
    EXPECT_EQ(last_settings->invite, "ABCD-1234");
    EXPECT_EQ(last_settings->url, "ws://127.0.0.1:9");
    EXPECT_EQ(last_settings->consent, context.state->consent());

    EXPECT_TRUE(window.wait_for_event("qavo-status", "connecting"));
    EXPECT_TRUE(window.wait_for_event("qavo-member", R"({"name":"Ana"})"));
    EXPECT_EQ(call_now(context, "is_running", nullptr)->value, true);

    EXPECT_TRUE(call_now(context, "stop", nullptr)->ok);
    // The state changes with the stop command itself; the "stopped" event may follow later and is
    // waited for separately.
    EXPECT_EQ(call_now(context, "is_running", nullptr)->value, false);
    EXPECT_TRUE(window.wait_for_event("qavo-status", "stopped"));
    // With no run left, these commands have nothing to act on and still answer ok.
    EXPECT_TRUE(call_now(context, "pause", nullptr)->ok);
    EXPECT_TRUE(call_now(context, "network_back", nullptr)->ok);
}

TEST_F(SessionControl, a_second_start_is_refused_but_its_pin_profile_and_wait_are_kept) {
    ASSERT_TRUE(start(temp.path().string(), {{"wait", 30}, {"profile", "work"}})->ok);
    EXPECT_EQ(qv::session::connect_timeout_seconds(), 30u);

    const std::string pin(64, 'a');
    // Each setting differs from the first start, so the values read below can only come from this
    // refused one. The wait of 0 is raised to 5, the null profile becomes empty and the pin loses
    // its spaces.
    auto second = start(temp.path().string(), {{"wait", 0}, {"profile", nullptr}, {"pin", " " + pin + " "}});
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->ok);
    EXPECT_EQ(second->value, "already running — stop first");
    EXPECT_EQ(qv::session::connect_timeout_seconds(), 5u);
    EXPECT_EQ(qv::session::key_profile(), "");
    // The variable is removed so that the pin read next can only be the one given to start.
    ScopedEnvironment no_pin_variable("QAVO_CERT_SHA256", std::nullopt);
    EXPECT_EQ(qv::session::cert_pin_setting(), pin);

    ASSERT_TRUE(call_now(context, "stop", nullptr)->ok);
    // 10000 is brought down to 600, the upper end of the range whose lower end is 5; 30 passed
    // through unchanged above.
    ASSERT_TRUE(start(temp.path().string(), {{"wait", 10000}})->ok);
    EXPECT_EQ(qv::session::connect_timeout_seconds(), 600u);
    ASSERT_TRUE(call_now(context, "stop", nullptr)->ok);
    // Without "wait" the last value stays.
    ASSERT_TRUE(start(temp.path().string())->ok);
    EXPECT_EQ(qv::session::connect_timeout_seconds(), 600u);
    (void)start(temp.path().string(), {{"wait", 15}});
    // The pin would stay for later tests, so it is cleared. The start just before is refused while
    // a run is active, but it still replaces the wait of 600 with 15.
    qv::session::set_cert_pin(std::nullopt);
}

TEST_F(SessionControl, start_reports_a_root_it_cannot_create) {
    const fs::path file = temp.path() / "plain-file";
    std::ofstream(file) << "x";
    // The first root is a plain file itself, the second lies below one; neither can become a
    // folder.
    for (const fs::path& root : {file, file / "below"}) {
        auto answer = start(root.string());
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_TRUE(answer->value.get<std::string>().starts_with("create root: ")) << answer->value;
    }
    EXPECT_EQ(call_now(context, "is_running", nullptr)->value, false);
    // The root is prepared before the launcher is called, so no session was made.
    EXPECT_FALSE(last_settings.has_value());
}

TEST_F(SessionControl, an_empty_root_creates_the_default_folder_in_home) {
    // HOME points into the temporary folder, so the default folder is not created in the user's
    // real home.
    ScopedEnvironment home("HOME", temp.path().string());
    auto answer = start("   ");
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "");
    EXPECT_TRUE(fs::is_directory(temp.path() / "QV Rozaz"));
    ASSERT_TRUE(last_settings);
    EXPECT_EQ(last_settings->root, fs::canonical(temp.path() / "QV Rozaz"));
}

TEST(DefaultDeviceRoot, follows_home_then_the_user_database_then_the_temporary_folder) {
    using qv::desktop::HomeSources;
    // An empty text counts as missing, so "" moves on to the next source just as nullopt does. A
    // home from either source gets "QV Rozaz"; the temporary folder gets "qavo-cloud" instead,
    // with /tmp when no temporary folder is named.
    struct Case {
        HomeSources sources;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {{"/home/ana", "/home/passwd", "/var/tmp"}, "/home/ana/QV Rozaz"},
        {{"", "/home/passwd", "/var/tmp"}, "/home/passwd/QV Rozaz"},
        {{std::nullopt, "/home/passwd", std::nullopt}, "/home/passwd/QV Rozaz"},
        {{std::nullopt, "", "/var/tmp"}, "/var/tmp/qavo-cloud"},
        {{"", std::nullopt, std::nullopt}, "/tmp/qavo-cloud"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::desktop::default_device_root(c.sources), c.expected);
}

TEST(DefaultDeviceRoot, without_home_this_process_falls_back_to_its_user_entry) {
    ScopedEnvironment home("HOME", std::nullopt);
    auto sources = qv::desktop::home_sources_of_this_process();
    EXPECT_FALSE(sources.home_variable);
    // Stops the test here if there is no entry, because the next line dereferences it.
    ASSERT_TRUE(sources.user_home) << "the test user has an entry in the user database";
    EXPECT_EQ(qv::desktop::default_device_root(sources), fs::path(*sources.user_home) / "QV Rozaz");
}

TEST_F(SessionControl, pause_and_resume_reach_the_running_supervisor) {
    ASSERT_TRUE(start(temp.path().string())->ok);
    // Waiting for the first report makes sure that the supervisor is already at work when the
    // pause arrives.
    ASSERT_TRUE(window.wait_for_event("qavo-status", "connecting"));
    EXPECT_TRUE(call_now(context, "pause", nullptr)->ok);
    EXPECT_TRUE(window.wait_for_event("qavo-status", "paused"));
    EXPECT_TRUE(context.state->current_run()->is_paused());
    EXPECT_TRUE(call_now(context, "resume", nullptr)->ok);
    // Read straight after the answer with no event in between: resume changes the run before it
    // replies.
    EXPECT_FALSE(context.state->current_run()->is_paused());
    EXPECT_TRUE(call_now(context, "network_back", nullptr)->ok);
}
