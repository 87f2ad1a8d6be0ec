#pragma once
// Test fixture: an io_context run by a thread of its own, like one network thread of the
// runtime (with the same concurrency hint of 1, under which posts made from the context's own
// thread are queued privately until the running handler returns). The destructor drops the work
// guard and expects the context to run dry within a few seconds: a wait left pending (a lost
// wake-up, a leaked waiter) fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>

namespace velmor::runtime::test {

inline constexpr auto kTimeout = std::chrono::seconds(10);

class IoThread {
  public:
    IoThread()
        : ctx(1),
          guard_(asio::make_work_guard(ctx)),
          done_(finished_.get_future()),
          thread_([this] {
              ctx.run();
              finished_.set_value();
          }) {}
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;
    ~IoThread() {
        guard_.reset();
        if (done_.wait_for(kTimeout) != std::future_status::ready) {
            ADD_FAILURE() << "io_context still has work: a wait was never completed";
            ctx.stop();
        }
        thread_.join();
    }

    asio::io_context::executor_type executor() { return ctx.get_executor(); }
    std::thread::id id() const { return thread_.get_id(); }

    // Runs `f` on the context's thread and waits for it.
    template <typename F>
    void run_here(F&& f) {
        std::promise<void> done;
        asio::post(ctx, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    asio::io_context ctx;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::promise<void> finished_;
    std::future<void> done_;
    std::thread thread_;
};

// Waits for `f` with the suite's timeout; a hang fails the test.
#define VELMOR_AWAIT_READY(f) \
    ASSERT_EQ((f).wait_for(::velmor::runtime::test::kTimeout), std::future_status::ready)

// True when `f` is still not ready after a short while (the operation is pending).
template <typename F>
bool stays_pending(F& f) {
    return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
}

}  // namespace velmor::runtime::test
