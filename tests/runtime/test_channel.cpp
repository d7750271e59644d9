/*
 * Tests the bounded and unbounded channels: buffering, waiting, closing from either end, use from
 * other threads and cancellation. Most tests step an io_context by hand: a coroutine is spawned,
 * poll() runs it until it parks, the test changes the channel, and a further poll() or run() shows
 * what the change woke. Results land in optionals, so an empty one proves that the coroutine is
 * still waiting. Handles are dropped either with close() or by moving them into a short-lived
 * local, which tests the destructor.
 */
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "tests/runtime/run_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using boost::asio::awaitable;
using qv::runtime::ChannelError;
using qv::runtime::make_channel;
using qv::runtime::make_unbounded_channel;
using qv::runtime::Receiver;
using qv::test::run_task;

// Collects items until receive() reports an error and hands that error back through end, so a test
// can tell a closed channel from a cancelled receive. rx and end are references and must outlive
// the coroutine.
awaitable<std::vector<int>> drain(Receiver<int>& rx, ChannelError& end) {
    std::vector<int> items;
    for (;;) {
        auto item = co_await rx.receive();
        if (!item) {
            end = item.error();
            co_return items;
        }
        items.push_back(*item);
    }
}

TEST(Channel, receiver_gets_every_buffered_item_then_closed_once_all_senders_are_gone) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>(4);
    auto copy = tx;
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(copy.try_send(2));
    ASSERT_TRUE(copy.try_send(3));
    // Closes one of two sender handles. The channel must stay open for tx, which is why the fourth
    // receive below reports empty rather than closed.
    copy.close();
    EXPECT_EQ(rx.try_receive().value(), 1);
    // One handle remains, so the channel is only empty, not closed.
    EXPECT_EQ(rx.try_receive().value(), 2);
    EXPECT_EQ(rx.try_receive().value(), 3);
    EXPECT_EQ(rx.try_receive().error(), ChannelError::empty);
    ASSERT_TRUE(tx.try_send(4));
    { auto gone = std::move(tx); }
    ChannelError end{};
    EXPECT_EQ(run_task(io, drain(rx, end)), std::vector<int>{4});
    EXPECT_EQ(end, ChannelError::closed);
}

TEST(Channel, waiting_receive_ends_when_the_last_sender_goes) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    ChannelError end{};
    std::optional<std::vector<int>> items;
    boost::asio::co_spawn(io, drain(rx, end),
                          [&](std::exception_ptr, std::vector<int> got) { items = got; });
    // Runs the receive up to the point where it parks. The spawned coroutine still counts as work,
    // so the context is not stopped and the later run() needs no restart.
    io.poll();
    EXPECT_FALSE(items);
    tx.close();
    io.run();
    ASSERT_TRUE(items);
    EXPECT_TRUE(items->empty());
    EXPECT_EQ(end, ChannelError::closed);
}

TEST(Channel, sends_fail_at_once_when_the_receiver_is_gone) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    // A send parked on the full channel is woken by the receiver going away.
    std::optional<std::expected<void, ChannelError>> parked;
    // The channel of one already holds 1, so this send has to wait.
    boost::asio::co_spawn(io, tx.send(2), [&](std::exception_ptr, std::expected<void, ChannelError> r) {
        parked = r;
    });
    io.poll();
    EXPECT_FALSE(parked);
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    io.run();
    ASSERT_TRUE(parked);
    // The parked send fails although item 1 was not taken: with the receiver gone, no room can
    // come free.
    EXPECT_EQ(*parked, std::unexpected(ChannelError::closed));
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(3), std::unexpected(ChannelError::closed));
    EXPECT_EQ(run_task(io, tx.send(4)), std::unexpected(ChannelError::closed));
}

TEST(Channel, closed_receiver_refuses_sends_but_keeps_what_is_buffered) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>(4);
    ASSERT_TRUE(tx.try_send(7));
    // Closing the receiver, unlike destroying it, leaves the handle usable, so the 7 sent earlier
    // can still be drained before closed is reported.
    rx.close();
    EXPECT_EQ(tx.try_send(8), std::unexpected(ChannelError::closed));
    ChannelError end{};
    EXPECT_EQ(run_task(io, drain(rx, end)), std::vector<int>{7});
    EXPECT_EQ(end, ChannelError::closed);
}

