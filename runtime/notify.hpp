// Wakes tasks without passing data.
//
// notify_one() wakes one waiting task, or — when none waits — stores a single permit that the
// next notified() consumes at once, so a wake that comes before the wait is not lost. Many
// notify_one() calls before a wait still make one permit.
// notify_waiters() wakes every task waiting right now and stores nothing: a later notified()
// waits for the next notification.
//
// Thread-safe: notify from any thread; await notified() from coroutines on a single-threaded
// executor. A cancelled notified() consumes nothing: a notify_one() it had already received is
// handed on to the next waiter (or stored as the permit).
#pragma once

#include "runtime/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

namespace qv::runtime {

enum class Notified {
    woken,
    cancelled,
};

class Notify {
public:
    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one();
    // Like notify_one(), but a task waiting on the caller's own executor runs on, until it
    // next waits, before this returns: a turn of the event loop sooner. The caller must expect
    // anything to have happened meanwhile.
    void notify_one_here();
    void notify_waiters();

    // Notified::woken after a notification (or at once when a permit is stored);
    // Notified::cancelled when the wait was cancelled.
    boost::asio::awaitable<Notified> notified() const;

private:
    struct State {
        std::mutex mutex;
        bool permit = false;
        detail::WaitQueue waiters;
    };

    static void notify_one(State& state, bool run_here = false);
    static boost::asio::awaitable<Notified> wait(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

} // namespace qv::runtime
