// A lock that a coroutine may hold across awaits: lock() waits without blocking the thread,
// and the guard it gives unlocks when it goes out of scope.
//
//   auto guard = co_await table_mutex.lock();
//   if (!guard) co_return;        // the wait was cancelled; nothing is held
//   ... awaits while holding it ...
//
// For coroutines of one single-threaded executor (the runtime thread), like Notify.
#pragma once

#include "runtime/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace qv::runtime {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_ != nullptr) mutex_->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // The guard once the lock is ours; nothing when the wait was cancelled.
    boost::asio::awaitable<std::optional<Guard>> lock();

private:
    void unlock();

    bool locked_ = false;
    Notify released_;
};

} // namespace qv::runtime
