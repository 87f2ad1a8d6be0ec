#include "runtime/task_set.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "io_thread.hpp"
#include "runtime/notifier.hpp"

namespace velmor::runtime {
namespace {

using namespace std::chrono_literals;
using test::IoThread;
using test::stays_pending;

// Counts the tasks that ended by an exception and the ones that ran to their end.
struct Outcomes {
    std::atomic<int> unwound{0};
    std::atomic<int> returned{0};
    std::atomic<int> threw{0};
};

// Waits on `gate`, then returns.
asio::awaitable<void> gated(Notifier* gate, Outcomes* out) {
    try {
        co_await gate->async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
        ++out->unwound;
        throw;
    }
    ++out->returned;
}

// Parks on an hour-long timer.
asio::awaitable<void> parked(Outcomes* out) {
    try {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
        ++out->unwound;
        throw;
    }
    ++out->returned;
}

// Never suspends in a cancellable operation: it only yields to its executor, so an abort can
// reach it only at its next co_await.
asio::awaitable<void> busy(std::atomic<bool>* started, Outcomes* out) {
    try {
        for (;;) {
            started->store(true);
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    } catch (const std::system_error&) {
        ++out->unwound;
        throw;
    }
}

asio::awaitable<void> throws(Outcomes* out) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++out->threw;
    throw std::runtime_error("task failure");
}

std::future<std::error_code> join_async(TaskSet& set, IoThread& io) {
    auto result = std::make_shared<std::promise<std::error_code>>();
    set.async_join_next(
        asio::bind_executor(io.ctx, [result](std::error_code ec) { result->set_value(ec); }));
    return result->get_future();
}

// Lets `io` run everything already queued, including the completion a task queues as it
// finishes (two round trips: one for the task's last step, one for its completion).
void settle(IoThread& io) {
    io.run_here([] {});
    io.run_here([] {});
}

template <typename Pred>
bool eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + test::kTimeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(TaskSet, JoinNextReapsFinishedTasksAndSizeCountsTheUnreaped) {
    IoThread io;
    std::array<Notifier, 3> gates;
    Outcomes out;
    TaskSet set;

    // A join on an empty set waits for a task to be spawned and to finish.
    auto first = join_async(set, io);
    EXPECT_TRUE(stays_pending(first));
    set.spawn(io.executor(), gated(&gates[0], &out));
    EXPECT_EQ(set.size(), 1u);
    gates[0].notify();
    VELMOR_AWAIT_READY(first);
    EXPECT_FALSE(first.get());
    EXPECT_EQ(set.size(), 0u);

    set.spawn(io.executor(), gated(&gates[1], &out));
    set.spawn(io.executor(), gated(&gates[2], &out));
    set.spawn(io.executor(), throws(&out));
    EXPECT_EQ(set.size(), 3u);
    gates[1].notify();
    gates[2].notify();
    ASSERT_TRUE(eventually([&] { return out.returned == 3 && out.threw == 1; }));
    settle(io);
    EXPECT_EQ(set.size(), 3u);  // all finished, none reaped yet
    for (std::size_t left = 3; left > 0; --left) {
        auto joined = join_async(set, io);
        VELMOR_AWAIT_READY(joined);
        EXPECT_FALSE(joined.get());
        EXPECT_EQ(set.size(), left - 1);
    }

    // A cancelled join reaps nothing.
    asio::cancellation_signal signal;
    std::promise<std::error_code> cancelled;
    io.run_here([&] {
        set.async_join_next(asio::bind_cancellation_slot(
            signal.slot(),
            asio::bind_executor(io.ctx, [&](std::error_code ec) { cancelled.set_value(ec); })));
    });
    io.run_here([&] { signal.emit(asio::cancellation_type::terminal); });
    auto cancelled_ec = cancelled.get_future();
    VELMOR_AWAIT_READY(cancelled_ec);
    EXPECT_EQ(cancelled_ec.get(), asio::error::operation_aborted);
    set.spawn(io.executor(), gated(&gates[0], &out));
    gates[0].notify();
    auto last = join_async(set, io);
    VELMOR_AWAIT_READY(last);
    EXPECT_EQ(set.size(), 0u);
}

TEST(TaskSet, AbortAllUnwindsEveryTaskAtItsNextCoAwait) {
    std::array<IoThread, 2> threads;
    Outcomes out;
    TaskSet set;
    std::array<std::atomic<bool>, 2> busy_started{};
    for (std::size_t i = 0; i < threads.size(); ++i) {
        set.spawn(threads[i].executor(), parked(&out));
        set.spawn(threads[i].executor(), parked(&out));
        set.spawn(threads[i].executor(), busy(&busy_started[i], &out));
    }
    ASSERT_TRUE(eventually([&] { return busy_started[0] && busy_started[1]; }));
    EXPECT_EQ(set.size(), 6u);
    set.abort_all();
    for (int i = 0; i < 6; ++i) {
        auto joined = join_async(set, threads[0]);
        VELMOR_AWAIT_READY(joined);
    }
    EXPECT_EQ(out.unwound, 6);
    EXPECT_EQ(out.returned, 0);
    EXPECT_EQ(set.size(), 0u);
}

TEST(TaskSet, AbortBeforeTheTaskHasStartedIsNeverLost) {
    IoThread io;
    Outcomes out;
    TaskSet set;
    // Spawned from the task's own thread, the start is queued privately until the running
    // handler returns; an abort from another thread meanwhile is queued ahead of it.
    io.run_here([&] {
        set.spawn(io.executor(), parked(&out));
        std::thread([&] { set.abort_all(); }).join();
    });
    auto joined = join_async(set, io);
    VELMOR_AWAIT_READY(joined);
    EXPECT_EQ(out.unwound, 1);

    // And from a foreign thread, right after the spawn.
    for (int i = 0; i < 100; ++i) {
        set.spawn(io.executor(), parked(&out));
        set.abort_all();
        auto next = join_async(set, io);
        VELMOR_AWAIT_READY(next);
    }
    EXPECT_EQ(out.unwound, 101);
}

TEST(TaskSet, DestroyingTheSetAbortsItsTasks) {
    IoThread io;
    Outcomes out;
    auto set = std::make_unique<TaskSet>();
    for (int i = 0; i < 3; ++i) {
        set->spawn(io.executor(), parked(&out));
    }
    auto pending_join = join_async(*set, io);
    set.reset();
    VELMOR_AWAIT_READY(pending_join);
    EXPECT_EQ(pending_join.get(), asio::error::operation_aborted);
    EXPECT_TRUE(eventually([&] { return out.unwound == 3; }));
}

}  // namespace
}  // namespace velmor::runtime
