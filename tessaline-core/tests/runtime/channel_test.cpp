/*
 * Puts the watch, broadcast, queue and oneshot channels, spawned tasks and the blocking pool
 * through their edge cases: lagging, full, closed, cancelled, timed out and thrown. Coroutine
 * tests hand a lambda's awaitable to run_coro and check the value it returns, so the assertions on
 * results run outside the coroutine. Closing is mostly driven by ownership: a sender or receiver
 * is moved into a task, thread or inner scope, and its destruction there is the event the other
 * side must notice. Short sleeps let one side start waiting first, while the long limits are there
 * to bound a hang, not to measure time.
 */
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "tests/runtime/run_coro.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using tessaline::testing::run_coro;
namespace asio = boost::asio;

namespace tessaline {
namespace {

// The writer task owns the sole sender, so the reader's loop ends once that coroutine finishes and
// its parameter is destroyed.
TEST(Watch, ReaderWakesOnChangeAndSeesLatestValue) {
    auto seen = run_coro([]() -> asio::awaitable<std::vector<int>> {
        auto [tx, rx] = watch_channel<int>(0);
        auto ex = co_await asio::this_coro::executor;
        auto writer = spawn_task(ex, "writer", [](WatchSender<int> tx) -> asio::awaitable<void> {
            co_await sleep_for(5ms);
            tx.send(1);
            tx.send(2);  // a reader that was slow sees only the newest value
            co_await sleep_for(5ms);
            tx.send(3);
        }(std::move(tx)));
        // changed() gives true for a value not yet seen and false once the sender has gone, which
        // is what ends this loop.
        std::vector<int> values;
        while (co_await rx.changed()) values.push_back(rx.get());
        co_await writer.join();
        co_return values;
    }());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 3);
    // How many values are seen depends on timing: 1 may be overwritten by 2 before the reader
    // runs, giving {2, 3}, while a fast reader may get {1, 2, 3}. The last one must be 3 either
    // way.
    EXPECT_LE(seen.size(), 3u);
}

TEST(Watch, ChangedEndsWhenSenderGoesAway) {
    bool changed = run_coro([]() -> asio::awaitable<bool> {
        auto [tx, rx] = watch_channel<bool>(false);
        auto ex = co_await asio::this_coro::executor;
        spawn_task(ex, "dropper", [](WatchSender<bool> tx) -> asio::awaitable<void> {
            co_await sleep_for(5ms);
            // Nothing was ever sent, so the pending changed() has no new value to report and must
            // end with false.
            tx.close();
        }(std::move(tx)));
        co_return co_await rx.changed();
    }());
    EXPECT_FALSE(changed);
}

TEST(Watch, SendWithoutReceiversIsRefused) {
    auto [tx, rx] = watch_channel<int>(1);
    EXPECT_TRUE(tx.send(2));
    { auto drop = std::move(rx); }
    // With no receiver left the send is refused and the stored value stays as it was, so get()
    // still gives 2, not 3.
    EXPECT_FALSE(tx.send(3));
    EXPECT_EQ(tx.get(), 2);
    // A new subscriber counts the current value as seen, so has_changed() starts out false even
    // though 2 was sent before it existed.
    auto again = tx.subscribe();
    EXPECT_FALSE(again.has_changed());
    // The result of send_replace is not checked here; the change must show up in has_changed()
    // until get_and_update() reads 4 and marks it seen.
    tx.send_replace(4);
    EXPECT_TRUE(again.has_changed());
    EXPECT_EQ(again.get_and_update(), 4);
    EXPECT_FALSE(again.has_changed());
}

TEST(Watch, ShutdownSignalSetOrClosedEndsTheWait) {
    // Setting the flag and closing the sender must both end wait_for_shutdown, so a holder that
    // disappears without signalling does not leave tasks waiting.
    for (bool close_instead : {false, true}) {
        run_coro([](bool close_instead) -> asio::awaitable<int> {
            auto signal = make_shutdown_signal();
            auto ex = co_await asio::this_coro::executor;
            auto waiter = spawn_task(ex, "waiter", wait_for_shutdown(signal.receiver));
            co_await sleep_for(2ms);
            // Shows that the waiter is really held by the signal, otherwise the join below would
            // pass for a task that ended at once.
            EXPECT_FALSE(waiter.finished());
            if (close_instead)
                signal.sender.close();
            else
                signal.sender.send(true);
            EXPECT_TRUE(co_await waiter.join_for(1s));
            co_return 0;
        }(close_instead));
    }
}

TEST(Watch, WaitCombinesWithATimer) {
    auto index = run_coro([]() -> asio::awaitable<std::size_t> {
        auto [tx, rx] = watch_channel<int>(0);
        // The || operator cancels the losing wait and gives a variant whose index names the
        // winner: 0 for changed(), 1 for the timer. Nothing is sent before the 5 ms are over, so
        // the timer wins.
        auto outcome = co_await (rx.changed() || sleep_for(5ms));
        // the cancelled wait left nothing behind: a later change still wakes
        tx.send(7);
        // The 7 was sent while no wait was pending, so changed() must find it by comparing state
        // and not depend on a wake-up.
        EXPECT_TRUE(co_await rx.changed());
        co_return outcome.index();
    }());
    EXPECT_EQ(index, 1u);
}

TEST(Broadcast, EveryReceiverSeesEveryValue) {
    auto [tx, rx1] = broadcast_channel<std::string>(8);
    auto rx2 = tx.subscribe();
    // send returns the number of receivers the value went to, here rx1 and rx2.
    EXPECT_EQ(tx.send("a"), 2u);
    EXPECT_EQ(tx.send("b"), 2u);
    for (auto* rx : {&rx1, &rx2}) {
        EXPECT_EQ(rx->try_recv().value(), "a");
        EXPECT_EQ(rx->try_recv().value(), "b");
        // Empty means nothing to read for now while a sender is still alive; with the last sender
        // gone the same call gives Closed.
        EXPECT_EQ(rx->try_recv().error().kind, RecvErrorKind::Empty);
    }
    auto late = tx.subscribe();  // sees only what is sent from now on
    tx.send("c");
    // The late receiver starts at the end of the stream, so its first value is "c" although "a"
    // and "b" were sent earlier.
    EXPECT_EQ(late.try_recv().value(), "c");
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
    auto [tx, rx] = broadcast_channel<int>(4);
    // Capacity 4 keeps the newest four of the ten values, 6 to 9. The values 0 to 5 are
    // overwritten, which is the 6 reported as missed.
    for (int i = 0; i < 10; ++i) tx.send(i);
    auto first = rx.try_recv();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), (RecvError{RecvErrorKind::Lagged, 6}));
    // Reporting the lag also moves the receiver on to the oldest value still kept, so reading
    // resumes at 6 and not with another error.
    for (int i = 6; i < 10; ++i) EXPECT_EQ(rx.try_recv().value(), i);
    EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::Empty);
}

