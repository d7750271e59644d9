#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qv::runtime {

namespace {

std::atomic<Runtime*> current_runtime{nullptr};

} // namespace

Runtime::Runtime() : keep_running_(io_context_.get_executor()) {
    Runtime* expected = nullptr;
    if (!current_runtime.compare_exchange_strong(expected, this)) {
        // Two runtimes would split the tasks that must share one thread.
        std::fputs("qv: a second runtime was started\n", stderr);
        std::abort();
    }
    thread_ = std::thread([this] { io_context_.run(); });
}

Runtime::~Runtime() {
    stop();
    // A runtime torn down by one of its own tasks cannot wait for its own thread.
    if (thread_.joinable()) thread_.detach();
    current_runtime.store(nullptr);
}

void Runtime::stop() {
    keep_running_.reset();
    io_context_.stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Runtime::running_in_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void Runtime::require_other_thread() const {
    if (running_in_this_thread()) {
        // Waiting on the runtime thread for a task of the runtime thread never ends.
        std::fputs("qv: block_on called on the runtime thread\n", stderr);
        std::abort();
    }
}

Runtime* Runtime::current() { return current_runtime.load(); }

bool post_to_runtime(std::function<void()> function) {
    auto* runtime = Runtime::current();
    if (!runtime) return false;
    boost::asio::post(runtime->executor(), std::move(function));
    return true;
}

void report_task_failure_to_stderr(const std::string& name, const std::string& text) {
    std::fprintf(stderr, "task %s failed: %s\n", name.c_str(), text.c_str());
}

namespace detail {

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace detail

} // namespace qv::runtime
