/*
 * Tests how work moves between the runtime's thread, blocking jobs and the test's own thread. Some
 * tests make a Runtime and enter it through block_on, spawn_reporting or post_to_runtime; the
 * others drive a plain io_context on the test thread. The coroutines are lambdas without captures
 * that get what they need as parameters, because parameters live in the coroutine frame while
 * captures would live in the lambda object.
 */
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "tests/runtime/run_task.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using qv::runtime::run_blocking;
using qv::runtime::Runtime;

TEST(Blocking, run_blocking_runs_off_the_runtime_and_resumes_on_it_with_the_result) {
    Runtime runtime;
    struct Seen {
        std::thread::id worker;
        bool resumed_on_runtime = false;
        std::unique_ptr<std::string> result;
    };
    auto task = [](Runtime& runtime) -> awaitable<Seen> {
        Seen seen;
        // The unique_ptr makes the result move-only, so it has to be moved all the way from the
        // job to the awaiting coroutine.
        auto job = [] { return std::make_pair(std::this_thread::get_id(), std::make_unique<std::string>("done")); };
        auto [worker, result] = co_await run_blocking(std::move(job));
        seen.worker = worker;
        seen.result = std::move(result);
        seen.resumed_on_runtime = runtime.running_in_this_thread();
        // A function returning nothing works too.
        int touched = 0;
        // Capturing touched by reference works because it lives in the coroutine frame, which
        // stays suspended until the job is done.
        auto touch = [&touched] { touched = 1; };
        co_await run_blocking(std::move(touch));
        // Keeps the earlier value in the condition, so the flag ends true only if both awaits
        // resumed on the runtime.
        seen.resumed_on_runtime = seen.resumed_on_runtime && touched == 1 && runtime.running_in_this_thread();
        co_return seen;
    };
    auto seen = runtime.block_on(task(runtime));
    EXPECT_NE(seen.worker, std::this_thread::get_id());
    EXPECT_TRUE(seen.resumed_on_runtime);
    ASSERT_NE(seen.result, nullptr);
    EXPECT_EQ(*seen.result, "done");
}

TEST(Blocking, run_blocking_rethrows_the_exception_in_the_awaiting_coroutine) {
    boost::asio::io_context io;
    auto task = []() -> awaitable<std::string> {
        auto job = []() -> int { throw std::runtime_error("disk gone"); };
        try {
            // The exception has to cross from the job into this try block. If it escaped the
            // coroutine instead, run_task would rethrow it and the test would fail.
            co_await run_blocking(std::move(job));
        } catch (const std::runtime_error& error) {
            co_return error.what();
        }
        co_return "no exception";
    };
    EXPECT_EQ(qv::test::run_task(io, task()), "disk gone");
}

TEST(Runtime, post_to_runtime_runs_functions_in_order_on_the_runtime_thread) {
    EXPECT_FALSE(qv::runtime::post_to_runtime([] {})) << "no runtime exists yet";
    Runtime runtime;
    std::vector<int> order;  // touched only on the runtime thread
    bool all_on_runtime = true;
    for (int i = 0; i < 100; ++i) {
        // i is captured by value because the function may run after the loop has moved on.
        ASSERT_TRUE(qv::runtime::post_to_runtime([&, i] {
            all_on_runtime = all_on_runtime && runtime.running_in_this_thread();
            order.push_back(i);
        }));
    }
    auto read = [](std::vector<int>& order) -> awaitable<std::vector<int>> { co_return order; };
    // The coroutine is started after the 100 functions were posted and copies order on the runtime
    // thread, so the test thread checks a copy and needs no lock.
    auto seen = runtime.block_on(read(order));
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(all_on_runtime);
}

TEST(Runtime, stopping_abandons_waiting_tasks_without_hanging) {
    // The frame's locals tell when the frame is destroyed; the promise tells that the task
    // is suspended in its wait before the runtime stops.
    struct FrameWatch {
        std::shared_ptr<std::atomic<bool>> destroyed;
        ~FrameWatch() { destroyed->store(true); }
    };
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    // Declared outside the inner block because the task holds a pointer to it and must not outlive
    // it.
    std::promise<void> waiting;
    auto waited = waiting.get_future();
    bool stop_returned = false;
    {
        Runtime runtime;
        auto sleeper = [](std::shared_ptr<std::atomic<bool>> destroyed,
                          std::promise<void>* waiting) -> awaitable<void> {
            FrameWatch watch{std::move(destroyed)};
            waiting->set_value();
            co_await qv::runtime::sleep_for(std::chrono::hours(1));
        };
        qv::runtime::spawn_reporting(runtime.executor(), sleeper(destroyed, &waiting), "sleeper");
        waited.wait();
        runtime.stop();
        stop_returned = true;
        // stop() leaves the frame in place. It is destroyed along with the runtime at the end of
        // this block, which is why the final check stands outside it.
        EXPECT_FALSE(destroyed->load()) << "the task was still waiting, not finished";
    }
    EXPECT_TRUE(stop_returned);
    EXPECT_TRUE(destroyed->load()) << "the abandoned task's frame outlived the runtime";
}

TEST(Runtime, spawn_reporting_reports_exceptions_and_error_results_but_not_successes) {
    boost::asio::io_context io;
    std::vector<std::string> reports;
    auto report = [&](const std::string& name, const std::string& text) {
        reports.push_back(name + ": " + text);
    };
    qv::runtime::spawn_reporting(
        io, []() -> awaitable<void> { throw std::runtime_error("socket closed"); co_return; }(),
        "mux reader", report);
    qv::runtime::spawn_reporting(
        io, []() -> awaitable<qv::Result<int>> { co_return qv::fail("bad frame"); }(), "decoder",
        report);
    qv::runtime::spawn_reporting(io, []() -> awaitable<qv::Result<int>> { co_return 1; }(), "fine",
                                 report);
    qv::runtime::spawn_reporting(io, []() -> awaitable<void> { co_return; }(), "fine too", report);
    io.run();
    // The two successes leave no entry, and the failures appear in the order in which they were
    // spawned.
    EXPECT_EQ(reports, (std::vector<std::string>{"mux reader: socket closed", "decoder: bad frame"}));
}

} // namespace
