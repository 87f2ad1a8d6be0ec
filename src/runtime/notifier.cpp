/*
 * Passes a single waiter pointer from the waiting side to whichever call ends the wait. Notify,
 * cancel and abort each swap `waiter_` for null, so only one of them obtains the pointer and
 * completes it, after any lock is released. A permit and a registered waiter never coexist.
 */
#include "runtime/notifier.hpp"

#include <asio/error.hpp>

#include "common/smallvec_deque.hpp"

namespace velmor::runtime::detail {

void NotifierState::notify() {
    WaitWaiter* woken = nullptr;
    {
        std::lock_guard lock(mutex_);
        woken = std::exchange(waiter_, nullptr);
        if (woken == nullptr) {
            permit_ = true;
        }
    }
    if (woken != nullptr) {
        woken->complete(std::error_code());
    }
}

bool NotifierState::try_take() {
    std::lock_guard lock(mutex_);
    return std::exchange(permit_, false);
}

void NotifierState::start_wait(WaitWaiter* w, asio::cancellation_slot slot,
                               const std::shared_ptr<NotifierState>& self) {
    {
        std::lock_guard lock(mutex_);
        if (!permit_) {
            if (waiter_ != nullptr) {
                internal_invariant_failed("a notifier has at most one waiter");
            }
            // The key is set before arming, since the cancellation identifies its wait by it.
            w->key = ++next_key_;
            arm_cancellation(slot, self, w->key);
            waiter_ = w;
            return;
        }
        permit_ = false;
    }
    w->complete(std::error_code());
}

void NotifierState::cancel_wait(std::uint64_t key) {
    WaitWaiter* cancelled = nullptr;
    {
        std::lock_guard lock(mutex_);
        // A late cancellation must not end a newer wait: if wait 1 was notified and wait 2 is
        // registered, key 1 matches nothing.
        if (waiter_ != nullptr && waiter_->key == key) {
            cancelled = std::exchange(waiter_, nullptr);
        }
    }
    if (cancelled != nullptr) {
        cancelled->complete(asio::error::operation_aborted);
    }
}

void NotifierState::abort_wait() {
    WaitWaiter* pending = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Once this is null, a cancellation arriving later finds no waiter and does nothing.
        pending = std::exchange(waiter_, nullptr);
    }
    if (pending != nullptr) {
        pending->complete(asio::error::operation_aborted);
    }
}

void NotifierState::abort_wait_unshared() {
    if (WaitWaiter* pending = std::exchange(waiter_, nullptr)) {
        pending->complete(asio::error::operation_aborted);
    }
}

}  // namespace velmor::runtime::detail
