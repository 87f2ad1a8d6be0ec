#pragma once
// The loop inbox: how network threads hand work to the asyncio event-loop thread without
// ever taking the interpreter lock themselves.
//
// One inbox per event loop: a multi-producer queue of tasks plus an eventfd registered once
// with `loop.add_reader`. A producer writes the eventfd only when the queue goes from empty
// to non-empty; the reader callback, which runs on the loop thread with the interpreter lock
// held, drains the eventfd first and then the whole batch (in that order: draining after
// the swap could swallow the wake-up of a task pushed in between).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/home_pool.hpp"

namespace velmor::py {

class LoopInbox : public std::enable_shared_from_this<LoopInbox> {
  public:
    // Runs on the loop thread with the interpreter lock held. A task must leave no Python
    // exception set (a stray one is reported as unraisable and cleared).
    using Task = std::move_only_function<void()>;

    // The inbox of `loop` (borrowed), created and registered on first use. Requires the
    // interpreter lock; on failure a Python exception is set and nullptr returned.
    static std::shared_ptr<LoopInbox> for_loop(PyObject* loop);

    // Queues `task` for the loop thread. Any thread; never blocks on the interpreter.
    void post(Task task);

    // `fn` as a task. A task keeps a small closure in place; a larger one is allocated, and
    // most tasks are posted by network threads and dropped on the loop thread, so its block
    // comes from the posting thread's HomePool and goes back there.
    template <class F>
    static Task make_task(F&& fn) {
        using Fn = std::decay_t<F>;
        if constexpr (std::is_same_v<Fn, Task> ||
                      (sizeof(Fn) <= kInPlaceBytes && alignof(Fn) <= alignof(void*) &&
                       std::is_nothrow_move_constructible_v<Fn>)) {
            return Task(std::forward<F>(fn));
        } else {
            return Task(HomeBoxed<Fn>(std::forward<F>(fn)));
        }
    }

    // Loop thread only: runs `fn` once the loop has run the callbacks that are ready now.
    // Used for waking network threads: a wake-up costs a system call on the sleeping
    // thread's reactor, and wake-ups queued in one loop iteration go out back to back, so
    // each network thread is interrupted once per iteration rather than once per event.
    void defer_to_end_of_iteration(Task fn);

    // Wakes some live inbox (used to get deferred reference releases drained promptly).
    static void wake_any();

    LoopInbox(const LoopInbox&) = delete;
    LoopInbox& operator=(const LoopInbox&) = delete;
    ~LoopInbox();

    // Statistics for benchmarks: tasks run and wake-ups (callbacks that found work).
    std::uint64_t tasks_run() const { return tasks_run_.load(std::memory_order_relaxed); }
    std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

  private:
    // What a task keeps in place (the C++ library's choice: room for a bound member
    // function, three pointers' worth): a larger closure is allocated.
    static constexpr std::size_t kInPlaceBytes = 3 * sizeof(void*);

    // A closure in a HomePool block, owned by a pointer that a task keeps in place.
    template <class Fn>
    class HomeBoxed {
      public:
        explicit HomeBoxed(Fn fn) : fn_(box(std::move(fn))) {}
        HomeBoxed(HomeBoxed&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
        HomeBoxed& operator=(HomeBoxed&&) = delete;
        ~HomeBoxed() {
            if (fn_ != nullptr) {
                fn_->~Fn();
                HomePool::deallocate(fn_);
            }
        }
        void operator()() { (*fn_)(); }

      private:
        static Fn* box(Fn fn) {
            void* block = HomePool::allocate(sizeof(Fn));
            try {
                return new (block) Fn(std::move(fn));
            } catch (...) {
                HomePool::deallocate(block);
                throw;
            }
        }

        Fn* fn_;
    };

    explicit LoopInbox(int eventfd) : eventfd_(eventfd) {}
    static PyObject* drain_callback(PyObject* capsule, PyObject* unused);
    void drain();
    void signal();

    int eventfd_;
    std::mutex lock_;
    std::vector<Task> queue_;
    std::vector<Task> spare_;  // the previous batch's storage, reused by the next swap
    static PyObject* flush_callback(PyObject* capsule, PyObject* unused);
    void flush_deferred();

    PyObject* loop_ = nullptr;     // borrowed: the registry entry keeps the loop's lifetime
    PyObject* flusher_ = nullptr;  // owned callable running flush_deferred
    std::vector<Task> deferred_;   // loop thread only
    std::vector<Task> deferred_spare_;
    std::atomic<std::uint64_t> tasks_run_{0};
    std::atomic<std::uint64_t> wakeups_{0};
};

}  // namespace velmor::py
