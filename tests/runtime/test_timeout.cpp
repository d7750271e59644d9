/*
 * Checks how with_timeout and race end a wait early: the result of the winner comes back, the
 * losers are cancelled and have finished by then, and a channel item is neither lost nor repeated.
 * The smaller tests drive an io_context by hand, so they decide the order in which waits begin and
 * wakes arrive. The last two use a Runtime with real producer threads, where sends and timer
 * expiries overlap in unpredictable ways. Results are often nested: the outer layer tells which
 * side won, the inner one how the receive itself ended.
 */
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "tests/runtime/run_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using qv::runtime::ChannelError;
using qv::runtime::make_channel;
using qv::runtime::Notified;
using qv::runtime::Notify;
using qv::runtime::race;
using qv::runtime::Receiver;
using qv::runtime::sleep_for;
using qv::runtime::TimedOut;
using qv::runtime::with_timeout;
using qv::test::run_task;
using Received = std::expected<int, ChannelError>;

// Long enough that a test only finishes if the wait is really cancelled.
constexpr auto forever = std::chrono::hours(1);

// A receive that records how it ended, to show that a loser has finished by the time the
// race returns.
awaitable<Received> recorded_receive(const Receiver<int>& rx, std::optional<Received>& ended) {
    auto result = co_await rx.receive();
    // Set only after the wait has come back, so an optional that is still empty after the race
    // means the branch was abandoned in the middle of its wait.
    ended = result;
    co_return result;
}

awaitable<bool> recorded_sleep(std::chrono::milliseconds duration, std::optional<bool>& ended) {
    bool slept = co_await sleep_for(duration);
    ended = slept;
    co_return slept;
}

TEST(Timeout, with_timeout_returns_the_result_when_the_operation_finishes_first) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(5));
    EXPECT_EQ(run_task(io, with_timeout(rx.receive(), forever)).value(), Received(5));
    // Two layers again: the expected holds a value because the sleep beat the hour, and the bool
    // inside is true because the sleep ran its full length.
    auto done = run_task(io, with_timeout(sleep_for(1ms), forever));
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    auto nothing = []() -> awaitable<void> { co_return; };
    EXPECT_TRUE(run_task(io, with_timeout(nothing(), forever)));
}

TEST(Timeout, with_timeout_reports_timed_out_after_cancelling_the_operation) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    std::optional<Received> ended;
    auto result = run_task(io, with_timeout(recorded_receive(rx, ended), 20ms));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TimedOut{});
    // The receive saw the cancellation and returned normally before with_timeout reported
    // TimedOut; an empty optional here would mean it was still pending.
    EXPECT_EQ(ended, Received(std::unexpected(ChannelError::cancelled)));
    // The cancelled receive took nothing and left the channel usable.
    ASSERT_TRUE(tx.try_send(6));
    EXPECT_EQ(run_task(io, with_timeout(rx.receive(), forever)).value(), Received(6));
}

TEST(Timeout, cancelling_the_caller_gives_the_operations_own_result_not_timed_out) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    boost::asio::cancellation_signal signal;
    // The outer expected fails only for a timeout, while the inner one carries the receive's own
    // error. The test needs both layers to tell a cancelled caller from an expired timer.
    std::optional<std::expected<Received, TimedOut>> result;
    boost::asio::co_spawn(io, with_timeout(rx.receive(), forever),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [&](std::exception_ptr, std::expected<Received, TimedOut> r) {
                                  result = r;
                              }));
    // Runs the new coroutine up to its suspended receive without blocking on the hour-long timer.
    // Only then is there a wait in progress for the signal to cancel.
    io.poll();
    boost::asio::post(io, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
    io.run();
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, Received(std::unexpected(ChannelError::cancelled)));
}

TEST(Race, returns_the_first_to_finish_after_the_others_are_cancelled_and_finished) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    Notify notify;
    std::optional<Received> receive_ended;
    std::optional<bool> sleep_ended;
    boost::asio::post(io, [&] { notify.notify_one(); });
    auto winner = run_task(io, race(recorded_receive(rx, receive_ended),
                                    recorded_sleep(forever, sleep_ended), notify.notified()));
    ASSERT_EQ(winner.index(), 2u);
    EXPECT_EQ(std::get<2>(winner), Notified::woken);
    EXPECT_EQ(receive_ended, Received(std::unexpected(ChannelError::cancelled)));
    // A sleep that is cut short returns false, so this shows that the hour-long branch was
    // cancelled and also ran to its end.
    EXPECT_EQ(sleep_ended, false);
}

TEST(Race, a_branch_that_is_ready_at_once_wins_and_later_branches_never_start) {
    boost::asio::io_context io;
    auto [tx_a, rx_a] = make_channel<int>(1);
    auto [tx_b, rx_b] = make_channel<int>(1);
    ASSERT_TRUE(tx_a.try_send(1));
    ASSERT_TRUE(tx_b.try_send(2));
    // Both receives could complete at once, so the order of the arguments decides. The first takes
    // 1, and the 2 must still be in the other channel afterwards because that receive never began.
    auto winner = run_task(io, race(rx_a.receive(), rx_b.receive()));
    ASSERT_EQ(winner.index(), 0u);
    EXPECT_EQ(std::get<0>(winner), Received(1));
    EXPECT_EQ(rx_b.try_receive(), Received(2));
}