TEST(Broadcast, ClosedAfterTheLastSenderOnceDrained) {
    auto [tx, rx] = broadcast_channel<int>(4);
    tx.send(1);
    { auto drop = std::move(tx); }
    // Buffered values outlive the sender: 1 is handed out first, and Closed is reported when
    // nothing is left.
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::Closed);
}

TEST(Broadcast, RecvWaitsAcrossThreads) {
    auto total = run_coro(
        []() -> asio::awaitable<long> {
            // The capacity is above the 1000 values sent, so the receiver cannot lag however slow
            // it is, and Closed is the one error it may see.
            auto [tx, rx] = broadcast_channel<int>(1024);
            auto ex = co_await asio::this_coro::executor;
            spawn_task(ex, "producer", [](BroadcastSender<int> tx) -> asio::awaitable<void> {
                for (int i = 1; i <= 1000; ++i) {
                    tx.send(i);
                    // Pausing after every 100 values gives the receiver time to drain the buffer
                    // and go into a real wait, which the next send must end.
                    if (i % 100 == 0) co_await sleep_for(1ms);
                }
            }(std::move(tx)));
            long sum = 0;
            for (;;) {
                auto item = co_await rx.recv();
                if (!item) {
                    EXPECT_EQ(item.error().kind, RecvErrorKind::Closed);
                    break;
                }
                sum += *item;
            }
            co_return sum;
        }(),
        4);
    // The sum of 1 to 1000 is 1000 * 1001 / 2 = 500500, so one lost or repeated value would show.
    EXPECT_EQ(total, 500500);
}

