/*
 * Waiters queue in arrival order and leave with their handler and executor still inside; the
 * completion functions then move both out, so a waiter must not be completed twice.
 */
#include "runtime/wait_queue.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace qv::runtime::detail {

bool WaitQueue::remove(const WaiterPtr& waiter) {
    // Compares the pointers, so only this very object matches.
    auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (found == waiters_.end()) return false;
    waiters_.erase(found);
    return true;
}

WaiterPtr WaitQueue::pop() {
    if (waiters_.empty()) return nullptr;
    auto first = std::move(waiters_.front());
    waiters_.pop_front();
    return first;
}

std::vector<WaiterPtr> WaitQueue::take_all() {
    std::vector<WaiterPtr> all(std::make_move_iterator(waiters_.begin()),
                               std::make_move_iterator(waiters_.end()));
    // Moving out leaves null pointers in the deque, which must go before empty() is true again.
    waiters_.clear();
    return all;
}

void complete(const WaiterPtr& waiter, boost::system::error_code result) {
    // Moved into a local so that the waiter's tracked work ends with this call.
    auto executor = std::move(waiter->executor);
    boost::asio::post(executor, [handler = std::move(waiter->handler), result]() mutable {
        std::move(handler)(result);
    });
}

void complete_here(const WaiterPtr& waiter, boost::system::error_code result) {
    auto executor = std::move(waiter->executor);
    boost::asio::dispatch(executor, [handler = std::move(waiter->handler), result]() mutable {
        std::move(handler)(result);
    });
}

} // namespace qv::runtime::detail
