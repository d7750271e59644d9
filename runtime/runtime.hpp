// The runtime: one io_context run by one thread, on which every task of the program runs.
// State owned by one task needs no lock; other threads reach the runtime with post_to_runtime()
// or by handing items to a channel (runtime/channel.hpp).
//
//   qv::runtime::Runtime runtime;                       // in main(), or at the top of a test
//   spawn_reporting(runtime.executor(), serve(), "device session");
//   auto answer = runtime.block_on(ask());              // tests: wait for a task's result
//
// At most one Runtime exists at a time; post_to_runtime() reaches it.
//
// A compiler fault every coroutine must avoid: g++ 12 destroys twice a lambda with captures or
// a brace-built aggregate written inside a co_await expression, e.g.
//   co_await run_blocking([path] { return read(path); });   // double free
//   co_await tx.send(Message{.text = text});                  // double free
// Build such a value in its own statement and move it in:
//   auto job = [path] { return read(path); };
//   co_await run_blocking(std::move(job));
// Plain copies, std::string/shared_ptr temporaries and other awaitables are fine.
#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace qv::runtime {

class Runtime {
public:
    using executor_type = boost::asio::io_context::executor_type;

    // Starts the runtime thread.
    Runtime();
    // Stops the loop and joins the thread. Tasks still suspended are abandoned, so a program
    // winds its tasks down (through their stop signals) before this.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    executor_type executor() { return io_context_.get_executor(); }
    bool running_in_this_thread() const;

    // Runs `task` on the runtime and waits for it from the calling thread, which must not be
    // the runtime thread. An exception that ends the task is rethrown here.
    template <typename T>
    T block_on(boost::asio::awaitable<T> task);

    // Stops the loop and joins the runtime thread; idempotent.
    void stop();

    // The Runtime that exists now, or null.
    static Runtime* current();

private:
    void require_other_thread() const;

    boost::asio::io_context io_context_{1};
    boost::asio::executor_work_guard<executor_type> keep_running_;
    std::thread thread_;
};

// Queues `function` to run on the runtime thread, after everything this thread queued before.
// False when no runtime exists (the function is dropped).
[[nodiscard]] bool post_to_runtime(std::function<void()> function);

// How spawn_reporting tells that a task ended badly: the task's name and what went wrong.
using TaskFailureReporter = std::function<void(const std::string& name, const std::string& text)>;

// Writes "task <name> failed: <text>" to standard error.
void report_task_failure_to_stderr(const std::string& name, const std::string& text);

namespace detail {

std::string describe(const std::exception_ptr& error);

template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<Result<T>> : std::true_type {};

} // namespace detail

// co_spawn whose completion is never silent: a task that ends with an exception, or with an
// error in its Result, is reported with its name.
// `where` is an executor or an execution context such as an io_context.
template <typename ExecutorOrContext, typename T>
void spawn_reporting(ExecutorOrContext&& where, boost::asio::awaitable<T> task, std::string name,
                     TaskFailureReporter report = report_task_failure_to_stderr) {
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(where, std::move(task),
                              [name = std::move(name), report = std::move(report)](
                                  std::exception_ptr error) {
                                  if (error) report(name, detail::describe(error));
                              });
    } else {
        boost::asio::co_spawn(where, std::move(task),
                              [name = std::move(name), report = std::move(report)](
                                  std::exception_ptr error, T result) {
                                  if (error) {
                                      report(name, detail::describe(error));
                                  } else if constexpr (detail::is_result<T>::value) {
                                      if (!result) report(name, result.error().message());
                                  }
                              });
    }
}

template <typename T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
    require_other_thread();
    std::promise<T> promise;
    auto future = promise.get_future();
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(executor(), std::move(task),
                              [&promise](std::exception_ptr error) {
                                  if (error) {
                                      promise.set_exception(error);
                                  } else {
                                      promise.set_value();
                                  }
                              });
    } else {
        boost::asio::co_spawn(executor(), std::move(task),
                              [&promise](std::exception_ptr error, T result) {
                                  if (error) {
                                      promise.set_exception(error);
                                  } else {
                                      promise.set_value(std::move(result));
                                  }
                              });
    }
    return future.get();
}

} // namespace qv::runtime
