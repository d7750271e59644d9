#include "runtime/async_mutex.hpp"

namespace qv::runtime {

boost::asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock() {
    // A stored permit from an unlock nobody waited for only wakes us to look again.
    while (locked_) {
        if (co_await released_.notified() == Notified::cancelled) co_return std::nullopt;
    }
    locked_ = true;
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    locked_ = false;
    released_.notify_one();
}

} // namespace qv::runtime
