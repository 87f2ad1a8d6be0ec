/*
 * Tests the watch channel made by make_watch, in which a sender publishes values and each receiver
 * waits for one it has not seen yet. The tests start waits as coroutines on IoThread contexts and
 * collect a Change through a future, or pass a plain handler when they need the error code itself.
 * What a receiver has seen travels with its copies, so the moment a copy is made decides whether
 * its next wait completes at once or stays pending.
 */
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "io_thread.hpp"

namespace velmor::runtime {
namespace {

using test::IoThread;
using test::stays_pending;

struct Change {
    bool sender_alive;
    int value;
    std::thread::id thread;
};

// Takes a pointer so that the wait marks the change as seen in the caller's own receiver, which
// must therefore outlive the coroutine. The value and thread are read after resumption, so they
// show what the woken side observes.
asio::awaitable<Change> changed(WatchReceiver<int>* rx) {
    bool alive = co_await rx->async_changed(asio::use_awaitable);
    co_return Change{alive, rx->current(), std::this_thread::get_id()};
}

// The receiver lives in the coroutine frame: a copy of the caller's.
asio::awaitable<Change> copy_changed(WatchReceiver<int> rx) {
    // Awaiting here, rather than returning the inner awaitable, keeps this frame and its `rx`
    // alive until the wait ends.
    co_return co_await changed(&rx);
}

TEST(Watch, PublishWakesReceiversOnEveryThread) {
    std::array<IoThread, 3> threads;
    auto [tx, rx] = make_watch<int>(2);
    std::vector<std::future<Change>> waits;
    for (auto& io : threads) {
        waits.push_back(asio::co_spawn(io.ctx, copy_changed(rx), asio::use_future));
    }
    // The initial 2 does not count as a change, so a fresh receiver has nothing to report.
    for (auto& w : waits) {
        EXPECT_TRUE(stays_pending(w));
    }
    EXPECT_EQ(rx.current(), 2);
    tx.publish(0);
    for (std::size_t i = 0; i < threads.size(); ++i) {
        VELMOR_AWAIT_READY(waits[i]);
        Change c = waits[i].get();
        EXPECT_TRUE(c.sender_alive);
        EXPECT_EQ(c.value, 0);
        // Each wait resumes on its own context's thread, not on the test thread that published.
        EXPECT_EQ(c.thread, threads[i].id());
    }
}

TEST(Watch, ACopyHasSeenWhatTheOriginalHasSeen) {
    IoThread io;
    auto [tx, rx] = make_watch<int>(2);
    tx.publish(1);
    WatchReceiver<int> unseen = rx;  // copied before anyone saw version 1

    auto original = asio::co_spawn(io.ctx, changed(&rx), asio::use_future);
    VELMOR_AWAIT_READY(original);
    EXPECT_EQ(original.get().value, 1);

    // Copied after `rx` saw 1, so it waits for the next publish, while `unseen` still has 1 to
    // report and completes at once.
    WatchReceiver<int> seen = rx;
    auto from_seen = asio::co_spawn(io.ctx, changed(&seen), asio::use_future);
    EXPECT_TRUE(stays_pending(from_seen));
    auto from_unseen = asio::co_spawn(io.ctx, changed(&unseen), asio::use_future);
    VELMOR_AWAIT_READY(from_unseen);
    EXPECT_TRUE(from_unseen.get().sender_alive);

    tx.publish(0);
    VELMOR_AWAIT_READY(from_seen);
    EXPECT_EQ(from_seen.get().value, 0);
}

TEST(Watch, SenderGoneWakesReceiversWithFalseAfterAnyUnseenChange) {
    IoThread io;
    auto [tx, rx] = make_watch<int>(2);
    WatchReceiver<int> other = rx;
    auto waiting = asio::co_spawn(io.ctx, changed(&rx), asio::use_future);
    EXPECT_TRUE(stays_pending(waiting));

    tx.publish(1);
    VELMOR_AWAIT_READY(waiting);
    EXPECT_TRUE(waiting.get().sender_alive);
    waiting = asio::co_spawn(io.ctx, changed(&rx), asio::use_future);
    EXPECT_TRUE(stays_pending(waiting));
    {
        // The moved-to sender dies at the end of this block; `tx` itself stays in scope but no
        // longer keeps the channel open.
        auto gone = std::move(tx);
    }
    VELMOR_AWAIT_READY(waiting);
    EXPECT_FALSE(waiting.get().sender_alive);

    // `other` never saw version 1: it gets the change first, then the departure, at once.
    auto first = asio::co_spawn(io.ctx, changed(&other), asio::use_future);
    VELMOR_AWAIT_READY(first);
    Change c = first.get();
    EXPECT_TRUE(c.sender_alive);
    EXPECT_EQ(c.value, 1);
    auto second = asio::co_spawn(io.ctx, changed(&other), asio::use_future);
    VELMOR_AWAIT_READY(second);
    EXPECT_FALSE(second.get().sender_alive);
}

TEST(Watch, CancelledOrAbandonedWaitMarksNothing) {
    IoThread io;
    auto [tx, rx] = make_watch<int>(2);
    for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial,
                      asio::cancellation_type::total}) {
        SCOPED_TRACE(static_cast<int>(type));
        asio::cancellation_signal signal;
        std::promise<std::error_code> result;
        io.run_here([&] {
            rx.async_changed(asio::bind_cancellation_slot(
                signal.slot(), asio::bind_executor(io.ctx, [&](std::error_code ec, bool) {
                    result.set_value(ec);
                })));
        });
        // Emitted on the thread that started the wait, because a cancellation signal must not be
        // used concurrently with its slot.
        io.run_here([&] { signal.emit(type); });
        auto ec = result.get_future();
        VELMOR_AWAIT_READY(ec);
        EXPECT_EQ(ec.get(), asio::error::operation_aborted);
    }
    // The cancelled waits are gone: a publish wakes nobody stale, and the receiver may wait
    // again and sees the change.
    tx.publish(7);
    auto after = asio::co_spawn(io.ctx, changed(&rx), asio::use_future);
    VELMOR_AWAIT_READY(after);
    EXPECT_EQ(after.get().value, 7);

    // Destroying a receiver that waits completes its wait with operation_aborted.
    std::optional<WatchReceiver<int>> doomed(rx);
    std::promise<std::error_code> result;
    // `rx` has already seen 7, so its copy has nothing to report and this wait stays open until
    // the reset.
    doomed->async_changed(
        asio::bind_executor(io.ctx, [&](std::error_code ec, bool) { result.set_value(ec); }));
    doomed.reset();
    auto ec = result.get_future();
    VELMOR_AWAIT_READY(ec);
    EXPECT_EQ(ec.get(), asio::error::operation_aborted);
    // A second completion of the abandoned wait would make `set_value` throw, as the promise is
    // already satisfied.
    tx.publish(8);
}

}  // namespace
}  // namespace velmor::runtime
