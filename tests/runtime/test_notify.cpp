/*
 * Checks a wait and wake primitive on an io_context that the tests turn by hand in one thread. A
 * notification sent while nobody waits is kept as a single permit, a broadcast keeps nothing, and
 * a cancelled wait gives its wake to the next waiter or back as a permit. Waits starts several
 * waits and polls the loop, so that they are suspended before the test notifies them. Afterwards
 * poll() runs just what is ready, and run() goes on until no work is left.
 */
#include "runtime/notify.hpp"
#include "tests/runtime/run_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace {

using qv::runtime::Notified;
using qv::runtime::Notify;
using qv::test::run_task;

// Starts `count` waits and counts how many have been woken so far.
struct Waits {
    // The completion handlers hold this, so the object must stay where it is for as long as the
    // loop can run them.
    Waits(boost::asio::io_context& io, Notify& notify, int count) {
        for (int i = 0; i < count; ++i) {
            boost::asio::co_spawn(io, notify.notified(), [this](std::exception_ptr, Notified n) {
                if (n == Notified::woken) ++woken;
            });
        }
        // A loop that ran out of work is stopped, and poll() would then return without starting
        // anything, so restart() comes first.
        io.restart();
        io.poll();
    }
    int woken = 0;
};

TEST(Notify, notify_before_the_wait_is_stored_as_one_permit) {
    boost::asio::io_context io;
    Notify notify;
    notify.notify_one();
    notify.notify_one();
    notify.notify_one();
    EXPECT_EQ(run_task(io, notify.notified()), Notified::woken);
    // Three notifications made one permit: the next wait waits.
    Waits second(io, notify, 1);
    EXPECT_EQ(second.woken, 0);
    notify.notify_one();
    io.run();
    EXPECT_EQ(second.woken, 1);
}

TEST(Notify, notify_one_wakes_one_waiter_at_a_time) {
    boost::asio::io_context io;
    Notify notify;
    Waits waits(io, notify, 2);
    notify.notify_one();
    io.poll();
    EXPECT_EQ(waits.woken, 1);
    notify.notify_one();
    io.run();
    EXPECT_EQ(waits.woken, 2);
}

TEST(Notify, notify_waiters_wakes_everyone_waiting_and_stores_nothing) {
    boost::asio::io_context io;
    Notify notify;
    Waits current(io, notify, 3);
    notify.notify_waiters();
    io.poll();
    EXPECT_EQ(current.woken, 3);
    // All three waits are done by now, so this broadcast reaches nobody and the wait started next
    // must stay suspended.
    notify.notify_waiters();
    Waits later(io, notify, 1);
    EXPECT_EQ(later.woken, 0) << "notify_waiters with nobody waiting must not leave a permit";
    notify.notify_one();
    io.run();
    EXPECT_EQ(later.woken, 1);
}

// On the loop's own thread the waiter has run by the time notify_one_here returns; with
// nobody waiting it stores the permit as notify_one does.
TEST(Notify, notify_one_here_runs_the_waiter_before_returning) {
    boost::asio::io_context io;
    Notify notify;
    Waits waits(io, notify, 2);
    boost::asio::post(io, [&] {
        notify.notify_one_here();
        EXPECT_EQ(waits.woken, 1);
        notify.notify_one_here();
        EXPECT_EQ(waits.woken, 2);
        // Both waits are done, so this third call stores a permit, which run_task() takes at the
        // end.
        notify.notify_one_here();
    });
    io.run();
    EXPECT_EQ(waits.woken, 2);
    EXPECT_EQ(run_task(io, notify.notified()), Notified::woken);
}

// A wait woken by notify_one and cancelled before it ran hands the wake to the next waiter.
TEST(Notify, cancelled_wait_passes_its_notification_on) {
    boost::asio::io_context io;
    Notify notify;
    boost::asio::cancellation_signal signal;
    std::optional<Notified> first;
    boost::asio::co_spawn(io, notify.notified(),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [&](std::exception_ptr, Notified n) { first = n; }));
    io.poll();
    Waits second(io, notify, 1);
    // Both calls sit in one handler so that the loop cannot resume the woken wait between them;
    // otherwise it would finish as woken and the cancellation would come too late.
    boost::asio::post(io, [&] {
        notify.notify_one();
        signal.emit(boost::asio::cancellation_type::terminal);
    });
    io.run();
    EXPECT_EQ(first, Notified::cancelled);
    EXPECT_EQ(second.woken, 1);
}

TEST(Notify, cancelled_wait_with_nobody_behind_it_keeps_the_permit) {
    boost::asio::io_context io;
    Notify notify;
    boost::asio::cancellation_signal signal;
    std::optional<Notified> first;
    boost::asio::co_spawn(io, notify.notified(),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [&](std::exception_ptr, Notified n) { first = n; }));
    io.poll();
    boost::asio::post(io, [&] {
        notify.notify_one();
        signal.emit(boost::asio::cancellation_type::terminal);
    });
    io.run();
    EXPECT_EQ(first, Notified::cancelled);
    // The first wait took the notification but ended as cancelled, so this wait can only end if
    // the permit was put back.
    EXPECT_EQ(run_task(io, notify.notified()), Notified::woken);
}

} // namespace
