#pragma once
// An asynchronous mutex: one holder at a time, waiters served in arrival order. Releasing hands
// the lock straight to the oldest waiter, so `try_lock` never overtakes a waiting task. The
// guard keeps the mutex's state alive, so a guard may outlive the AsyncMutex object.

#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "runtime/waiter.hpp"

namespace velmor::runtime {

namespace detail {
class AsyncMutexState;
}

// Holds the lock until destroyed (or `unlock`). Move-only; a default-constructed or moved-from
// guard holds nothing (a cancelled lock wait completes with such a guard).
class AsyncMutexGuard {
  public:
    AsyncMutexGuard() = default;
    AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
    AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
    AsyncMutexGuard(const AsyncMutexGuard&) = delete;
    AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
    ~AsyncMutexGuard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

    // Releases the lock now, handing it to the oldest waiter if there is one.
    void unlock();

  private:
    friend class detail::AsyncMutexState;
    explicit AsyncMutexGuard(std::shared_ptr<detail::AsyncMutexState> state)
        : state_(std::move(state)) {}

    std::shared_ptr<detail::AsyncMutexState> state_;
};

namespace detail {

class AsyncMutexState : public std::enable_shared_from_this<AsyncMutexState> {
  public:
    using LockWaiter = Waiter<NoPayload, std::error_code, AsyncMutexGuard>;

    std::optional<AsyncMutexGuard> try_lock();
    // Completes `w` with a guard at once when the mutex is free, else queues it and arms
    // `slot`.
    void start_lock(LockWaiter* w, asio::cancellation_slot slot);
    void cancel_wait(std::uint64_t key);
    // Called by the holder's guard.
    void unlock();

  private:
    std::mutex mutex_;
    bool locked_ = false;
    WaiterQueue<LockWaiter> waiters_;  // non-empty only while locked
    std::uint64_t next_key_ = 0;
};

}  // namespace detail

class AsyncMutex {
  public:
    AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // The lock when it is free and nobody waits; nullopt otherwise.
    std::optional<AsyncMutexGuard> try_lock() { return state_->try_lock(); }

    // Signature void(std::error_code, AsyncMutexGuard). Completes, posted to the handler's
    // executor, holding the lock; waiters are served in arrival order. Cancellation of any type
    // completes it with operation_aborted and an empty guard: a cancelled wait never holds the
    // lock.
    template <typename CompletionToken>
    auto async_lock(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::error_code, AsyncMutexGuard)>(
            [](auto&& handler, std::shared_ptr<detail::AsyncMutexState> state) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                state->start_lock(
                    detail::make_waiter<detail::NoPayload, std::error_code, AsyncMutexGuard>(
                        std::move(handler)),
                    slot);
            },
            token, state_);
    }

  private:
    std::shared_ptr<detail::AsyncMutexState> state_;
};

}  // namespace velmor::runtime