TEST(Queue, BoundedTrySendRefusesWhenFullAndGivesTheValueBack) {
    auto [tx, rx] = bounded_queue<std::string>(2);
    EXPECT_TRUE(tx.try_send("a"));
    EXPECT_TRUE(tx.try_send("b"));
    // A refused value comes back inside the error, so a caller can retry or keep it without making
    // a copy beforehand.
    auto full = tx.try_send("c");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, TrySendErrorKind::Full);
    EXPECT_EQ(full.error().value, "c");
    EXPECT_EQ(rx.try_recv().value(), "a");
    // Taking "a" freed one of the two slots, so "c" fits now and queues behind "b".
    EXPECT_TRUE(tx.try_send("c"));
    // Closing from the receiving side refuses new values but keeps the queued ones, so the reader
    // can still drain "b" and "c".
    rx.close();
    auto closed = tx.try_send("d");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, TrySendErrorKind::Closed);
    // what was queued before the close can still be read
    EXPECT_EQ(rx.try_recv().value(), "b");
    EXPECT_EQ(rx.try_recv().value(), "c");
}

TEST(Queue, ManyProducersOneConsumerEndsWhenSendersAreGone) {
    auto count = run_coro(
        []() -> asio::awaitable<int> {
            auto [tx, rx] = bounded_queue<int>(4);
            auto ex = co_await asio::this_coro::executor;
            for (int p = 0; p < 4; ++p) {
                // Each producer gets its own copy of the sender. A queue of 4 makes the producers
                // wait for room again and again, and their sends must still succeed.
                spawn_task(ex, "producer", [](QueueSender<int> tx) -> asio::awaitable<void> {
                    for (int i = 0; i < 250; ++i) EXPECT_TRUE(co_await tx.send(i));
                }(tx));
            }
            { auto drop = std::move(tx); }
            // The original sender has to be dropped before this loop: while it lived, recv() would
            // keep waiting after the four producers had finished.
            int n = 0;
            while (auto item = co_await rx.recv()) ++n;
            co_return n;
        }(),
        4);
    // Four producers times 250 values each.
    EXPECT_EQ(count, 1000);
}

TEST(Queue, UnboundedNeverFull) {
    auto [tx, rx] = unbounded_queue<int>();
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
    EXPECT_EQ(rx.size(), 10000u);
}

TEST(Queue, SenderWaitingForRoomSeesTheReceiverGo) {
    bool sent = run_coro([]() -> asio::awaitable<bool> {
        auto [tx, rx] = bounded_queue<int>(1);
        // Fills the single slot, so the send(2) below has to wait and can end just by the receiver
        // making room or going away.
        EXPECT_TRUE(tx.try_send(1));
        auto ex = co_await asio::this_coro::executor;
        spawn_task(ex, "closer", [](QueueReceiver<int> rx) -> asio::awaitable<void> {
            co_await sleep_for(5ms);
            rx.close();
        }(std::move(rx)));
        // The closer never reads, so no room appears; its close() must wake this send and make it
        // return false.
        co_return co_await tx.send(2);
    }());
    EXPECT_FALSE(sent);
}

TEST(Oneshot, DeliversOnceOrTellsTheSenderWentAway) {
    auto got = run_coro([]() -> asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
        auto [tx, rx] = oneshot<int>();
        auto ex = co_await asio::this_coro::executor;
        spawn_task(ex, "sender", [](OneshotSender<int> tx) -> asio::awaitable<void> {
            co_await sleep_for(2ms);
            EXPECT_TRUE(tx.send(42));
        }(std::move(tx)));
        auto first = co_await rx.recv();
        auto [tx2, rx2] = oneshot<int>();
        { auto drop = std::move(tx2); }
        // A sender dropped unused completes the wait with an empty optional, so the receiver does
        // not wait for a value that cannot come.
        auto second = co_await rx2.recv();
        co_return std::pair{first, second};
    }());
    EXPECT_EQ(got.first, 42);
    EXPECT_EQ(got.second, std::nullopt);
    auto [tx, rx] = oneshot<int>();
    { auto drop = std::move(rx); }
    // The sender learns from the result that no receiver is left to take the value.
    EXPECT_FALSE(tx.send(1));
}

