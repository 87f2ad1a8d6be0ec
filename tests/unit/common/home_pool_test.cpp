#include "common/home_pool.hpp"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace velmor {
namespace {

// Whether AddressSanitizer reports an access at `p` (always false without it).
bool poisoned([[maybe_unused]] void* p) {
#if defined(__SANITIZE_ADDRESS__)
    return __asan_address_is_poisoned(p) != 0;
#else
    return false;
#endif
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

// Runs `fn` on a thread of its own and waits for it (the thread has ended on return).
template <class Fn>
void on_other_thread(Fn fn) {
    std::thread(std::move(fn)).join();
}

TEST(HomePool, ABlockFreedOnAnotherThreadServesItsHomeAgain) {
    constexpr std::size_t kSize = 300;
    const std::size_t kept_before = HomePool::kept_on_this_thread();
    void* block = HomePool::allocate(kSize);
    std::memset(block, 0xab, kSize);
    on_other_thread([&] {
        const std::size_t there_before = HomePool::kept_on_this_thread();
        HomePool::deallocate(block);
        // Not kept by the thread that freed it.
        EXPECT_EQ(HomePool::kept_on_this_thread(), there_before);
    });
    if (kAsan) {
        EXPECT_TRUE(poisoned(block));
    }
    EXPECT_GT(HomePool::kept_on_this_thread(), kept_before);
    void* again = HomePool::allocate(kSize);
    EXPECT_EQ(again, block);
    EXPECT_FALSE(poisoned(again));
    HomePool::deallocate(again);
    if (kAsan) {
        EXPECT_TRUE(poisoned(again));
    }
}

TEST(HomePool, LargeBlocksServeTheirHomeAgainToo) {
    on_other_thread([] {
        // The edges of the large classes, and a buffer of whole pages with its header; each
        // block is filled whole, so a class too small for its size would be overrun.
        for (std::size_t size :
             {HomePool::kLargestSmallBlock + 1, HomePool::kLargestSmallBlock + 64,
              HomePool::kLargestSmallBlock + 65, std::size_t{65536 + 16},
              HomePool::kLargestBlock}) {
            void* block = HomePool::allocate(size);
            std::memset(block, 0xcd, size);
            on_other_thread([&] { HomePool::deallocate(block); });
            void* again = HomePool::allocate(size);
            EXPECT_EQ(again, block) << size;
            std::memset(again, 0xef, size);
            HomePool::deallocate(again);
        }
        // Past the largest class a block goes back to the C library.
        const std::size_t kept = HomePool::kept_on_this_thread();
        void* unpooled = HomePool::allocate(HomePool::kLargestBlock + 1);
        HomePool::deallocate(unpooled);
        EXPECT_EQ(HomePool::kept_on_this_thread(), kept);
    });
}

TEST(HomePool, TrimGivesBackWhatTheThreadKeepsAndItsReturnList) {
    on_other_thread([] {
        // Some freed here, some freed on a third thread (on the return list until taken).
        std::vector<void*> here;
        std::vector<void*> elsewhere;
        for (int i = 0; i < 64; ++i) {
            here.push_back(HomePool::allocate(200));
            elsewhere.push_back(HomePool::allocate(1000));
        }
        for (void* block : here) {
            HomePool::deallocate(block);
        }
        on_other_thread([&] {
            for (void* block : elsewhere) {
                HomePool::deallocate(block);
            }
        });
        HomePool::trim_this_thread();
        EXPECT_EQ(HomePool::kept_on_this_thread(), 0u);
        // The pool works on after a trim.
        void* block = HomePool::allocate(200);
        HomePool::deallocate(block);
        EXPECT_GT(HomePool::kept_on_this_thread(), 0u);
    });
}

TEST(HomePool, EachThreadKeepsAtMostItsBound) {
    // Blocks of every size, over three times the bound in all, made here and freed half here,
    // half on another thread.
    std::vector<void*> blocks;
    std::size_t total = 0;
    for (std::size_t size = 1; total < 3 * HomePool::kKeptBytes; size = size % 9000 + 97) {
        blocks.push_back(HomePool::allocate(size));
        std::memset(blocks.back(), 1, size);
        total += size;
    }
    std::vector<void*> there(blocks.begin() + static_cast<std::ptrdiff_t>(blocks.size() / 2),
                             blocks.end());
    blocks.resize(blocks.size() / 2);
    on_other_thread([&] {
        for (void* block : there) {
            HomePool::deallocate(block);
        }
        EXPECT_EQ(HomePool::kept_on_this_thread(), 0u);
    });
    for (void* block : blocks) {
        HomePool::deallocate(block);
    }
    const std::size_t kept = HomePool::kept_on_this_thread();
    EXPECT_LE(kept, HomePool::kKeptBytes);
    EXPECT_GT(kept, HomePool::kKeptBytes - HomePool::kLargestBlock);
}

TEST(HomePool, BlocksOutliveTheThreadThatMadeThem) {
    // Made on a thread that ends before they are freed (its home is closed by then), and a
    // later thread takes over a home that blocks of the ended thread may still name.
    std::vector<void*> orphans;
    on_other_thread([&] {
        for (std::size_t size : {16, 4096, 20000}) {
            orphans.push_back(HomePool::allocate(size));
        }
    });
    for (void* block : orphans) {
        HomePool::deallocate(block);
    }
    on_other_thread([] {
        void* block = HomePool::allocate(64);
        HomePool::deallocate(block);
        EXPECT_EQ(HomePool::kept_on_this_thread(), HomePool::kGranule);
    });
}

TEST(HomePool, ConcurrentReturnsLoseNoBlock) {
    // Four threads free the home's blocks while the home keeps allocating: every block comes
    // back once (the C library would report a double free, the sanitizers a race). The home
    // waits for freed slots rather than counting rounds, so a slow scheduler cannot turn the
    // run into one where no block ever crossed threads.
    constexpr std::uint64_t kBlocks = 5000;
    constexpr int kFreers = 4;
    std::vector<std::atomic<void*>> slots(kFreers * 8);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> freed_elsewhere{0};
    std::vector<std::thread> freers;
    for (int f = 0; f < kFreers; ++f) {
        freers.emplace_back([&, f] {
            while (!done.load(std::memory_order_acquire)) {
                for (int s = f * 8; s < f * 8 + 8; ++s) {
                    if (void* block = slots[s].exchange(nullptr, std::memory_order_acq_rel)) {
                        HomePool::deallocate(block);
                        freed_elsewhere.fetch_add(1, std::memory_order_relaxed);
                    }
                }
            }
        });
    }
    std::uint64_t handed = 0;
    while (handed < kBlocks) {
        bool placed = false;
        for (auto& slot : slots) {
            if (handed < kBlocks && slot.load(std::memory_order_acquire) == nullptr) {
                auto* block = static_cast<std::uint64_t*>(HomePool::allocate(200));
                *block = ++handed;
                slot.store(block, std::memory_order_release);
                placed = true;
            }
        }
        if (!placed) {
            std::this_thread::yield();
        }
    }
    done.store(true, std::memory_order_release);
    for (auto& t : freers) {
        t.join();
    }
    std::uint64_t freed_here = 0;
    for (auto& slot : slots) {
        if (void* block = slot.exchange(nullptr)) {
            HomePool::deallocate(block);
            ++freed_here;
        }
    }
    EXPECT_EQ(freed_elsewhere.load() + freed_here, kBlocks);
    EXPECT_GE(freed_elsewhere.load(), kBlocks - slots.size());
    // Whatever came back is on this thread's lists, and no more than was ever handed out.
    EXPECT_LE(HomePool::kept_on_this_thread(), HomePool::kKeptBytes);
}

TEST(HomePool, AllocatorBacksAContainerFreedElsewhere) {
    std::vector<std::uint64_t, HomeAllocator<std::uint64_t>> values;
    for (std::uint64_t i = 0; i < 5000; ++i) {  // grows through pooled and larger blocks
        values.push_back(i);
    }
    on_other_thread([moved = std::move(values)]() mutable {
        EXPECT_EQ(moved[4999], 4999u);
        moved = {};
    });
}

}  // namespace
}  // namespace velmor
