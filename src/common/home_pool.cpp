#include "common/home_pool.hpp"

#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace velmor {

namespace {

constexpr std::size_t kUnpooled = static_cast<std::size_t>(-1);

struct Home;

// In front of every block. While the block is out, `home` names the thread's pool it goes
// back to (nullptr: straight to the C library); while it is free, `next` links it into a
// list of its home.
struct alignas(std::max_align_t) Header {
    union {
        Home* home;
        Header* next;
    };
    std::size_t size_class;  // kUnpooled for a block the pool does not keep

    void* payload() { return this + 1; }
    static Header* of(void* payload) { return static_cast<Header*>(payload) - 1; }
};
static_assert(sizeof(Header) % alignof(std::max_align_t) == 0);

constexpr std::size_t kSmallClasses = HomePool::kLargestSmallBlock / HomePool::kGranule;

// The class of a block of `size` bytes (1 to kLargestBlock), and the bytes its class holds.
constexpr std::size_t class_index(std::size_t size) {
    if (size <= HomePool::kLargestSmallBlock) {
        return (size - 1) / HomePool::kGranule;
    }
    // Large class n (from 1) holds n + 1 large granules and a granule.
    return kSmallClasses + (size - HomePool::kGranule - 1) / HomePool::kLargeGranule - 1;
}
constexpr std::size_t class_size(std::size_t index) {
    if (index < kSmallClasses) {
        return (index + 1) * HomePool::kGranule;
    }
    return (index - kSmallClasses + 2) * HomePool::kLargeGranule + HomePool::kGranule;
}
static_assert(class_index(HomePool::kLargestSmallBlock + 1) == kSmallClasses);
static_assert(class_size(kSmallClasses) >= HomePool::kLargestSmallBlock + 1);
static_assert(class_index(HomePool::kLargestBlock) == HomePool::kClassCount - 1);
static_assert(class_size(HomePool::kClassCount - 1) == HomePool::kLargestBlock);

// Gives a free (poisoned) block back to the C library.
void free_block(Header* block) {
    ASAN_UNPOISON_MEMORY_REGION(block->payload(), class_size(block->size_class));
    std::free(block);
}

// A return list that holds this marks a home whose thread ended: frees go to the C library.
Header* const kClosed = reinterpret_cast<Header*>(std::uintptr_t{1});

struct Home {
    // Pushed by other threads, taken whole by the owner. On a line of its own: other threads
    // write it on every free, the owner's lists below are written on every allocation.
    alignas(64) std::atomic<Header*> returned{nullptr};
    alignas(64) Header* free[HomePool::kClassCount] = {};
    std::size_t kept = 0;  // bytes in `free`

    void keep(Header* block) {
        const std::size_t bytes = class_size(block->size_class);
        if (kept + bytes > HomePool::kKeptBytes) {
            free_block(block);
            return;
        }
        block->next = free[block->size_class];
        free[block->size_class] = block;
        kept += bytes;
    }

    // Moves the blocks other threads gave back onto the own lists.
    void take_back() {
        Header* block = returned.exchange(nullptr, std::memory_order_acquire);
        while (block != nullptr) {
            Header* next = block->next;
            keep(block);
            block = next;
        }
    }

