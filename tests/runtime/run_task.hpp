// Runs a coroutine to its end on a test's own io_context and hands back its result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv::test {

// Spawns the task, runs io on the calling thread, then returns the result or rethrows the task's
// exception. std::monostate stands in for void, which an optional cannot hold.
template <typename T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Value> value;
    std::exception_ptr error;
    bool finished = false;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            error = e;
            value.emplace();
            finished = true;
        });
    } else {
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T result) {
            error = e;
            value.emplace(std::move(result));
            finished = true;
        });
    }
    // A context that ran out of work stays stopped and run() would return at once; restarting lets
    // one io serve several calls.
    io.restart();
    io.run();
    // run() also returns when the context is stopped, and value is then empty.
    if (!finished) throw std::runtime_error("the task never finished");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

} // namespace qv::test
