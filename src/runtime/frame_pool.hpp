#pragma once
// Coroutine frames recycled per thread, for the coroutines every request runs through.
//
// Asio recycles an awaitable's frame only up to 1,020 bytes and keeps a handful of blocks
// per thread, shared with handlers; the frames of a request's larger coroutines (a head
// read, the request run, the response writes) are bigger, so each of them was a malloc and
// a free on every request. A coroutine opts in through its first parameter: when that is
// (a reference to) a type deriving from `RecycledFrames` (for a member coroutine, its own
// class), its frame comes from the running thread's `FramePool` and goes back to the pool
// of the thread that destroys it. The promise is Asio's own with only the allocation
// replaced, so such a coroutine awaits and is awaited like any other.
//
// Under AddressSanitizer a kept frame is poisoned until it is handed out again, so a use
// of a frame after its coroutine ended is still reported.

#include <asio/awaitable.hpp>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace velmor::runtime {

// Free lists of frames by size class, one set per thread. The frames of a connection live
// on its thread, so a frame almost always returns to the list it came from; one freed on
// another thread just joins that thread's lists. A thread keeps at most kKeptBytes of free
// frames: enough for the frames of a few hundred requests in flight at once (about 16 KiB
// each), which end in bursts and would otherwise be freed only to be allocated again by
// the next burst.
class FramePool {
  public:
    // Size classes step by kGranule up to kLargestFrame; a larger frame is not pooled.
    // Both are our choice: the largest per-request frame is under 4 KiB.
    static constexpr std::size_t kGranule = 256;
    static constexpr std::size_t kLargestFrame = 8192;
    static constexpr std::size_t kClassCount = kLargestFrame / kGranule;
    static constexpr std::size_t kKeptBytes = std::size_t{4} << 20;

    // A block of at least `size` bytes, aligned for any frame.
    static void* allocate(std::size_t size);
    // Takes back a block from allocate() with the same `size`, on any thread.
    static void deallocate(void* block, std::size_t size) noexcept;
    // Bytes of free frames the calling thread's pool keeps (for tests).
    static std::size_t kept_on_this_thread();
    // Gives every free frame the calling thread keeps back to the heap: after a peak of
    // connections, what the pool kept for the next burst is better returned to the system.
    static void trim_this_thread() noexcept;

  private:
    struct FreeFrame {
        FreeFrame* next;
    };
    // Trivially destructible, so the lists stay usable for frames freed late in the
    // thread's end, after the drainer below ran.
    struct Lists {
        FreeFrame* head[kClassCount];
        std::size_t kept;  // bytes in the lists
        bool ended;        // the thread is ending: nothing more is kept
    };
    // Returns what the thread's lists keep to the heap when the thread ends.
    struct Drainer {
        ~Drainer();
    };
    static void release(Lists& lists) noexcept;
    static Lists& thread_lists();
    static Lists& lists();
    static Lists& start();
};

// The tag: a coroutine whose first parameter's type derives from it gets a pooled frame.
struct RecycledFrames {
    using recycled_frames_tag = RecycledFrames;
};

// Asked through a member rather than std::is_base_of, which a coroutine lambda (whose
// closure type is still incomplete inside its own body) would make ill-formed.
template <class First>
concept RecyclesFrames = requires {
    requires std::same_as<typename std::remove_cvref_t<First>::recycled_frames_tag, RecycledFrames>;
};

// Asio's promise with the frame taken from the thread's pool. The promise adds no state,
// so Asio's own promise sits at the same place in the frame; where Asio wants a handle typed
// with its promise (an awaited awaitable), the handle is retyped to it.
template <class T, class Executor>
class PooledAwaitableFrame : public asio::detail::awaitable_frame<T, Executor> {
    using Base = asio::detail::awaitable_frame<T, Executor>;

  public:
    asio::awaitable<T, Executor> get_return_object() {
        auto awaitable = Base::get_return_object();
        // The handle Asio resumes and destroys must name this promise type.
        this->coro_ = std::coroutine_handle<PooledAwaitableFrame>::from_promise(*this);
        return awaitable;
    }

    // Awaiting another awaitable: Asio's own check (a cancelled coroutine throws here),
    // then its suspension with the handle it expects.
    template <class U>
    struct AwaitedAwaitable {
        asio::awaitable<U, Executor> inner;

        bool await_ready() const noexcept { return inner.await_ready(); }
        void await_suspend(std::coroutine_handle<PooledAwaitableFrame> caller) {
            inner.await_suspend(std::coroutine_handle<Base>::from_address(caller.address()));
        }
        U await_resume() { return inner.await_resume(); }
    };

    using Base::await_transform;
    template <class U>
    AwaitedAwaitable<U> await_transform(asio::awaitable<U, Executor> awaited) const {
        return AwaitedAwaitable<U>{Base::await_transform(std::move(awaited))};
    }

    static void* operator new(std::size_t size) { return FramePool::allocate(size); }
    static void operator delete(void* frame, std::size_t size) noexcept {
        FramePool::deallocate(frame, size);
    }
};

}  // namespace velmor::runtime

template <class T, class Executor, class First, class... Args>
    requires velmor::runtime::RecyclesFrames<First>
struct std::coroutine_traits<asio::awaitable<T, Executor>, First, Args...> {
    using promise_type = velmor::runtime::PooledAwaitableFrame<T, Executor>;
    static_assert(sizeof(promise_type) == sizeof(asio::detail::awaitable_frame<T, Executor>) &&
                      alignof(promise_type) == alignof(asio::detail::awaitable_frame<T, Executor>),
                  "the pooled promise must lie in the frame exactly where Asio's would");
};
