/*
 * Keeps a locked flag and a queue of waiters, both changed only under a short internal mutex. A
 * lock request takes the flag or queues; unlock or cancellation later removes the waiter, and
 * whichever removes it completes it after leaving the internal mutex.
 */
#include "runtime/async_mutex.hpp"

#include <asio/error.hpp>
#include <utility>

namespace velmor::runtime {

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
        // Without this, overwriting `state_` would leave the old mutex locked for good.
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncMutexGuard::unlock() {
    // Emptying `state_` first makes a second unlock a no-op; the local pointer keeps the state
    // alive through the call.
    if (auto state = std::move(state_)) {
        state->unlock();
    }
}

namespace detail {

std::optional<AsyncMutexGuard> AsyncMutexState::try_lock() {
    {
        std::lock_guard lock(mutex_);
        if (locked_) {
            return std::nullopt;
        }
        locked_ = true;
    }
    return AsyncMutexGuard(shared_from_this());
}

void AsyncMutexState::start_lock(LockWaiter* w, asio::cancellation_slot slot) {
    {
        std::lock_guard lock(mutex_);
        if (locked_) {
            w->key = ++next_key_;
            // Armed under the lock, so a concurrent `cancel_wait` blocks until `w` is queued.
            arm_cancellation(slot, shared_from_this(), w->key);
            waiters_.push_back(w);
            return;
        }
        locked_ = true;
    }
    w->complete(std::error_code(), AsyncMutexGuard(shared_from_this()));
}

void AsyncMutexState::cancel_wait(std::uint64_t key) {
    LockWaiter* cancelled = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Finds nothing if `unlock` already popped this waiter, which then keeps the lock.
        cancelled = waiters_.remove(key);
    }
    if (cancelled != nullptr) {
        cancelled->complete(asio::error::operation_aborted, AsyncMutexGuard());
    }
}

void AsyncMutexState::unlock() {
    LockWaiter* next = nullptr;
    {
        std::lock_guard lock(mutex_);
        next = waiters_.pop_front();
        // With a waiter the mutex stays locked: ownership passes straight to it.
        locked_ = next != nullptr;
    }
    if (next != nullptr) {
        next->complete(std::error_code(), AsyncMutexGuard(shared_from_this()));
    }
}

}  // namespace detail
}  // namespace velmor::runtime
