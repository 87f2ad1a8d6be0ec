#include "runtime/frame_pool.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <stdexcept>
#include <vector>

#include "io_thread.hpp"

namespace velmor::runtime {
namespace {

using test::IoThread;

struct Pooled : RecycledFrames {
    int base = 0;

    // A member coroutine with a large local: its frame is over Asio's own recycling size.
    asio::awaitable<int> add_after_wait(int n) {
        std::array<int, 512> scratch{};
        scratch[n % scratch.size()] = n;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        co_return base + scratch[n % scratch.size()];
    }

    // Holds a frame of the same size until `gate` is cancelled.
    asio::awaitable<int> hold(asio::steady_timer& gate) {
        std::array<int, 512> scratch{};
        co_await gate.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return scratch[0];
    }

    asio::awaitable<int> fail() {
        co_await asio::this_coro::executor;
        throw std::runtime_error("failed in a pooled frame");
    }
};

// A free coroutine picks the pool through its first parameter and awaits pooled ones.
asio::awaitable<int> sum_twice(Pooled& pooled, int n) {
    int first = co_await pooled.add_after_wait(n);
    int second = co_await pooled.add_after_wait(n + 1);
    co_return first + second;
}

asio::awaitable<int> plain(int n) {
    co_return n;
}

static_assert(
    std::is_same_v<std::coroutine_traits<asio::awaitable<int>, Pooled&, int>::promise_type,
                   PooledAwaitableFrame<int, asio::any_io_executor>>);
static_assert(
    std::is_same_v<std::coroutine_traits<asio::awaitable<void>, const Pooled&>::promise_type,
                   PooledAwaitableFrame<void, asio::any_io_executor>>);
static_assert(std::is_same_v<std::coroutine_traits<asio::awaitable<int>, int>::promise_type,
                             asio::detail::awaitable_frame<int, asio::any_io_executor>>);

TEST(FramePool, PooledCoroutinesReturnResultsAndExceptionsAcrossSuspensions) {
    IoThread io;
    Pooled pooled;
    pooled.base = 100;
    auto sum = asio::co_spawn(io.ctx, sum_twice(pooled, 3), asio::use_future);
    auto failed = asio::co_spawn(io.ctx, pooled.fail(), asio::use_future);
    auto unpooled = asio::co_spawn(io.ctx, plain(7), asio::use_future);
    VELMOR_AWAIT_READY(sum);
    VELMOR_AWAIT_READY(failed);
    VELMOR_AWAIT_READY(unpooled);
    EXPECT_EQ(sum.get(), 207);
    EXPECT_THROW(failed.get(), std::runtime_error);
    EXPECT_EQ(unpooled.get(), 7);
}

TEST(FramePool, FramesNeverStartedOrFreedOnAnotherThreadAreReleased) {
    IoThread io;
    Pooled pooled;
    // Made here, destroyed unstarted on the io thread: the frame joins the io thread's pool.
    auto made_here = pooled.add_after_wait(1);
    std::size_t there_before = 0;
    std::size_t there_after = 0;
    io.run_here([&] {
        there_before = FramePool::kept_on_this_thread();
        {
            auto gone = std::move(made_here);
        }
        there_after = FramePool::kept_on_this_thread();
    });
    EXPECT_GT(there_after, there_before);

    // And the other way round: made there, destroyed here, it joins this thread's pool.
    std::optional<asio::awaitable<int>> made_there;
    io.run_here([&] { made_there = pooled.add_after_wait(2); });
    const std::size_t here_before = FramePool::kept_on_this_thread();
    made_there.reset();
    EXPECT_GT(FramePool::kept_on_this_thread(), here_before);
}

TEST(FramePool, AFreedFrameServesTheNextOneAndThePoolStaysBounded) {
    IoThread io;
    Pooled pooled;
    // The frames are made on the io thread (co_spawn calls the function there) and end
    // there, as a connection's do.
    auto start = [&](int n) {
        return asio::co_spawn(
            io.ctx, [&pooled, n] { return pooled.add_after_wait(n); }, asio::use_future);
    };
    auto run_one = [&] {
        auto done = start(1);
        EXPECT_EQ(done.wait_for(test::kTimeout), std::future_status::ready);
        done.get();
    };
    std::size_t after_first = 0;
    run_one();
    io.run_here([&] { after_first = FramePool::kept_on_this_thread(); });
    EXPECT_GT(after_first, 0u);
    for (int i = 0; i < 10; ++i) {
        run_one();
    }
    std::size_t after_more = 0;
    io.run_here([&] { after_more = FramePool::kept_on_this_thread(); });
    EXPECT_EQ(after_more, after_first);

    // Many frames alive at once (the starts are queued before the gate opens): when they
    // end, the pool fills up to its bound and no further.
    constexpr int kMany = 3 * FramePool::kKeptBytes / (sizeof(int) * 512);
    asio::steady_timer gate(io.ctx, asio::steady_timer::time_point::max());
    std::vector<std::future<int>> running;
    for (int i = 0; i < kMany; ++i) {
        running.push_back(asio::co_spawn(
            io.ctx, [&pooled, &gate] { return pooled.hold(gate); }, asio::use_future));
    }
    io.run_here([&] { gate.cancel(); });
    for (auto& done : running) {
        VELMOR_AWAIT_READY(done);
    }
    std::size_t after_many = 0;
    io.run_here([&] { after_many = FramePool::kept_on_this_thread(); });
    EXPECT_LE(after_many, FramePool::kKeptBytes);
    EXPECT_GT(after_many, FramePool::kKeptBytes - FramePool::kLargestFrame);

    // A trim empties the pool; the next request's frames are pooled again.
    std::size_t after_trim = 0;
    io.run_here([&] {
        FramePool::trim_this_thread();
        after_trim = FramePool::kept_on_this_thread();
    });
    EXPECT_EQ(after_trim, 0u);
    run_one();
    std::size_t after_next = 0;
    io.run_here([&] { after_next = FramePool::kept_on_this_thread(); });
    EXPECT_EQ(after_next, after_first);
}

}  // namespace
}  // namespace velmor::runtime
