// Work that blocks — file walks, git, the keychain, process lists — runs on a pool of threads
// beside the runtime, never on the runtime thread:
//
//   auto job = [folder] { return list_folder(folder); };
//   auto listing = co_await run_blocking(std::move(job));
//
// (The job is named first because g++ 12 destroys a capturing lambda written inside a
// co_await expression twice; see runtime/runtime.hpp.)
//
// The coroutine resumes on its own executor with fn's result (or fn's exception rethrown).
// The wait cannot be cancelled: fn may use what the caller lent it, so the caller waits for
// it to finish. Also reaches the runtime itself (runtime/runtime.hpp).
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv::runtime {

// The process's pool for blocking work, created on first use.
boost::asio::thread_pool& blocking_pool();

template <typename Function>
auto run_blocking(Function function)
    -> boost::asio::awaitable<std::invoke_result_t<Function&>> {
    using R = std::invoke_result_t<Function&>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto initiate = [&function](auto handler) {
        auto resume_on = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                             boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(blocking_pool(), [function = std::move(function),
                                            handler = std::move(handler),
                                            resume_on = std::move(resume_on)]() mutable {
            std::exception_ptr error;
            std::optional<Value> value;
            try {
                if constexpr (std::is_void_v<R>) {
                    function();
                    value.emplace();
                } else {
                    value.emplace(function());
                }
            } catch (...) {
                error = std::current_exception();
            }
            // The work count goes with the handler: once the handler is queued, the caller
            // may be resumed and its event loop destroyed, so nothing on this thread may
            // still hold a counted executor of it.
            auto resume_untracked = boost::asio::prefer(
                resume_on, boost::asio::execution::outstanding_work.untracked);
            boost::asio::post(resume_untracked,
                              [handler = std::move(handler), error, value = std::move(value),
                               work = std::move(resume_on)]() mutable {
                                  std::move(handler)(error, std::move(value));
                              });
        });
    };
    // A cancelled caller still waits for fn (it cannot be stopped half-way), so Asio must not
    // throw at this await; its own cancellation shows at the caller's next await.
    const bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    std::optional<Value> value;
    std::exception_ptr error;
    try {
        value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                     void(std::exception_ptr, std::optional<Value>)>(
            std::move(initiate), boost::asio::use_awaitable);
    } catch (...) {
        error = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

} // namespace qv::runtime
