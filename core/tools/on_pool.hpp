// The tools' way onto the pool for blocking work: a job that breaks (throws) becomes the one
// failure text every tool reports for it.
//
//   auto job = [path] { return read_something(path); };   // returns Result<T>
//   auto value = co_await on_pool(std::move(job));
#pragma once

#include "core/tools/text_file.hpp"
#include "runtime/blocking.hpp"

#include <string>
#include <type_traits>
#include <utility>

namespace qv::tools {

template <typename Function>
boost::asio::awaitable<std::invoke_result_t<Function&>> on_pool(Function function) {
    try {
        co_return co_await runtime::run_blocking(std::move(function));
    } catch (...) {
        co_return fail(std::string(background_task_failed_text));
    }
}

} // namespace qv::tools
