// A lock that a coroutine may hold across awaits: lock() waits without blocking the thread,
// and a Guard made right after it unlocks when it goes out of scope.
//
//   if (!co_await table_mutex.lock()) co_return;   // the wait was cancelled; nothing is held
//   AsyncMutex::Guard guard(table_mutex);
//   ... awaits while holding it ...
//
// For coroutines of one single-threaded executor (the runtime thread), like Notify.
#pragma once

#include "runtime/notify.hpp"

#include <boost/asio/awaitable.hpp>

namespace qv::runtime {

class AsyncMutex {
public:
    // Takes over a lock that lock() gave, and unlocks it at the end of its scope.
    class Guard {
    public:
        explicit Guard(AsyncMutex& mutex) : mutex_(mutex) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { mutex_.unlock(); }

    private:
        AsyncMutex& mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // True once the lock is ours; false when the wait was cancelled.
    boost::asio::awaitable<bool> lock();
    // Takes the lock only when it is free at once; true when it is ours.
    [[nodiscard]] bool try_lock();
    void unlock();

private:
    bool locked_ = false;
    Notify released_;
};

} // namespace qv::runtime