// Both wakes are queued in one handler; whichever branch runs first wins, and the other —
// already woken — must give up without taking its item.
TEST(Race, a_woken_receive_that_loses_leaves_its_item_in_the_channel) {
    boost::asio::io_context io;
    for (bool item_first : {true, false}) {
        auto [tx, rx] = make_channel<int>(1);
        Notify notify;
        std::optional<std::variant<Received, Notified>> winner;
        boost::asio::co_spawn(io, race(rx.receive(), notify.notified()),
                              [&](std::exception_ptr, std::variant<Received, Notified> w) { winner = w; });
        // The previous pass ended with the context out of work and therefore stopped. Without a
        // restart, poll would return at once and the race would never begin.
        io.restart();
        // Lets both branches suspend on their empty sources. The check that follows confirms that
        // neither has won yet.
        io.poll();
        ASSERT_FALSE(winner);
        // One handler makes both wakes, so no branch can resume between them. When it returns,
        // both branches have been woken and only their order differs between the two passes.
        boost::asio::post(io, [&] {
            if (item_first) {
                EXPECT_TRUE(tx.try_send(9));
                notify.notify_one();
            } else {
                notify.notify_one();
                EXPECT_TRUE(tx.try_send(9));
            }
        });
        io.run();
        ASSERT_TRUE(winner);
        if (item_first) {
            ASSERT_EQ(winner->index(), 0u);
            EXPECT_EQ(std::get<0>(*winner), Received(9));
            EXPECT_EQ(rx.try_receive(), Received(std::unexpected(ChannelError::empty)));
            // The losing notified() handed its permit back.
            EXPECT_EQ(run_task(io, notify.notified()), Notified::woken);
        } else {
            // Here the notification came first, so its branch wins and the 9 must still be waiting
            // in the channel.
            ASSERT_EQ(winner->index(), 1u);
            EXPECT_EQ(rx.try_receive(), Received(9));
        }
    }
}

TEST(Race, rethrows_the_exception_of_the_winner) {
    boost::asio::io_context io;
    // The unreachable co_return is what makes this lambda a coroutine. Without it the exception
    // would be thrown by the plain call, before race had any branch to watch.
    auto failing = []() -> awaitable<int> { throw std::runtime_error("no route"); co_return 0; };
    try {
        (void)run_task(io, race(failing(), sleep_for(forever)));
        FAIL() << "race must rethrow";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "no route");
    }
}

TEST(Race, cancelling_the_caller_cancels_every_branch) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    boost::asio::cancellation_signal signal;
    bool finished = false;
    boost::asio::co_spawn(io, race(rx.receive(), sleep_for(forever)),
                          boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, auto) {
                              // Cancelling the caller is not an exception: the branches return
                              // their own cancelled results and the race completes normally.
                              EXPECT_FALSE(error);
                              finished = true;
                          }));
    io.poll();
    boost::asio::post(io, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
    io.run();
    EXPECT_TRUE(finished);
}

