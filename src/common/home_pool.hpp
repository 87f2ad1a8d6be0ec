#pragma once
// Memory that goes back to the thread that allocated it.
//
// Much of a request's memory is made on one thread and freed on another: the loop thread
// builds a response's header list and body bytes, and the connection's network thread frees
// them once they are written. The C library's allocator caches freed memory per thread, so
// such a one-way flow never reuses anything: the allocating thread finds its cache empty for
// that size every time, and the freeing thread soon overflows its own and has to take the
// allocating thread's arena lock, contending with that thread's own allocations.
//
// A block from this pool remembers the thread that allocated it (its home). Freed on that
// thread, it goes on the thread's own free list; freed on another, it is pushed onto the
// home's return list with one atomic step, and the home takes the whole return list back
// the next time its own list of that size is empty. Each thread keeps at most kKeptBytes of
// free blocks; beyond that, blocks go back to the C library on their home thread. A thread
// that ends gives its free blocks back, and blocks freed after that go straight to the C
// library.
//
// Under AddressSanitizer a kept block is poisoned until it is handed out again, so a use
// after free is still reported.

#include <cstddef>
#include <new>

namespace velmor {

class HomePool {
  public:
    // Size classes step by kGranule up to kLargestSmallBlock, then by kLargeGranule up to
    // kLargestBlock, each of those a granule over a whole number of large granules so that a
    // buffer of whole pages fits its class with the headers in front of it; a larger block
    // is not kept, but comes from the C library with the same header. All our choice: what
    // crosses threads on every request or message is a body of a few KiB copied from the
    // application, an 8 KiB read, or a WebSocket frame of up to 1 MiB read into a buffer of
    // its own. Freed to the C library on the loop thread, such a frame's buffer often let
    // the network thread's heap shrink, its pages going back to the system only for that
    // thread to fault them in again for the next frame.
    static constexpr std::size_t kGranule = 64;
    static constexpr std::size_t kLargestSmallBlock = 8192;
    static constexpr std::size_t kLargeGranule = 4096;
    static constexpr std::size_t kLargestBlock = (std::size_t{1} << 20) + kGranule;
    static constexpr std::size_t kClassCount =
        kLargestSmallBlock / kGranule + (kLargestBlock - kGranule) / kLargeGranule - 1;
    static constexpr std::size_t kKeptBytes = std::size_t{2} << 20;

    // At least `size` bytes aligned for any object; throws std::bad_alloc.
    static void* allocate(std::size_t size);
    // Takes back a block from allocate(), on any thread.
    static void deallocate(void* block) noexcept;
    // Bytes of free blocks the calling thread keeps, after taking back its return list
    // (for tests).
    static std::size_t kept_on_this_thread();
    // Gives every free block the calling thread keeps (its return list included) back to
    // the C library: after a peak of connections, what the pool kept for the next burst is
    // better returned to the system.
    static void trim_this_thread() noexcept;
};

// A standard allocator over HomePool, for containers filled on one thread and destroyed on
// another.
template <class T>
struct HomeAllocator {
    using value_type = T;

    HomeAllocator() = default;
    template <class U>
    HomeAllocator(const HomeAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t),
                      "a pool block is aligned for max_align_t only");
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(HomePool::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { HomePool::deallocate(p); }

    template <class U>
    friend bool operator==(const HomeAllocator&, const HomeAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace velmor
