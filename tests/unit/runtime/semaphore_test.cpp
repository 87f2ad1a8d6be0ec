/*
 * Checks a counting semaphore whose permits are move-only style handles that give their count back
 * when destroyed or overwritten. Contention is tested with threads that start together at a
 * barrier, and ownership is traced through available() after each move or reset.
 */
#include "runtime/semaphore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace velmor::runtime {
namespace {

constexpr int kThreads = 8;

TEST(Semaphore, ConcurrentTakesNeverGrantMoreThanThePermits) {
    auto sem = Semaphore::create(3);

    // Everyone grabs without giving back: exactly the three permits are granted.
    std::vector<std::vector<SemaphorePermit>> held(kThreads);
    // The barrier releases the threads together to raise contention. It resets itself after eight
    // arrivals, so the second phase uses it again.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 100; ++i) {
                if (auto p = try_acquire(sem)) {
                    // Each thread appends to its own vector, so no lock is needed, and the stored
                    // permits stay taken until the vectors are cleared.
                    held[t].push_back(std::move(*p));
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::size_t granted = 0;
    for (auto& h : held) {
        granted += h.size();
    }
    EXPECT_EQ(granted, 3u);
    EXPECT_EQ(sem->available(), 0u);
    held.clear();
    EXPECT_EQ(sem->available(), 3u);

    // Taking and giving back concurrently: never more than three holders at once.
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    std::atomic<int> grants{0};
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < 5000; ++i) {
                if (auto p = try_acquire(sem)) {
                    int now = ++holders;
                    int seen = most.load();
                    // Raises the recorded maximum. A failed exchange reloads seen, so the loop
                    // ends once this thread has stored its value or another has stored one at
                    // least as high.
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    ++grants;
                    // Must come before p is destroyed at the end of the block. Otherwise another
                    // thread could take the returned permit while this one was still counted, and
                    // the maximum could read 4 with 3 permits.
                    --holders;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_LE(most.load(), 3);
    EXPECT_GT(grants.load(), 0);
    EXPECT_EQ(sem->available(), 3u);
}

TEST(Semaphore, APermitReturnsExactlyOnce) {
    auto sem = Semaphore::create(2);
    auto a = try_acquire(sem);
    auto b = try_acquire(sem);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(try_acquire(sem).has_value());

    SemaphorePermit moved = std::move(*a);
    a.reset();  // the moved-from permit holds nothing
    EXPECT_EQ(sem->available(), 0u);
    // Both permits are out, so the count is 0. Overwriting moved releases its old permit and gives
    // 1; resetting the emptied b adds nothing; the last scope brings it to 2.
    moved = std::move(*b);  // the overwritten permit goes back
    EXPECT_EQ(sem->available(), 1u);
    b.reset();
    EXPECT_EQ(sem->available(), 1u);
    {
        SemaphorePermit last = std::move(moved);
    }
    EXPECT_EQ(sem->available(), 2u);
}

TEST(Semaphore, HoldsUpToTheLargestPermitCount) {
    auto sem = Semaphore::create(Semaphore::kMaxPermits);
    EXPECT_EQ(Semaphore::kMaxPermits, (std::uint64_t{1} << 61) - 1);
    {
        auto p = try_acquire(sem);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(sem->available(), Semaphore::kMaxPermits - 1);
    }
    EXPECT_EQ(sem->available(), Semaphore::kMaxPermits);
    // A semaphore created with no permits is valid and simply refuses.
    EXPECT_FALSE(try_acquire(Semaphore::create(0)).has_value());
}

}  // namespace
}  // namespace velmor::runtime