// Waits `reader() || stop` on one thread while a task sets off the stop and
// then `deliver()` in one turn: the stop wins, and the reader is woken by its
// value and cancelled in the same turn. Gives the index of the winner.
template <typename Reader, typename Deliver>
asio::awaitable<std::size_t> lose_a_combined_wait(Reader reader, Deliver deliver) {
    auto [stop_tx, stop_rx] = oneshot<int>();
    auto ex = co_await asio::this_coro::executor;
    // The task owns the stop sender and its copy of deliver, so both stay valid across the sleep.
    spawn_task(ex, "sender", [](OneshotSender<int> stop, Deliver deliver) -> asio::awaitable<void> {
        co_await sleep_for(2ms);
        // The stop must come before deliver(), with no suspension between them. On one thread the
        // waiting coroutine cannot run in between, so both branches are ready when it resumes and
        // the stop was first.
        stop.send(0);
        deliver();
    }(std::move(stop_tx), std::move(deliver)));
    // The index is 0 if the reader wins and 1 if the stop wins. The reader's lambda refers to the
    // caller's receiver, which stays alive because the caller is suspended on this coroutine.
    auto winner = co_await (reader() || stop_rx.recv());
    co_return winner.index();
}

// The value that arrived as the other branch won is still there afterwards.
// (The lambdas are named: g++ 12 destroys a temporary handed to a coroutine
// twice.)
TEST(Channels, AReaderThatLosesACombinedWaitLeavesItsValue) {
    auto oneshot_left = run_coro([]() -> asio::awaitable<std::pair<std::size_t, std::optional<int>>> {
        auto [tx, rx] = oneshot<int>();
        // deliver is passed on by copy, and the shared pointer lets all its copies use the one
        // sender.
        auto sender = std::make_shared<OneshotSender<int>>(std::move(tx));
        auto read = [&] { return rx.recv(); };
        auto deliver = [sender] { sender->send(7); };
        auto winner = co_await lose_a_combined_wait(read, deliver);
        // try_recv() runs after the read was cancelled: it finds 7 only if the cancelled wait did
        // not take the value with it.
        co_return std::pair{winner, rx.try_recv()};
    }(), 1);
    EXPECT_EQ(oneshot_left, (std::pair<std::size_t, std::optional<int>>{1, 7}));

    auto queue_left = run_coro([]() -> asio::awaitable<std::pair<std::size_t, std::optional<int>>> {
        auto [tx, rx] = unbounded_queue<int>();
        auto read = [&] { return rx.recv(); };
        auto deliver = [tx]() mutable { tx.try_send(8); };
        auto winner = co_await lose_a_combined_wait(read, deliver);
        auto next = rx.try_recv();
        // Turns the queue's result, a value or an error, into an optional so that one pair
        // comparison covers both the winner and the value.
        co_return std::pair{winner, next ? std::optional<int>(*next) : std::nullopt};
    }(), 1);
    EXPECT_EQ(queue_left, (std::pair<std::size_t, std::optional<int>>{1, 8}));

    auto broadcast_left = run_coro([]() -> asio::awaitable<std::pair<std::size_t, std::optional<int>>> {
        auto [tx, rx] = broadcast_channel<int>(4);
        auto read = [&] { return rx.recv(); };
        auto deliver = [tx]() mutable { tx.send(9); };
        auto winner = co_await lose_a_combined_wait(read, deliver);
        auto next = rx.try_recv();
        co_return std::pair{winner, next ? std::optional<int>(*next) : std::nullopt};
    }(), 1);
    EXPECT_EQ(broadcast_left, (std::pair<std::size_t, std::optional<int>>{1, 9}));

    auto change_left = run_coro([]() -> asio::awaitable<std::pair<std::size_t, bool>> {
        auto [tx, rx] = watch_channel<int>(0);
        auto sender = std::make_shared<WatchSender<int>>(std::move(tx));
        auto read = [&] { return rx.changed(); };
        auto deliver = [sender] { sender->send(1); };
        auto winner = co_await lose_a_combined_wait(read, deliver);
        // The cancelled changed() must not mark the value as seen, or this change would be lost to
        // the next wait.
        co_return std::pair{winner, rx.has_changed()};
    }(), 1);
    EXPECT_EQ(change_left, (std::pair<std::size_t, bool>{1, true}));
}

