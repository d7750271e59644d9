// The waiting machinery under the channels and Notify. A coroutine that must wait registers a
// Waiter in a queue that belongs to some shared state; whoever changes that state (possibly on
// another thread) takes the waiter out under the state's mutex and wakes it by posting its
// completion to the waiter's own executor (or, through complete_here, by running it at once when
// already on that executor). A waiter is removed from its queue exactly once —
// either by a wake or by a cancellation — so it completes exactly once, and a cancelled wait can
// never have consumed anything.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::runtime::detail {

struct Waiter {
    // Type-erased by hand: Boost 1.81's any_completion_handler pretends to be copyable, and
    // Asio then copies it into endless recursion when it is posted inside a lambda.
    std::move_only_function<void(boost::system::error_code)> handler;
    // Holds outstanding work on the waiter's executor so its event loop does not run out of
    // work while the wake is still to come from another thread.
    boost::asio::any_io_executor executor;
    // Set by the waker under the owner's mutex before the wake, read by the woken coroutine;
    // lets the owner tell kinds of wake apart.
    int wake_reason = 0;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Not thread-safe by itself: every call happens under the mutex of the state that owns it.
class WaitQueue {
public:
    void push(WaiterPtr waiter) { waiters_.push_back(std::move(waiter)); }
    // Removes `waiter` if it is still queued; false when a wake already took it.
    bool remove(const WaiterPtr& waiter);
    // The longest waiting waiter, or null.
    WaiterPtr pop();
    std::vector<WaiterPtr> take_all();
    bool empty() const { return waiters_.empty(); }

private:
    std::deque<WaiterPtr> waiters_;
};

// Completes a waiter taken out of its queue. Call it after releasing the owner's mutex: the
// completion is posted, never run inline, but the post may allocate.
void complete(const WaiterPtr& waiter, boost::system::error_code result);
inline void wake(const WaiterPtr& waiter) {
    if (waiter) complete(waiter, {});
}
inline void wake_all(const std::vector<WaiterPtr>& waiters) {
    for (const auto& waiter : waiters) complete(waiter, {});
}

// Completes like complete(), but when the caller already runs on the waiter's executor the
// waiter runs on at once, before this returns, instead of at a later turn of the event loop
// (from another thread it is posted as by complete()). The waker must hold no lock and expect
// anything to have happened when it gets control back — the woken task may even drop what the
// waker belongs to — so this is for wakers that have finished with their own state, such as a
// task handing over the last thing it did.
void complete_here(const WaiterPtr& waiter, boost::system::error_code result);
// complete() or, with `here`, complete_here(): for wakers that offer both.
inline void complete(const WaiterPtr& waiter, boost::system::error_code result, bool here) {
    if (here) {
        complete_here(waiter, result);
    } else {
        complete(waiter, result);
    }
}
inline void wake(const WaiterPtr& waiter, bool here) {
    if (waiter) complete(waiter, {}, here);
}

// True when the calling coroutine has been asked to stop. Checked before every wait so that a
// cancelled coroutine never starts one (Asio would throw instead), and after every wake so that
// a wait that was woken but lost a race gives up without taking anything. Use it as
// `cancellation_requested(co_await this_coro::cancellation_state)`: awaiting a nested coroutine
// for this would itself throw once the caller is cancelled.
inline bool cancellation_requested(const boost::asio::cancellation_state& state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

// Suspends the calling coroutine until `waiter` is woken through `queue` (result: no error) or
// the coroutine's cancellation slot fires while it is still queued (result: operation_aborted).
// Awaiting it yields a std::tuple<error_code>; it never throws.
// `ready` is checked under `mutex` before registering, so a change that happened between the
// caller's own check and this call is not missed. `owner` keeps the mutex and the queue alive
// for the cancellation handler, which may outlive the wait.
template <typename Ready>
auto wait_on(std::shared_ptr<void> owner, std::mutex& mutex, WaitQueue& queue, WaiterPtr waiter,
             Ready ready) {
    auto initiate = [owner = std::move(owner), &mutex, &queue, waiter = std::move(waiter),
                     ready = std::move(ready)](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto executor = boost::asio::get_associated_executor(handler);
        std::unique_lock lock(mutex);
        waiter->executor = boost::asio::prefer(boost::asio::any_io_executor(executor),
                                               boost::asio::execution::outstanding_work.tracked);
        waiter->handler = [handler = std::move(handler)](boost::system::error_code result) mutable {
            std::move(handler)(result);
        };
        if (ready()) {
            lock.unlock();
            complete(waiter, {});
            return;
        }
        // The slot is armed before the waiter becomes visible to wakers, so every completion
        // is posted after the slot holds our handler.
        if (slot.is_connected()) {
            slot.assign([owner, &mutex, &queue,
                         weak = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type type) {
                if (type == boost::asio::cancellation_type::none) return;
                auto target = weak.lock();
                if (!target) return;
                std::unique_lock cancel_lock(mutex);
                if (!queue.remove(target)) return;
                cancel_lock.unlock();
                complete(target, boost::asio::error::operation_aborted);
            });
        }
        queue.push(std::move(waiter));
    };
    constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    return boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        std::move(initiate), token);
}

} // namespace qv::runtime::detail