TEST(Channel, send_waits_while_full_and_resumes_when_an_item_is_taken) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    int sent = 0;
    // With room for one item, 0 goes in at once and the send of 1 parks. Taking 0 lets 1 in and
    // parks the send of 2; taking 1 lets 2 in and ends the loop.
    auto sender = [](qv::runtime::Sender<int> tx, int& sent) -> awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto result = co_await tx.send(i);
            if (!result) co_return;
            ++sent;
        }
    };
    bool done = false;
    boost::asio::co_spawn(io, sender(tx, sent), [&](std::exception_ptr) { done = true; });
    io.poll();
    EXPECT_EQ(sent, 1);
    // Nothing was taken since the last poll, so polling again must not move the sender on.
    io.poll();
    EXPECT_EQ(sent, 1) << "the second send must wait while the channel is full";
    EXPECT_EQ(rx.try_receive().value(), 0);
    io.poll();
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(rx.try_receive().value(), 1);
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(rx.try_receive().value(), 2);
}

TEST(Channel, try_send_reports_full_and_leaves_the_item_with_the_caller) {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    auto second = std::make_unique<int>(2);
    // std::move is only a cast here. The pointer is moved from only when the item is accepted, so
    // second still owns its 2 and can be sent again below.
    EXPECT_EQ(tx.try_send(std::move(second)), std::unexpected(ChannelError::full));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, 2);
    EXPECT_EQ(*rx.try_receive().value(), 1);
    ASSERT_TRUE(tx.try_send(std::move(second)));
    EXPECT_EQ(second, nullptr);
}

// Four threads send 2000 items each through a channel of eight, so they can run into a full
// channel and have to retry.
TEST(Channel, try_send_from_other_threads_reaches_a_receiver_on_the_runtime) {
    qv::runtime::Runtime runtime;
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    auto [tx, rx] = make_channel<int>(8);
    auto consume = [](Receiver<int> rx) -> awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto item = co_await rx.receive()) got.push_back(*item);
        co_return got;
    };
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // Each thread copies tx and gives its copy up when it ends. The channel closes once the
        // last copy is gone, and that ends the consumer's loop.
        threads.emplace_back([tx, p] {
            for (int i = 0; i < per_producer; ++i) {
                // The number holds both producer and position: producer 2 sends its item 5 as
                // 4005, and below 4005 / 2000 gives 2 and 4005 % 2000 gives 5.
                int item = p * per_producer + i;
                for (;;) {
                    auto sent = tx.try_send(item);
                    // Only a full channel is worth another try; success or a closed channel ends
                    // the loop.
                    if (sent || sent.error() != ChannelError::full) break;
                    std::this_thread::yield();
                }
            }
        });
    }
    // The test's own handle must go too, or the consumer would wait for more items and block_on
    // would not return.
    tx.close();
    // Must come before the joins: the producers spin while the channel is full, and only this
    // consumer makes room.
    auto got = runtime.block_on(consume(std::move(rx)));
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(got.size(), std::size_t{producers * per_producer});
    // Each producer's items arrive in its own order, none twice, none missing.
    std::vector<int> next(producers);
    for (int item : got) {
        int p = item / per_producer;
        // next[p] is the position expected from producer p, so a lost, repeated or reordered item
        // breaks the match.
        EXPECT_EQ(item % per_producer, next[p]);
        next[p] = item % per_producer + 1;
    }
}

// On the loop's own thread the waiting receive has run, and taken the item, by the time the
// send returns: a channel of one takes three items in a row. From another thread the receive
// only runs once the loop does.
TEST(Channel, try_send_and_run_receiver_runs_a_waiting_receive_before_returning) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    std::vector<int> got;
    auto consume = [](Receiver<int> rx, std::vector<int>& got) -> awaitable<void> {
        while (auto item = co_await rx.receive()) got.push_back(*item);
    };
    boost::asio::co_spawn(io, consume(std::move(rx), got), [](std::exception_ptr failure) {
        EXPECT_FALSE(failure);
    });
    // Parks the receive first, since the sends below rely on a receiver that is already waiting.
    io.poll();
    // Posting puts the sends on the loop's own thread while it is running, which is the case where
    // the receive runs inside the call.
    boost::asio::post(io, [&, &tx = tx] {
        for (int item : {1, 2, 3}) {
            ASSERT_TRUE(tx.try_send_and_run_receiver(std::move(item))) << item;
            EXPECT_EQ(got.back(), item);
        }
    });
    io.poll();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

    // The loop is not running now, so this call can only leave 4 in the channel and wake the
    // receive for later.
    ASSERT_TRUE(tx.try_send_and_run_receiver(4));
    // A second item finds the first still in the channel: nobody has taken it yet.
    int refused = 5;
    EXPECT_EQ(tx.try_send_and_run_receiver(std::move(refused)), std::unexpected(ChannelError::full));
    EXPECT_EQ(got.size(), 3u);
    // The 4 is still buffered when the sender closes, and it is delivered before the consumer sees
    // the end.
    tx.close();
    io.restart();
    io.run();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

