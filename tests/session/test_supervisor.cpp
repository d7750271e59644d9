/*
 * Checks the reconnect logic first as a state machine stepped by hand, then as the supervise
 * coroutine on a real runtime. The machine tests ask next() for an action, report how a session
 * ended and read the wait durations without sleeping through them. Stop, pause and network-back
 * requests go in through a RunControl shared with the code under test. In the coroutine tests the
 * status lines land in a locked log, so a test thread can wait for a line before it sends the next
 * request, and the lines are compared only after supervise has finished.
 */
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "core/session/run_control.hpp"
#include "core/session/supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using qv::session::RunControl;
using qv::session::SessionOutcome;
using qv::session::SupervisorMachine;
using Kind = SupervisorMachine::Action::Kind;

namespace {

// Drives the machine through one failed or finished session and counts the wait steps that
// follow it until the next attempt.
struct MachineDriver {
    // Declared before machine because members are initialised in this order and machine is built
    // from it. Tests change this object directly and the machine reacts at a later next().
    RunControl run;
    SupervisorMachine machine{run};
    std::vector<std::string> lines;

    // Steps the machine once and keeps its line, if it has one, so lines holds the status text in
    // the order it was produced.
    SupervisorMachine::Action next() {
        auto action = machine.next();
        if (action.line) lines.push_back(*action.line);
        return action;
    }

    // Needed only for the first session of a test: end_session_and_count_steps has already taken
    // the action that starts the following one.
    void start_session() { ASSERT_EQ(next().kind, Kind::run_session); }