TEST(Task, JoinForGivesUpAfterTheLimitAndLeavesTheTaskRunning) {
    auto result = run_coro([]() -> asio::awaitable<std::pair<bool, bool>> {
        auto ex = co_await asio::this_coro::executor;
        auto signal = make_shutdown_signal();
        // The task ignores the signal for 60 ms, longer than the first limit of 10 ms and far
        // shorter than the second of 5 s.
        auto stubborn = spawn_task(ex, "stubborn", [](ShutdownReceiver rx) -> asio::awaitable<void> {
            co_await sleep_for(60ms);
            co_await wait_for_shutdown(rx);
        }(signal.receiver));
        // Sent before the task begins to wait for it, so wait_for_shutdown must also accept a
        // signal that is already set.
        signal.sender.send(true);
        auto start = std::chrono::steady_clock::now();
        bool ended_early = co_await stubborn.join_for(10ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
        // A join that timed out neither cancels nor detaches the task, so the same handle can be
        // joined again.
        bool ended_later = co_await stubborn.join_for(5s);
        co_return std::pair{ended_early, ended_later};
    }());
    EXPECT_FALSE(result.first);
    EXPECT_TRUE(result.second);
}

TEST(Task, ExceptionIsKeptNotThrownIntoTheRuntime) {
    auto failed = run_coro([]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto task = spawn_task(ex, "thrower", []() -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            // Never reached, but it makes the lambda a coroutine. Without it the throw would
            // happen in the call itself, before spawn_task had a task to keep the exception in.
            co_return;
        }());
        // join() returns normally for a failed task; the exception has to be fetched through
        // failure().
        co_await task.join();
        co_return task.failure() != nullptr;
    }());
    EXPECT_TRUE(failed);
}

TEST(Task, SpawnBlockingRunsOffTheRuntimeAndReturnsTheValue) {
    auto value = run_coro([]() -> asio::awaitable<int> {
        auto caller = std::this_thread::get_id();
        int v = co_await spawn_blocking([caller] {
            // Compares with the thread that was running the coroutine just before the call, so a
            // job run inline would fail here.
            EXPECT_NE(std::this_thread::get_id(), caller);
            return 41 + 1;
        });
        co_return v;
    }());
    EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace tessaline

namespace tessaline {
namespace {

TEST(Task, SpawnBlockingRethrowsAndHandlesVoid) {
    auto outcome = testing::run_coro([]() -> asio::awaitable<int> {
        bool ran = false;
        // Capturing a local by reference works because this coroutine stays suspended, with its
        // frame alive, until the job is done.
        co_await spawn_blocking([&ran] { ran = true; });
        EXPECT_TRUE(ran);
        try {
            co_await spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "disk gone");
            // The result 1 can come just from this handler, so the test fails if the exception is
            // swallowed or arrives as another type.
            co_return 1;
        }
        co_return 0;
    }());
    EXPECT_EQ(outcome, 1);
}

}  // namespace
}  // namespace tessaline