    void release_all() {
        for (std::size_t index = 0; index < HomePool::kClassCount; ++index) {
            while (Header* block = free[index]) {
                free[index] = block->next;
                free_block(block);
            }
        }
        kept = 0;
    }
};

// Homes of ended threads, adopted by new threads: a home must outlive its thread (another
// thread may still be about to push onto its return list), so homes are never freed.
std::mutex g_idle_lock;
std::vector<Home*>* g_idle_homes = nullptr;

Home* adopt_home() {
    {
        std::lock_guard lock(g_idle_lock);
        if (g_idle_homes != nullptr && !g_idle_homes->empty()) {
            Home* home = g_idle_homes->back();
            g_idle_homes->pop_back();
            home->returned.store(nullptr, std::memory_order_release);
            return home;
        }
    }
    return new Home;
}

void retire_home(Home* home) {
    // From here on, frees on other threads go to the C library; what they pushed before
    // is freed here.
    Header* block = home->returned.exchange(kClosed, std::memory_order_acquire);
    while (block != nullptr) {
        Header* next = block->next;
        free_block(block);
        block = next;
    }
    home->release_all();
    std::lock_guard lock(g_idle_lock);
    if (g_idle_homes == nullptr) {
        g_idle_homes = new std::vector<Home*>;
    }
    g_idle_homes->push_back(home);
}

// The calling thread's home; nullptr before its first use; kEnded once the thread's
// thread-local destructors ran, after which the thread keeps nothing. A thread-pointer-
// relative load (initial-exec) rather than a call to __tls_get_addr: every block passes
// here twice.
Home* const kEnded = reinterpret_cast<Home*>(std::uintptr_t{1});
[[gnu::tls_model("initial-exec")]] thread_local Home* t_home = nullptr;

struct HomeRetirer {
    Home* home = nullptr;
    ~HomeRetirer() {
        t_home = kEnded;
        if (home != nullptr) {
            retire_home(home);
        }
    }
};

[[gnu::noinline]] Home* start_home() {
    static thread_local HomeRetirer retirer;
    retirer.home = adopt_home();
    t_home = retirer.home;
    return retirer.home;
}

Home* this_home() {
    Home* home = t_home;
    if (home == nullptr) {
        return start_home();
    }
    return home == kEnded ? nullptr : home;
}

void* fresh_block(std::size_t bytes, Home* home, std::size_t size_class) {
    void* memory = std::malloc(sizeof(Header) + bytes);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    auto* header = static_cast<Header*>(memory);
    header->home = home;
    header->size_class = size_class;
    return header->payload();
}

}  // namespace

void* HomePool::allocate(std::size_t size) {
    if (size == 0) {
        size = 1;
    }
    if (size > kLargestBlock) {
        return fresh_block(size, nullptr, kUnpooled);
    }
    Home* home = this_home();
    if (home == nullptr) {
        return fresh_block(size, nullptr, kUnpooled);
    }
    const std::size_t index = class_index(size);
    Header* block = home->free[index];
    if (block == nullptr && home->returned.load(std::memory_order_relaxed) != nullptr) {
        home->take_back();
        block = home->free[index];
    }
    if (block == nullptr) {
        return fresh_block(class_size(index), home, index);
    }
    home->free[index] = block->next;
    home->kept -= class_size(index);
    block->home = home;
    ASAN_UNPOISON_MEMORY_REGION(block->payload(), class_size(index));
    return block->payload();
}

void HomePool::deallocate(void* payload) noexcept {
    if (payload == nullptr) {
        return;
    }
    Header* block = Header::of(payload);
    Home* home = block->home;
    if (home == nullptr) {
        std::free(block);
        return;
    }
    ASAN_POISON_MEMORY_REGION(payload, class_size(block->size_class));
    if (home == t_home) {
        home->keep(block);
        return;
    }
    // Another thread's block: onto its home's return list, unless that thread ended.
    Header* head = home->returned.load(std::memory_order_relaxed);
    do {
        if (head == kClosed) {
            free_block(block);
            return;
        }
        block->next = head;
    } while (!home->returned.compare_exchange_weak(head, block, std::memory_order_release,
                                                   std::memory_order_relaxed));
}

void HomePool::trim_this_thread() noexcept {
    Home* home = t_home;
    if (home == nullptr || home == kEnded) {
        return;  // nothing kept: the thread never used the pool, or it is ending
    }
    home->take_back();
    home->release_all();
}

std::size_t HomePool::kept_on_this_thread() {
    Home* home = this_home();
    if (home == nullptr) {
        return 0;
    }
    home->take_back();
    return home->kept;
}

}  // namespace velmor