    // Ends the running session and counts the steps until the machine wants another session
    // (or finishes).
    int end_session_and_count_steps(const SessionOutcome& outcome, Kind* then = nullptr) {
        // The end line is recorded before any wait step, which keeps lines in the order a user
        // would see them.
        lines.push_back(machine.session_ended(outcome));
        int steps = 0;
        // The action that ends this loop has been consumed. When it is run_session, the next
        // session counts as running, and the caller can end it straight away without calling
        // start_session.
        for (;;) {
            auto action = next();
            if (action.kind != Kind::sleep) {
                if (then) *then = action.kind;
                return steps;
            }
            // Waits are cut into quarter seconds, so the number of steps divided by four is the
            // delay in seconds. EXPECT is used because ASSERT can't be used in a function that
            // returns a value.
            EXPECT_EQ(action.duration, 250ms);
            ++steps;
        }
    }
};

SessionOutcome failed(const std::string& text) { return qv::fail(text); }

TEST(SupervisorMachine, backs_off_1_2_4_8_10_10_seconds_and_starts_over_after_a_normal_end) {
    MachineDriver driver;
    driver.start_session();
    std::vector<int> waits;
    for (int attempt = 0; attempt < 6; ++attempt) {
        waits.push_back(driver.end_session_and_count_steps(failed("refused")));
    }
    // Four steps make a second: 4, 8, 16 and 32 steps are 1, 2, 4 and 8 seconds. Doubling again
    // would give 16 seconds, but the delay is capped at 10, which is 40 steps.
    EXPECT_EQ(waits, (std::vector<int>{4, 8, 16, 32, 40, 40}));

    // A normal end resets the delay and still waits one second. It does not count as a doubling,
    // so the failure after it also waits 4 steps and only the next one 8.
    EXPECT_EQ(driver.end_session_and_count_steps(SessionOutcome(3)), 4);
    EXPECT_EQ(driver.end_session_and_count_steps(failed("refused")), 4);
    EXPECT_EQ(driver.end_session_and_count_steps(failed("refused")), 8);
}

TEST(SupervisorMachine, reports_each_attempt_and_outcome_in_the_exact_words) {
    MachineDriver driver;
    driver.start_session();
    (void)driver.end_session_and_count_steps(SessionOutcome(7));
    (void)driver.end_session_and_count_steps(
        failed("could not reach the server within 15 s"));
    // The wait steps between the attempts add nothing to this list, so they carry no line of their
    // own. The number in the offline line is the value of the finished session's outcome.
    EXPECT_EQ(driver.lines, (std::vector<std::string>{
                                "status:connecting",
                                "status:offline|session ended (served 7); reconnecting",
                                "status:connecting",
                                "status:error|could not reach the server within 15 s",
                                "status:connecting",
                            }));
}

TEST(SupervisorMachine, a_stop_during_a_wait_ends_with_stopped_and_nothing_after) {
    MachineDriver driver;
    driver.start_session();
    (void)driver.machine.session_ended(failed("refused"));
    // The first step of the wait is taken by hand, because end_session_and_count_steps would run
    // through the whole wait and leave no moment for the stop.
    EXPECT_EQ(driver.next().kind, Kind::sleep);
    driver.run.request_stop();
    auto last = driver.next();
    EXPECT_EQ(last.kind, Kind::finish);
    EXPECT_EQ(last.line, "status:stopped");
    // Asking again after the end is allowed and gives finish once more, but the stopped line is
    // reported a single time.
    auto after = driver.next();
    EXPECT_EQ(after.kind, Kind::finish);
    EXPECT_FALSE(after.line);
}

TEST(SupervisorMachine, network_back_during_a_wait_starts_the_next_attempt_at_once) {
    MachineDriver driver;
    driver.start_session();
    // Four failures use up the delays of 1, 2, 4 and 8 seconds, so the next failure gets the
    // 10-second cap.
    for (int i = 0; i < 4; ++i) (void)driver.end_session_and_count_steps(failed("refused"));
    (void)driver.machine.session_ended(failed("refused")); // a 10-second wait now
    EXPECT_EQ(driver.next().kind, Kind::sleep);
    driver.run.signal_network_back();
    auto action = driver.next();
    EXPECT_EQ(action.kind, Kind::run_session);
    EXPECT_EQ(action.line, "status:connecting");
    // The signal was used up by this attempt; the delay kept doubling regardless.
    EXPECT_FALSE(driver.run.take_network_back());
    EXPECT_EQ(driver.machine.backoff_seconds(), 10u);
}

TEST(SupervisorMachine, network_back_during_a_session_cuts_the_following_wait_at_its_first_step) {
    MachineDriver driver;
    driver.start_session();
    driver.run.signal_network_back();
    Kind then{};
    // The signal outlives the session it arrived in. No sleep is returned at all, where a first
    // failure would otherwise give 4 steps.
    EXPECT_EQ(driver.end_session_and_count_steps(failed("connection reset"), &then), 0);
    EXPECT_EQ(then, Kind::run_session);
}

TEST(SupervisorMachine, network_back_before_an_attempt_is_used_up_by_it) {
    MachineDriver driver;
    driver.run.signal_network_back();
    driver.start_session();
    // Starting the attempt consumed the earlier signal. If it were still set, the count here would
    // be 0 instead of 4.
    EXPECT_EQ(driver.end_session_and_count_steps(failed("refused")), 4);
}

TEST(SupervisorMachine, pause_repeats_paused_every_300_ms_and_resume_connects_without_waiting) {
    MachineDriver driver;
    driver.start_session();
    driver.run.pause_session();
    // A session dropped by a pause is reported with session_interrupted, which gives no line,
    // instead of session_ended, which would return an offline or error line and begin a wait.
    driver.machine.session_interrupted();
    for (int i = 0; i < 3; ++i) {
        auto action = driver.next();
        EXPECT_EQ(action.kind, Kind::sleep);
        EXPECT_EQ(action.line, "status:paused");
        EXPECT_EQ(action.duration, 300ms);
    }
    // The action right after resuming is a session, with no remaining pause step or backoff in
    // between.
    driver.run.resume_session();
    EXPECT_EQ(driver.next().kind, Kind::run_session);
    EXPECT_EQ(driver.lines.back(), "status:connecting");
}

TEST(SupervisorMachine, a_pause_during_a_wait_ends_the_wait) {
    MachineDriver driver;
    driver.start_session();
    (void)driver.machine.session_ended(failed("refused"));
    EXPECT_EQ(driver.next().kind, Kind::sleep);
    // The pause is noticed at the next step, so the rest of the one-second wait is given up and
    // the paused line comes in its place.
    driver.run.pause_session();
    EXPECT_EQ(driver.next().line, "status:paused");
}

TEST(RunControl, connect_timeout_is_held_between_5_and_600_seconds) {
    // The cases sit on both sides of each limit: 4 is raised to 5 and 601 is lowered to 600, while
    // 6 and 599 pass unchanged. The largest 64-bit value must also end at 600.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 5}, {4, 5}, {5, 5}, {6, 6}, {599, 599}, {600, 600}, {601, 600}, {UINT64_MAX, 600}};
    for (auto [given, stored] : cases) {
        qv::session::set_connect_timeout(given);
        EXPECT_EQ(qv::session::connect_timeout_seconds(), stored) << given;
    }
    // The timeout belongs to the whole process, so the default is put back for tests that run
    // later.
    qv::session::set_connect_timeout(qv::session::default_connect_timeout_seconds);
}

TEST(RunControl, network_back_flag_is_taken_once) {
    auto run = qv::session::run_control_new();
    EXPECT_FALSE(run->take_network_back());
    run->signal_network_back();
    EXPECT_TRUE(run->take_network_back());
    EXPECT_FALSE(run->take_network_back());
}

// ---- the coroutine driver, on a real runtime ----

// The supervisor's lines as they arrive, for a test thread to wait on.
class LineLog {
public:
    // The returned function holds a pointer to this log, so the log must stay alive as long as
    // anything may still call it. Lines come from the runtime's side while the test thread reads,
    // hence the lock.
    qv::session::StatusSink sink() {
        return [this](std::string line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
            changed_.notify_all();
        };
    }

    // Waits (generously) until some line equals `line`; true when it came.
    bool wait_for(const std::string& line, std::size_t occurrences = 1) {
        std::unique_lock lock(mutex_);
        // The count covers the whole log, so a line that arrived before the call is found at once.
        // The result is false if too few have come after 30 seconds.
        return changed_.wait_for(lock, 30s, [&] {
            return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >=
                   occurrences;
        });
    }

