#pragma once
// The process-wide network runtime: `runtime_threads` threads, each running its own
// io_context, plus a small blocking pool for file-system work. A connection is given one
// io_context for its whole life (round-robin), so its protocol state needs no locks.
// Built on first use and never destroyed.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace velmor::runtime {

class Runtime {
  public:
    explicit Runtime(std::size_t threads);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    std::size_t size() const { return contexts_.size(); }
    asio::io_context& context(std::size_t index) { return *contexts_[index]; }
    // The next io_context in round-robin order.
    asio::io_context& next_context() {
        auto i = next_.fetch_add(1, std::memory_order_relaxed);
        return *contexts_[i % contexts_.size()];
    }
    // The io_context next_context() would give, without moving the rotation on: for a
    // caller that needs a target before it knows whether it has anything to place there
    // (an accept that may find the listener empty). It moves the rotation on with
    // advance() once it placed something, so that attempts that found nothing skip no
    // thread.
    asio::io_context& upcoming_context() {
        return *contexts_[next_.load(std::memory_order_relaxed) % contexts_.size()];
    }
    void advance() { next_.fetch_add(1, std::memory_order_relaxed); }
    asio::thread_pool& blocking_pool() { return blocking_; }
    // True on one of this runtime's network threads.
    static bool on_network_thread();

  private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    asio::thread_pool blocking_{0};  // run by blocking_threads_, which carry our name
    std::vector<std::thread> blocking_threads_;
    std::atomic<std::size_t> next_{0};
};

// Sets the worker count used when the runtime is first built. Later calls do nothing.
void configure(std::size_t threads);
// The runtime, built on first use with the configured worker count.
Runtime& get();
// Whether the runtime has been built.
bool started();

}  // namespace velmor::runtime
