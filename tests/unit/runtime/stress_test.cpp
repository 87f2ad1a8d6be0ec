// Several threads hammering one primitive: every item delivered exactly once and in order per
// producer, no wake-up lost, mutual exclusion kept. Run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "io_thread.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/async_util.hpp"
#include "runtime/notifier.hpp"

namespace velmor::runtime {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using test::IoThread;

constexpr int kProducers = 4;
constexpr std::uint64_t kItemsEach = 5000;

std::uint64_t encode(std::uint64_t producer, std::uint64_t seq) {
    return producer << 32 | seq;
}

asio::awaitable<void> produce(Sender<std::uint64_t> tx, std::uint64_t producer) {
    for (std::uint64_t seq = 0; seq < kItemsEach; ++seq) {
        EXPECT_TRUE(co_await send_if_open(tx, encode(producer, seq)));
    }
}

// Receives until the channel ends; true when every producer's items came exactly once, in
// order.
asio::awaitable<bool> consume(Receiver<std::uint64_t> rx) {
    std::array<std::uint64_t, kProducers> next{};
    while (auto item = co_await rx.async_receive(asio::use_awaitable)) {
        std::uint64_t producer = *item >> 32;
        std::uint64_t seq = *item & 0xffffffffu;
        if (producer >= kProducers || seq != next[producer]) {
            co_return false;
        }
        ++next[producer];
    }
    for (auto n : next) {
        if (n != kItemsEach) {
            co_return false;
        }
    }
    co_return true;
}

TEST(Stress, ManyProducersOneConsumerDeliverEveryItemOnceInOrder) {
    std::array<IoThread, 3> threads;
    auto [tx, rx] = make_channel<std::uint64_t>(8);
    auto consumed = asio::co_spawn(threads[0].ctx, consume(std::move(rx)), asio::use_future);
    // Two producers are tasks on network threads, two are plain threads that only try
    // (like the Python loop thread) and spin while the channel is full.
    std::vector<std::future<void>> tasks;
    for (std::uint64_t p = 0; p < 2; ++p) {
        tasks.push_back(asio::co_spawn(threads[1 + p].ctx, produce(tx, p), asio::use_future));
    }
    std::vector<std::thread> plain;
    for (std::uint64_t p = 2; p < kProducers; ++p) {
        plain.emplace_back([p, sender = tx]() mutable {
            for (std::uint64_t seq = 0; seq < kItemsEach;) {
                std::uint64_t item = encode(p, seq);
                switch (sender.try_send(item)) {
                    case TrySendResult::Sent:
                        ++seq;
                        break;
                    case TrySendResult::Full:
                        std::this_thread::yield();
                        break;
                    case TrySendResult::Closed:
                        ADD_FAILURE() << "closed early";
                        return;
                }
            }
        });
    }
    {
        auto original = std::move(tx);
    }
    for (auto& t : tasks) {
        VELMOR_AWAIT_READY(t);
    }
    for (auto& t : plain) {
        t.join();
    }
    VELMOR_AWAIT_READY(consumed);
    EXPECT_TRUE(consumed.get());
}

constexpr int kNotifiers = 3;
constexpr int kNotifiesEach = 20000;

// Counts the work announced in `pending` until `total` is reached, sleeping on `n` between
// batches; every few rounds it races the wait with a short timer to mix cancellations into
// the wake-ups. A lost wake-up leaves it asleep for good.
asio::awaitable<void> drain(Notifier* n, std::atomic<int>* pending, int total) {
    int seen = 0;
    for (int round = 0;; ++round) {
        seen += pending->exchange(0);
        if (seen >= total) {
            break;
        }
        if (round % 4 == 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 50us);
            co_await (n->async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        } else {
            co_await n->async_wait(asio::use_awaitable);
        }
    }
    EXPECT_EQ(seen, total);
}

TEST(Stress, NotifierNeverLosesAWakeUp) {
    IoThread io;
    Notifier n;
    std::atomic<int> pending{0};
    auto drained =
        asio::co_spawn(io.ctx, drain(&n, &pending, kNotifiers * kNotifiesEach), asio::use_future);
    std::vector<std::thread> notifiers;
    for (int t = 0; t < kNotifiers; ++t) {
        notifiers.emplace_back([&] {
            for (int i = 0; i < kNotifiesEach; ++i) {
                ++pending;
                n.notify();
                if (i % 16 == 0) {
                    std::this_thread::yield();  // let the drainer fall asleep now and then
                }
            }
        });
    }
    for (auto& t : notifiers) {
        t.join();
    }
    VELMOR_AWAIT_READY(drained);
}

asio::awaitable<void> increment_locked(AsyncMutex* m, int* counter, int times) {
    for (int i = 0; i < times; ++i) {
        AsyncMutexGuard guard = co_await m->async_lock(asio::use_awaitable);
        int before = *counter;
        // Yield while holding the lock so that other tasks queue up behind it.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        *counter = before + 1;
    }
}

TEST(Stress, AsyncMutexKeepsTasksOnSeveralThreadsExclusive) {
    std::array<IoThread, 3> threads;
    AsyncMutex m;
    int counter = 0;  // guarded by m only
    std::vector<std::future<void>> tasks;
    for (auto& io : threads) {
        for (int i = 0; i < 2; ++i) {
            tasks.push_back(
                asio::co_spawn(io.ctx, increment_locked(&m, &counter, 1000), asio::use_future));
        }
    }
    for (auto& t : tasks) {
        VELMOR_AWAIT_READY(t);
    }
    auto guard = m.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(counter, 6000);
}

}  // namespace
}  // namespace velmor::runtime
