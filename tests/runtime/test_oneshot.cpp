/*
 * Checks a channel that carries one value from a sender to a receiver, and how each side learns
 * that the other is gone. The receiver sees empty while an answer may still come, dropped when the
 * sender went away without one, and closed once the value has been taken. The sender sees closed
 * when the receiver no longer exists. A cancelled receive must not use up the value.
 */
#include "runtime/oneshot.hpp"
#include "tests/runtime/run_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using qv::runtime::ChannelError;
using qv::runtime::make_oneshot;
using qv::test::run_task;
using Answer = std::expected<std::string, ChannelError>;

TEST(OneShot, delivers_one_value_sent_before_or_during_the_wait) {
    boost::asio::io_context io;
    {
        auto [tx, rx] = make_oneshot<std::string>();
        ASSERT_TRUE(tx.send("early"));
        EXPECT_EQ(run_task(io, rx.receive()), Answer("early"));
        // The value is gone once received.
        EXPECT_EQ(run_task(io, rx.receive()), Answer(std::unexpected(ChannelError::closed)));
    }
    {
        auto [tx, rx] = make_oneshot<std::string>();
        // The sender moves into the thread, so its send may land before the receive starts or
        // while it is suspended; both orders must deliver the value.
        std::thread answerer([tx = std::move(tx)]() mutable { (void)tx.send("late"); });
        EXPECT_EQ(run_task(io, rx.receive()), Answer("late"));
        answerer.join();
    }
}

TEST(OneShot, dropping_the_sender_unanswered_wakes_the_waiter_at_once) {
    boost::asio::io_context io;
    auto [tx, rx] = make_oneshot<std::string>();
    std::optional<Answer> answer;
    boost::asio::co_spawn(io, rx.receive(), [&](std::exception_ptr, Answer a) { answer = a; });
    // Polling brings the receive to its suspension, so the sender is dropped while somebody is
    // waiting.
    io.poll();
    ASSERT_FALSE(answer);
    EXPECT_EQ(rx.try_receive(), Answer(std::unexpected(ChannelError::empty)));
    { auto gone = std::move(tx); }
    // Nothing else is queued: the wait ends without any timer.
    io.run();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Answer(std::unexpected(ChannelError::dropped)));
}

TEST(OneShot, sender_learns_when_nobody_waits_for_the_answer) {
    // A unique_ptr cannot be copied, so this test also needs the channel to accept a type that can
    // only be moved.
    auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(std::make_unique<int>(1)), std::unexpected(ChannelError::closed));
}

TEST(OneShot, cancelled_receive_leaves_the_value_for_the_next_receive) {
    boost::asio::io_context io;
    auto [tx, rx] = make_oneshot<std::string>();
    boost::asio::cancellation_signal signal;
    std::optional<Answer> first;
    boost::asio::co_spawn(io, rx.receive(),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [&](std::exception_ptr, Answer a) { first = a; }));
    io.poll();
    // The value arrives and wakes the receive, which is cancelled before it runs.
    boost::asio::post(io, [&] {
        EXPECT_TRUE(tx.send("kept"));
        // This runs in the same handler as the send, so the woken receive gets no chance to take
        // the value first.
        signal.emit(boost::asio::cancellation_type::terminal);
    });
    io.run();
    EXPECT_EQ(first, std::optional<Answer>(std::unexpected(ChannelError::cancelled)));
    EXPECT_EQ(run_task(io, rx.receive()), Answer("kept"));
}

} // namespace