// Items arrive from another thread while the runtime races each receive against a short timer
// thousands of times. Every item must come out exactly once and in order, whichever side wins.
TEST(Race, a_receive_racing_a_timer_never_loses_or_repeats_an_item) {
    qv::runtime::Runtime runtime;
    constexpr int item_count = 4000;
    // A capacity of 4 is tiny beside 4000 items, so the producer often meets a full channel and
    // the consumer often an empty one.
    auto [tx, rx] = make_channel<int>(4);
    // Rounds the timer won. On a quiet machine a short pause of the producer can end before the
    // consumer's timer fires, so now and then the producer waits until the timer has won a round.
    std::atomic<int> dry_rounds{0};
    std::thread producer([tx = tx, &dry_rounds] {
        // Fixed seeds, here and in the consumer, repeat the same series of pauses and waits on
        // each run; only the thread scheduling varies.
        std::mt19937 random(7);
        for (int item = 0; item < item_count; ++item) {
            for (;;) {
                auto sent = tx.try_send(item);
                // Only a full channel is retried. Another error leaves the loop without sending
                // the item, which the size check at the end would reveal.
                if (sent || sent.error() != ChannelError::full) break;
                std::this_thread::yield();
            }
            // Now and then let the channel run dry so the timer wins some rounds.
            if (item % 500 == 250) {
                // Reached for items 250, 750 and so on up to 3750, eight times in all. The count
                // is read after the item was sent, and the consumer keeps racing meanwhile, so
                // once it has drained the channel a timer win raises the count and frees the
                // producer.
                const int before = dry_rounds.load();
                while (dry_rounds.load() == before) std::this_thread::yield();
            } else if (random() % 8 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
            }
        }
    });
    // Gives up the test's own sender. The copy in the producer thread then is the last one, and
    // the consumer sees the channel closed only after that thread is done.
    tx.close();
    struct Tally {
        std::vector<int> items;
        int timer_wins = 0;
        int timeouts = 0;
    };
    // The coroutine reaches dry_rounds through this closure, so the lambda has to stay a named
    // local that outlives block_on.
    auto consume = [&dry_rounds](Receiver<int> rx) -> awaitable<Tally> {
        Tally tally;
        std::mt19937 random(11);
        for (int round = 0;; ++round) {
            // About one round in three gets a zero wait, where the timer is due at once; the
            // others get 0 to 39 microseconds, close to the producer's own pauses.
            const auto wait = std::chrono::microseconds(random() % 3 == 0 ? 0 : random() % 40);
            std::optional<Received> got;
            // Even rounds use race and odd rounds with_timeout, so both functions meet the same
            // stream of items. A timer win takes no item and goes straight to the next round.
            if (round % 2 == 0) {
                auto winner = co_await race(rx.receive(), sleep_for(wait));
                if (winner.index() == 1) {
                    ++tally.timer_wins;
                    ++dry_rounds;
                    continue;
                }
                got = std::get<0>(winner);
            } else {
                auto result = co_await with_timeout(rx.receive(), wait);
                if (!result) {
                    ++tally.timeouts;
                    ++dry_rounds;
                    continue;
                }
                got = *result;
            }
            if (!*got) {
                EXPECT_EQ(got->error(), ChannelError::closed);
                co_return tally;
            }
            tally.items.push_back(**got);
        }
    };
    auto tally = runtime.block_on(consume(std::move(rx)));
    producer.join();
    // Checked before the loop, which indexes the vector up to item_count and would otherwise read
    // past its end after a loss.
    ASSERT_EQ(tally.items.size(), std::size_t{item_count});
    for (int i = 0; i < item_count; ++i) ASSERT_EQ(tally.items[i], i);
    EXPECT_GT(tally.timer_wins + tally.timeouts, 0);
}

// Two producers feed two channels; one task races both receives and a timer.
TEST(Race, a_three_way_race_of_two_channels_and_a_timer_loses_nothing) {
    qv::runtime::Runtime runtime;
    constexpr int item_count = 2000;
    auto [tx_a, rx_a] = make_channel<int>(2);
    auto [tx_b, rx_b] = make_channel<int>(2);
    auto produce = [](qv::runtime::Sender<int> tx) {
        for (int item = 0; item < item_count; ++item) {
            for (;;) {
                auto sent = tx.try_send(item);
                if (sent || sent.error() != ChannelError::full) break;
                std::this_thread::yield();
            }
        }
    };
    std::thread producer_a(produce, tx_a);
    std::thread producer_b(produce, tx_b);
    // Each thread was given a copy of its sender. Closing the originals leaves those copies as the
    // last ones, so each channel closes when its producer ends.
    tx_a.close();
    tx_b.close();
    auto consume = [](Receiver<int> rx_a, Receiver<int> rx_b) -> awaitable<std::array<std::vector<int>, 2>> {
        std::array<std::vector<int>, 2> got;
        std::array<bool, 2> open{true, true};
        while (open[0] || open[1]) {
            // A closed channel answers at once, so only race the ones still open.
            auto a = open[0] ? rx_a.receive() : [](auto) -> awaitable<Received> {
                // Stands in for a closed channel's receive: an hour cannot beat the 20 microsecond
                // timer, so this branch is cancelled in each round. The lambda captures nothing,
                // so its coroutine may outlive the temporary closure.
                co_await sleep_for(forever);
                co_return std::unexpected(ChannelError::cancelled);
            }(0);
            auto b = open[1] ? rx_b.receive() : [](auto) -> awaitable<Received> {
                co_await sleep_for(forever);
                co_return std::unexpected(ChannelError::cancelled);
            }(0);
            // An awaitable can only be moved and is used up by the race, which is why both are
            // built afresh at the top of each round.
            auto winner = co_await race(std::move(a), std::move(b), sleep_for(std::chrono::microseconds(20)));
            if (winner.index() == 2) continue;
            const std::size_t channel = winner.index();
            const Received& item = channel == 0 ? std::get<0>(winner) : std::get<1>(winner);
            if (!item) {
                EXPECT_EQ(item.error(), ChannelError::closed);
                // Only this channel is retired. The loop goes on until the other one has reported
                // closed as well.
                open[channel] = false;
                continue;
            }
            got[channel].push_back(*item);
        }
        co_return got;
    };
    auto got = runtime.block_on(consume(std::move(rx_a), std::move(rx_b)));
    producer_a.join();
    producer_b.join();
    for (const auto& items : got) {
        ASSERT_EQ(items.size(), std::size_t{item_count});
        for (int i = 0; i < item_count; ++i) ASSERT_EQ(items[i], i);
    }
}

} // namespace