    // Returns a copy made under the lock, which the caller can search without holding it.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

boost::asio::awaitable<SessionOutcome> endless_session(qv::session::StatusSink) {
    // One hour is far beyond the 30-second limits of the tests, so a test using this session can
    // pass only if supervise drops it before it ends.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return SessionOutcome(0);
}

boost::asio::awaitable<SessionOutcome> failing_session(qv::session::StatusSink) {
    co_return qv::fail("refused");
}

std::vector<std::string> status_lines_after(const std::vector<std::string>& lines,
                                            const std::string& marker) {
    // Takes what follows the first occurrence of the marker. The result is empty both when the
    // marker is absent and when it is the last line.
    auto at = std::find(lines.begin(), lines.end(), marker);
    return at == lines.end() ? std::vector<std::string>{}
                             : std::vector<std::string>(at + 1, lines.end());
}

TEST(Supervisor, a_stop_during_a_session_drops_it_and_reports_only_stopped) {
    qv::runtime::Runtime runtime;
    auto run = qv::session::run_control_new();
    LineLog log;
    // The completion handler shares ownership of the promise, so it stays valid until the handler
    // has run.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::co_spawn(runtime.executor(),
                          qv::session::supervise(run, log.sink(), endless_session,
                                                 {.step = 10ms, .paused_repeat = 10ms}),
                          [done](std::exception_ptr) { done->set_value(); });
    ASSERT_TRUE(log.wait_for("status:connecting"));
    run->request_stop();
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    // The dropped session leaves no offline or error line between the two.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"status:connecting", "status:stopped"}));
}

TEST(Supervisor, a_stop_during_a_backoff_wait_reports_stopped_and_connects_no_more) {
    qv::runtime::Runtime runtime;
    auto run = qv::session::run_control_new();
    LineLog log;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // Long steps: the wait after the failure lasts far longer than the test.
    boost::asio::co_spawn(runtime.executor(),
                          qv::session::supervise(run, log.sink(), failing_session,
                                                 {.step = 1000ms, .paused_repeat = 10ms}),
                          [done](std::exception_ptr) { done->set_value(); });
    ASSERT_TRUE(log.wait_for("status:error|refused"));
    run->request_stop();
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    // A single connecting line shows that the stop was acted on before another attempt began.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"status:connecting", "status:error|refused",
                                                     "status:stopped"}));
}

TEST(Supervisor, pause_drops_the_session_repeats_paused_and_resume_connects_again) {
    qv::runtime::Runtime runtime;
    auto run = qv::session::run_control_new();
    LineLog log;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::co_spawn(runtime.executor(),
                          qv::session::supervise(run, log.sink(), endless_session,
                                                 {.step = 200ms, .paused_repeat = 10ms}),
                          [done](std::exception_ptr) { done->set_value(); });
    ASSERT_TRUE(log.wait_for("status:connecting"));
    run->pause_session();
    // Waiting for three paused lines shows that the line is repeated during the pause and not just
    // sent once.
    ASSERT_TRUE(log.wait_for("status:paused", 3));
    run->resume_session();
    ASSERT_TRUE(log.wait_for("status:connecting", 2));
    // Pause and stop are requested back to back, so a paused line may or may not appear here. The
    // checks below rely only on stopped being the last line.
    run->pause_session();
    run->request_stop();
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);

    auto lines = log.lines();
    auto after_pause = status_lines_after(lines, "status:connecting");
    ASSERT_FALSE(after_pause.empty());
    // Only paused lines until the second attempt; the session's end is not reported.
    auto second = std::find(after_pause.begin(), after_pause.end(), "status:connecting");
    ASSERT_NE(second, after_pause.end());
    for (auto it = after_pause.begin(); it != second; ++it) EXPECT_EQ(*it, "status:paused");
    EXPECT_EQ(lines.back(), "status:stopped");
}

TEST(Supervisor, sets_the_takeover_flag_so_only_the_first_hello_of_a_run_takes_over) {
    qv::runtime::Runtime runtime;
    auto run = qv::session::run_control_new();
    LineLog log;
    std::vector<bool> takeovers;
    int attempt = 0;
    // The first attempt fails before any hello; the others send one, as a session does.
    qv::session::SessionFactory session =
        [&](qv::session::StatusSink) -> boost::asio::awaitable<SessionOutcome> {
        // The first call finds attempt at 0 and leaves the flag alone. The second takes it and
        // gets true, and the third gets false because taking it clears it.
        if (attempt++ > 0) takeovers.push_back(qv::session::take_takeover_flag());
        // attempt has already been increased above, so this is the third session. Without the
        // stop, supervise would keep retrying and block_on would not return.
        if (attempt == 3) run->request_stop();
        co_return qv::fail("refused");
    };
    (void)qv::session::take_takeover_flag();
    // The flag is process-wide and was emptied just before this call, so a true value recorded
    // during the run was set by supervise. The session lambda refers to locals of this test, which
    // stay alive because block_on waits here.
    runtime.block_on(qv::session::supervise(run, log.sink(), session,
                                            {.step = 1ms, .paused_repeat = 1ms}));
    EXPECT_EQ(takeovers, (std::vector<bool>{true, false}));
}

} // namespace
