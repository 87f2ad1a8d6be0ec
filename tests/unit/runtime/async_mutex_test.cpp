/*
 * Checks how the mutex passes from holder to waiter: in arrival order, never to a cancelled wait,
 * and even after the AsyncMutex object is gone. The tests take the lock with try_lock on their own
 * thread, queue waits whose handlers run on an IoThread, then release the guard and watch which
 * futures become ready. Holding the lock while the waits start is essential, since otherwise they
 * would complete at once.
 */
#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <memory>
#include <vector>

#include "io_thread.hpp"

namespace velmor::runtime {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using test::IoThread;
using test::stays_pending;

// Starts a lock wait from the calling thread; the future gets the guard on `io`'s thread.
std::future<AsyncMutexGuard> lock_async(AsyncMutex& m, IoThread& io) {
    // The handler can run after this function has returned, so it shares ownership of the promise.
    auto result = std::make_shared<std::promise<AsyncMutexGuard>>();
    m.async_lock(asio::bind_executor(io.ctx, [result](std::error_code ec, AsyncMutexGuard g) {
        EXPECT_FALSE(ec);
        result->set_value(std::move(g));
    }));
    return result->get_future();
}

asio::awaitable<bool> lock_times_out(AsyncMutex* m) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    // Whichever operation ends first cancels the other; index 1 means the timer won. The caller
    // must keep the mutex locked, or the lock side would win.
    auto result =
        co_await (m->async_lock(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    co_return result.index() == 1;
}

TEST(AsyncMutex, ReleaseHandsTheLockToTheOldestWaiter) {
    IoThread io;
    AsyncMutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(m.try_lock().has_value());
    std::vector<std::future<AsyncMutexGuard>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(lock_async(m, io));
    }
    // All three waits are queued by now, so this release has to pick the oldest.
    held.reset();
    for (std::size_t i = 0; i < waiters.size(); ++i) {
        SCOPED_TRACE(i);
        VELMOR_AWAIT_READY(waiters[i]);
        AsyncMutexGuard guard = waiters[i].get();
        EXPECT_TRUE(guard.owns_lock());
        // The lock went straight to this waiter, so try_lock fails and the next waiter stays
        // pending. The guard is destroyed at the end of each pass, which serves the next one.
        EXPECT_FALSE(m.try_lock().has_value());
        if (i + 1 < waiters.size()) {
            EXPECT_TRUE(stays_pending(waiters[i + 1]));
        }
    }
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, CancelledLockWaitNeverHoldsTheLock) {
    IoThread io;
    AsyncMutex m;
    auto held = m.try_lock();
    // `held` stays locked through the loop, so each wait can end only by cancellation.
    for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial,
                      asio::cancellation_type::total}) {
        SCOPED_TRACE(static_cast<int>(type));
        asio::cancellation_signal signal;
        std::promise<std::pair<std::error_code, bool>> result;
        // A cancellation_signal is not thread-safe, so connecting its slot and emitting both go
        // through run_here. The handler captures locals by reference; waiting for the result below
        // keeps them alive long enough.
        io.run_here([&] {
            m.async_lock(asio::bind_cancellation_slot(
                signal.slot(),
                asio::bind_executor(io.ctx, [&](std::error_code ec, AsyncMutexGuard g) {
                    result.set_value({ec, g.owns_lock()});
                })));
        });
        io.run_here([&] { signal.emit(type); });
        auto r = result.get_future();
        VELMOR_AWAIT_READY(r);
        auto [ec, owned] = r.get();
        EXPECT_EQ(ec, asio::error::operation_aborted);
        EXPECT_FALSE(owned);
    }
    // The same through a coroutine: the losing side of || is cancelled when the timer fires.
    auto lost = asio::co_spawn(io.ctx, lock_times_out(&m), asio::use_future);
    VELMOR_AWAIT_READY(lost);
    EXPECT_TRUE(lost.get());

    // Nobody is left waiting: releasing frees the mutex instead of handing it to a dead wait.
    held.reset();
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, GuardKeepsTheMutexAliveForItsWaiters) {
    IoThread io;
    auto m = std::make_unique<AsyncMutex>();
    auto held = m->try_lock();
    auto next = lock_async(*m, io);
    // Destroys the AsyncMutex while a guard is out and a wait is queued. What the guard needs to
    // release the lock must outlive the object, and the wait must neither fail nor complete yet.
    m.reset();
    EXPECT_TRUE(stays_pending(next));
    held.reset();
    VELMOR_AWAIT_READY(next);
    EXPECT_TRUE(next.get().owns_lock());
}

}  // namespace
}  // namespace velmor::runtime