namespace tessaline {
namespace {

// Records such as AppState hold handles that stay empty until a subsystem
// fills them; copying the record must not touch the missing channel.
TEST(Channels, CopiesOfEmptyHandlesStayEmpty) {
    WatchSender<int> watch_sender;
    WatchReceiver<int> watch_receiver;
    BroadcastSender<int> broadcast_sender;
    BroadcastReceiver<int> broadcast_receiver;
    QueueSender<int> queue_sender;
    // make_tuple copy-constructs the four handles; the assignment further down covers copy
    // assignment from an empty handle.
    auto copies = std::make_tuple(watch_receiver, broadcast_sender, broadcast_receiver, queue_sender);
    EXPECT_FALSE(std::get<0>(copies));
    EXPECT_FALSE(std::get<1>(copies));
    EXPECT_FALSE(std::get<2>(copies));
    EXPECT_FALSE(std::get<3>(copies));
    WatchReceiver<int> assigned;
    // Here both sides are empty, so there is no old channel to release and no new one to count.
    assigned = watch_receiver;
    EXPECT_FALSE(assigned);
    EXPECT_FALSE(watch_sender);
    EXPECT_FALSE(broadcast_sender);
}

// Each copy counts on its side, assignment gives up the old channel, and a
// side closes only when its last end goes; copies carry the reader position.
TEST(Channels, EveryEndCountsUntilTheLastOneGoes) {
    auto [wtx, wrx] = watch_channel<int>(0);
    wtx.send(1);
    // The copy takes over the reader position at this moment. Reading 1 through wrx afterwards
    // does not mark it as seen for wcopy.
    auto wcopy = wrx;  // has not seen 1 either
    EXPECT_EQ(wtx.receiver_count(), 2u);
    EXPECT_TRUE(wcopy.has_changed());
    wrx.get_and_update();
    WatchReceiver<int> wassigned;
    wassigned = wrx;  // has seen 1
    EXPECT_FALSE(wassigned.has_changed());
    EXPECT_EQ(wtx.receiver_count(), 3u);
    auto [other_tx, other_rx] = watch_channel<int>(0);
    // Assigning leaves the first channel, whose count falls from 3 to 2, and joins the other,
    // which then counts other_rx and wassigned.
    wassigned = other_rx;
    EXPECT_EQ(wtx.receiver_count(), 2u);
    EXPECT_EQ(other_tx.receiver_count(), 2u);
    // A move hands over the place in the count and the position: still 2 receivers, and 1 is still
    // unseen.
    auto wmoved = std::move(wcopy);
    EXPECT_EQ(wtx.receiver_count(), 2u);
    EXPECT_TRUE(wmoved.has_changed());
    WatchSender<int> wsender = std::move(wtx);
    EXPECT_TRUE(wrx.sender_alive());
    // Overwriting the handle releases the last sender of the first channel, so wrx sees its sender
    // gone although wsender itself lives on.
    wsender = std::move(other_tx);
    EXPECT_FALSE(wrx.sender_alive());

    auto [btx, brx] = broadcast_channel<int>(4);
    btx.send(1);
    auto bcopy = brx;  // still to read 1
    EXPECT_EQ(btx.receiver_count(), 2u);
    auto bsender = btx;
    { auto drop = std::move(btx); }
    // bsender still holds the channel open after btx is gone, and dropping a further copy of it
    // must not close the channel either.
    bsender.send(2);
    { auto drop = bsender; }
    EXPECT_EQ(bcopy.try_recv().value(), 1);
    EXPECT_EQ(bcopy.try_recv().value(), 2);
    EXPECT_EQ(bcopy.try_recv().error().kind, RecvErrorKind::Empty);
    // Assigning an empty handle gives up the last sender, which turns the receiver's Empty into
    // Closed.
    bsender = BroadcastSender<int>();
    EXPECT_EQ(bcopy.try_recv().error().kind, RecvErrorKind::Closed);
    // brx has its own position: what bcopy read does not move it, and the close does not take away
    // its unread 1.
    EXPECT_EQ(brx.try_recv().value(), 1);

    auto [qtx, qrx] = unbounded_queue<int>();
    auto qcopy = qtx;
    QueueSender<int> qassigned;
    qassigned = qtx;
    { auto drop = std::move(qtx); }
    qcopy = QueueSender<int>();
    // Two of the three senders are gone by now. Empty rather than Closed shows that qassigned
    // still counts.
    EXPECT_EQ(qrx.try_recv().error().kind, RecvErrorKind::Empty);
    EXPECT_TRUE(qassigned.try_send(7));
    qrx.close();  // what is queued can still be read
    EXPECT_TRUE(qassigned.is_closed());
    qassigned = QueueSender<int>();
    EXPECT_EQ(qrx.try_recv().value(), 7);
    EXPECT_EQ(qrx.try_recv().error().kind, RecvErrorKind::Closed);
}

// The queue as plain threads use it: the machine I/O thread receives with a
// time limit, the port reader waits for room.
TEST(QueueThreads, TimedReceiveGivesEmptyThenTheItemThenClosed) {
    auto [tx, rx] = bounded_queue<int>(4);
    // Running out of time is reported as Empty, the same kind try_recv gives, and not as Closed.
    EXPECT_EQ(rx.recv_for(1ms).error().kind, RecvErrorKind::Empty);
    std::jthread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(tx.send_blocking(7));
    });
    // The limit is so long that the test can finish soon only if the send wakes this thread.
    auto item = rx.recv_for(std::chrono::hours(1));
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, 7);
    sender.join();
    // The thread's closure held the only sender and was destroyed before join() returned, so
    // Closed comes at once instead of after an hour.
    EXPECT_EQ(rx.recv_for(std::chrono::hours(1)).error().kind, RecvErrorKind::Closed);
}

TEST(QueueThreads, ALimitPastTheEndOfTimeWaitsWithoutOne) {
    auto [tx, rx] = bounded_queue<int>(1);
    std::jthread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(5ms);
        tx.send_blocking(1);
    });
    // Adding this duration to the current time would overflow the clock, so a plain now-plus-limit
    // deadline could lie in the past and give Empty at once.
    auto item = rx.recv_for(std::chrono::steady_clock::duration::max());
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, 1);
}