TEST(UnboundedChannel, send_never_waits_and_close_works_both_ways) {
    boost::asio::io_context io;
    auto [tx, rx] = make_unbounded_channel<int>();
    // No receiver runs during these sends, so all 10000 items have to be buffered.
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
    tx.close();
    ChannelError end{};
    auto items = run_task(io, drain(rx, end));
    EXPECT_EQ(items.size(), 10000u);
    EXPECT_EQ(items.back(), 9999);
    EXPECT_EQ(end, ChannelError::closed);

    auto [tx2, rx2] = make_unbounded_channel<std::string>();
    { auto gone = std::move(rx2); }
    std::string text = "kept";
    // As with try_send, a refused item stays with the caller, so text keeps its content.
    EXPECT_EQ(tx2.send(std::move(text)), std::unexpected(ChannelError::closed));
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(tx2.is_closed());
}

// A receive is cancelled through its cancellation slot, once while parked and once after an
// item woke it but before it ran: both times it takes nothing.
TEST(Channel, cancelled_receive_leaves_the_item_in_the_channel) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>(4);
    for (bool item_arrives_first : {false, true}) {
        // The signal must outlive the receive bound to its slot, which holds because run()
        // completes the receive within the same turn.
        boost::asio::cancellation_signal signal;
        std::optional<std::expected<int, ChannelError>> result;
        boost::asio::co_spawn(io, rx.receive(),
                              boost::asio::bind_cancellation_slot(
                                  signal.slot(), [&](std::exception_ptr, std::expected<int, ChannelError> r) {
                                      result = r;
                                  }));
        // The first turn's run() used up all work and stopped the context; without a restart the
        // second turn's receive would not start.
        io.restart();
        io.poll();
        ASSERT_FALSE(result);
        // Cancellation is emitted on the loop's own thread, as every canceller does.
        boost::asio::post(io, [&] {
            if (item_arrives_first) {
                // This wakes the receive, but it cannot resume until the handler returns, so the
                // cancellation below comes between the wake and the resumption.
                EXPECT_TRUE(tx.try_send(42));
            }
            // A spawned coroutine reacts to terminal cancellation by default, so no extra setup is
            // needed.
            signal.emit(boost::asio::cancellation_type::terminal);
        });
        io.run();
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, std::unexpected(ChannelError::cancelled));
    }
    // One item was sent over both turns, and it is still here after both receives were cancelled.
    EXPECT_EQ(rx.try_receive().value(), 42);
    EXPECT_EQ(rx.try_receive().error(), ChannelError::empty);
}

// Two sends wait on a full channel; the first is woken by room and then cancelled before it
// runs. It must not send, and the room must go to the second.
TEST(Channel, cancelled_send_puts_nothing_and_hands_the_room_to_the_next_sender) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(0));
    boost::asio::cancellation_signal signal;
    std::optional<std::expected<void, ChannelError>> first, second;
    using SendResult = std::expected<void, ChannelError>;
    // Spawned first, so it is first in line for the room and is the one that taking an item wakes.
    boost::asio::co_spawn(io, tx.send(1),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [&](std::exception_ptr, SendResult r) { first = r; }));
    boost::asio::co_spawn(io, tx.send(2), [&](std::exception_ptr, SendResult r) { second = r; });
    io.poll();
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    boost::asio::post(io, [&] {
        // Taking 0 wakes the first send, and the signal cancels it before it can resume, as both
        // happen in one handler.
        EXPECT_EQ(rx.try_receive().value(), 0);
        signal.emit(boost::asio::cancellation_type::terminal);
    });
    // If the cancelled send kept the room, the second would go on waiting and run() would not
    // return.
    io.run();
    EXPECT_EQ(first, std::optional<SendResult>(std::unexpected(ChannelError::cancelled)));
    EXPECT_EQ(second, std::optional<SendResult>(SendResult{}));
    // Finding 2 and then nothing shows that the cancelled send did not put its 1 in the channel.
    EXPECT_EQ(rx.try_receive().value(), 2);
    EXPECT_EQ(rx.try_receive().error(), ChannelError::empty);
}

} // namespace
