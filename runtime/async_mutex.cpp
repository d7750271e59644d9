#include "runtime/async_mutex.hpp"

namespace qv::runtime {

boost::asio::awaitable<bool> AsyncMutex::lock() {
    // A stored permit from an unlock nobody waited for only wakes us to look again.
    while (locked_) {
        const Notified woken = co_await released_.notified();
        if (woken == Notified::cancelled) co_return false;
    }
    locked_ = true;
    co_return true;
}

bool AsyncMutex::try_lock() {
    if (locked_) return false;
    locked_ = true;
    return true;
}

void AsyncMutex::unlock() {
    locked_ = false;
    released_.notify_one();
}

} // namespace qv::runtime