TEST(QueueThreads, BlockingSendWaitsForRoomAndKeepsOrder) {
    auto [tx, rx] = bounded_queue<int>(2);
    std::jthread sender([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 100; ++i) EXPECT_TRUE(tx.send_blocking(i));
    });
    std::vector<int> got;
    // A timeout ends this loop just as Closed does; the count of 100 below tells a stalled sender
    // from a finished one.
    while (auto item = rx.recv_for(std::chrono::seconds(30))) {
        // The sender may already have refilled the slot just freed, so up to 2 is fine, but never
        // more than the capacity.
        EXPECT_LE(rx.size(), 2u);
        got.push_back(*item);
    }
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(QueueThreads, BlockingSendOnAFullQueueFailsWhenTheReceiverGoes) {
    auto [tx, rx] = bounded_queue<int>(1);
    ASSERT_TRUE(tx.send_blocking(1));
    std::jthread dropper([rx = std::move(rx)]() mutable {
        std::this_thread::sleep_for(5ms);
        // Moving the receiver into a local destroys it when the lambda returns, which must wake
        // the blocked sender with false.
        auto gone = std::move(rx);
    });
    EXPECT_FALSE(tx.send_blocking(2));
}

TEST(QueueThreads, ATaskSenderWakesAThreadReceiver) {
    auto [tx, rx] = bounded_queue<int>(1);
    // The thread blocks while the sender is a coroutine on the runtime, so a send made there must
    // also wake a plain thread.
    std::jthread receiver([rx = std::move(rx)]() mutable {
        auto item = rx.recv_for(std::chrono::seconds(30));
        ASSERT_TRUE(item);
        EXPECT_EQ(*item, 3);
    });
    bool sent = run_coro([](QueueSender<int> tx) -> asio::awaitable<bool> {
        co_await sleep_for(5ms);
        co_return co_await tx.send(3);
    }(std::move(tx)));
    EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace tessaline

namespace tessaline {
namespace {

TEST(BoundedQueue, AThreadOfTheBlockingPoolReceivesUntilTheSendersAreGone) {
    auto [tx, rx] = bounded_queue<int>(2);
    std::vector<int> received;
    // The thread writes to received without a lock, so the test must not read the vector until the
    // join below.
    std::thread reader([&received, rx = std::move(rx)]() mutable {
        while (auto value = rx.blocking_recv()) received.push_back(*value);
    });
    run_coro([](QueueSender<int> tx) -> asio::awaitable<int> {
        for (int i = 0; i < 10; ++i) co_await tx.send(i);
        co_return 0;
    }(std::move(tx)));
    // The senders are gone once the coroutine's parameter is destroyed, so blocking_recv() gives
    // an empty result, the loop ends and this join returns.
    reader.join();
    EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace tessaline

namespace tessaline {
namespace {

// A job that runs until the test lets it go, on a pool of its own.
struct HeldJob {
    std::promise<void> release;
    // Has to be declared after release, since members are initialised in that order and this one
    // takes its future from the promise.
    std::shared_future<void> released = release.get_future().share();
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    void start(BlockingPool& pool) {
        // Captures copies of the shared handles and not this, so the job can go on running after
        // the HeldJob or the pool is gone.
        pool.post([released = released, ended = ended] {
            released.wait();
            ended->store(true);
            ended->notify_all();
        });
    }
};

TEST(BlockingPool, JoinForRunsTheQueuedJobsAndEndsTheThreads) {
    BlockingPool pool(2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) pool.post([&ran] { ran.fetch_add(1); });
    // Joining lets the queued jobs run first: 50 jobs on at most 2 threads must all be counted
    // when this returns true.
    EXPECT_TRUE(pool.join_for(30s));
    EXPECT_EQ(ran.load(), 50);
    EXPECT_TRUE(pool.join_for(0s));  // joined already
    pool.join();
}

TEST(BlockingPool, JoinForLeavesAJobThatStillRunsAndCanBeAskedAgain) {
    BlockingPool pool(2);
    HeldJob job;
    job.start(pool);
    EXPECT_FALSE(pool.join_for(20ms));
    // Giving up did not end or cancel the job: it is still held until the promise is set.
    EXPECT_FALSE(job.ended->load());
    job.release.set_value();
    EXPECT_TRUE(pool.join_for(30s));
    EXPECT_TRUE(job.ended->load());
}

TEST(BlockingPool, APoolGivenUpOnEndsWithoutWaitingAndItsJobFinishesLater) {
    HeldJob job;
    {
        BlockingPool pool(1);
        job.start(pool);
        // This failed join decides how the destructor behaves: the pool no longer waits for the
        // thread that still runs the job.
        EXPECT_FALSE(pool.join_for(1ms));
    }  // would wait for the job forever if it joined
    job.release.set_value();
    // Blocks while the flag is false and returns at once if it is already true, so the job may
    // finish before or after this call.
    job.ended->wait(false);
}

// Polls `done` for up to 30 s: a thread's end is seen only through the pool.
template <typename F>
bool eventually(F done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        // The deadline is checked after done() has failed, so the condition is tried at least once
        // and again after the last sleep.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(BlockingPool, StartsAThreadPerJobThatFindsNoneFreeAndEndsThemWhenIdle) {
    // At most 3 threads, each ending after 20 ms without work.
    BlockingPool pool(3, 20ms);
    EXPECT_EQ(pool.threads(), 0u);  // none before the first job
    std::vector<HeldJob> held(3);
    // Every job blocks its thread, so each start finds none free and adds one: 1, 2, then 3.
    for (auto& job : held) job.start(pool);
    EXPECT_EQ(pool.threads(), 3u);
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) pool.post([&ran] { ran.fetch_add(1); });
    EXPECT_EQ(pool.threads(), 3u);  // the size holds: the rest wait their turn
    for (auto& job : held) job.release.set_value();
    EXPECT_TRUE(eventually([&] { return ran.load() == 20; }));
    // The threads end some time after the last job, once their idle limit has passed, so the count
    // has to be polled.
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
    // An idle pool starts again for the next job.
    std::promise<void> again;
    pool.post([&again] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(pool.join_for(30s));
}

TEST(BlockingPool, AJobThatThrowsLeavesThePoolRunning) {
    BlockingPool pool(1);
    // An exception that left a thread's function would end the process through std::terminate, so
    // the pool has to catch it around the job.
    pool.post([] { throw std::runtime_error("disk gone"); });
    std::promise<void> next;
    pool.post([&next] { next.set_value(); });
    EXPECT_EQ(next.get_future().wait_for(30s), std::future_status::ready);
    pool.join();
}

TEST(BlockingPool, AJobPostedAfterTheJoinIsNotRunAndGoesWithThePool) {
    auto kept = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    {
        BlockingPool pool(2);
        pool.join();
        // The job holds a second reference to kept, which makes the job's lifetime visible through
        // use_count().
        pool.post([kept, &ran] { ran = true; });
        // Two references, the local one and the job's, show that the job was stored; it is
        // destroyed with the pool, which brings the count back to 1.
        EXPECT_EQ(kept.use_count(), 2);  // not destroyed in the call
    }
    EXPECT_EQ(kept.use_count(), 1);
    EXPECT_FALSE(ran.load());
}

TEST(BlockingPool, AJobPostedWhileAGivenUpJoinStillWaitsIsNotRunByTheThreadLeft) {
    BlockingPool pool(1);
    HeldJob job;
    job.start(pool);
    // Even a join that gives up closes the pool to new jobs, so what is posted from here on is not
    // run.
    EXPECT_FALSE(pool.join_for(1ms));
    std::atomic<bool> ran{false};
    pool.post([&ran] { ran = true; });
    job.release.set_value();
    // Once released, the only thread must end without taking the job posted in the meantime.
    EXPECT_TRUE(pool.join_for(30s));
    EXPECT_FALSE(ran.load());
}

TEST(BlockingPool, SpawnBlockingOnAnIdlePoolResumesTheCallerWithTheResult) {
    // The 1 ms idle limit lets the pool fall back to no threads between rounds, so each round has
    // to start a new one.
    BlockingPool pool(2, 1ms);
    for (int round = 0; round < 3; ++round) {
        // run_coro returns only when the coroutine has its result, so passing the pool by
        // reference is fine. The rounds give 0, 7 and 14.
        int value = run_coro([](BlockingPool& pool, int round) -> asio::awaitable<int> {
            co_return co_await spawn_blocking_on(pool, [round] { return round * 7; });
        }(pool, round));
        EXPECT_EQ(value, round * 7);
        // Waiting for zero threads makes sure that the next round really meets an idle pool.
        EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
    }
}

}  // namespace
}  // namespace tessaline
