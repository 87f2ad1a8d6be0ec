#pragma once
// A single-waiter notifier with a stored permit: the wake-up primitive that can be raced safely
// (a lost race consumes nothing). `notify` may be called from any thread; the woken handler is
// posted to its own executor.

#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "runtime/waiter.hpp"

namespace velmor::runtime {

namespace detail {

class NotifierState {
  public:
    using WaitWaiter = Waiter<NoPayload, std::error_code>;

    void notify();
    bool try_take();
    // Completes `w` at once when a permit is stored (consuming it), else registers it as the
    // single waiter and arms `slot`, whose handler reaches the state through `self` (weakly).
    void start_wait(WaitWaiter* w, asio::cancellation_slot slot,
                    const std::shared_ptr<NotifierState>& self);
    void cancel_wait(std::uint64_t key);
    // Completes a pending wait with operation_aborted (the notifier is going away).
    void abort_wait();
    // The same when nothing else can reach the state any more, so its lock is not needed.
    void abort_wait_unshared();

  private:
    std::mutex mutex_;
    bool permit_ = false;
    WaitWaiter* waiter_ = nullptr;
    std::uint64_t next_key_ = 0;
};

}  // namespace detail

class Notifier {
  public:
    Notifier() : owned_(std::make_shared<detail::NotifierState>()) {}

    // Gives the shared_ptr that owns `owner` (the object holding the notifier).
    using ShareOwner = std::shared_ptr<void> (*)(void* owner);
    // A notifier kept in place inside `owner`, an object that a shared_ptr owns by the time
    // anything waits: it costs no allocation of its own, and each wait shares `owner`
    // (through `share`) so that a pending wait's cancellation can find the notifier while
    // the owner lives and finds nothing once it is gone.
    Notifier(void* owner, ShareOwner share)
        : inline_(std::in_place), owner_(owner), share_(share) {}

    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;
    // A wait still pending completes with operation_aborted.
    ~Notifier() {
        if (owned_) {
            owned_->abort_wait();  // a cancellation may still reach the state
        } else {
            // Every wait, notify and cancellation reaches a state kept in place through
            // its owner, whose last reference is gone by now.
            inline_->abort_wait_unshared();
        }
    }

    // Wakes the current waiter, or stores one permit when there is none (several notifies
    // before a wait store a single permit). Any thread.
    void notify() { state().notify(); }

    // Consumes the stored permit if there is one.
    bool try_take() { return state().try_take(); }

    // Signature void(std::error_code). Completes, posted to the handler's executor, when a
    // permit is stored (consuming it) or when `notify` is called. At most one wait may be
    // pending; a second one ends the process. Cancellation of any type removes the wait, which
    // completes with operation_aborted and leaves a later notify's permit stored.
    template <typename CompletionToken>
    auto async_wait(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::error_code)>(
            [](auto&& handler, std::shared_ptr<detail::NotifierState> state) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::NotifierState& target = *state;
                target.start_wait(
                    detail::make_waiter<detail::NoPayload, std::error_code>(std::move(handler)),
                    slot, state);
            },
            token, shared_state());
    }

  private:
    std::shared_ptr<detail::NotifierState> shared_state() {
        if (owned_) {
            return owned_;
        }
        return std::shared_ptr<detail::NotifierState>(share_(owner_), &*inline_);
    }
    detail::NotifierState& state() { return owned_ ? *owned_ : *inline_; }

    // Kept small: a notifier is a member of every request's exchange.
    std::shared_ptr<detail::NotifierState> owned_;  // a notifier of its own
    std::optional<detail::NotifierState> inline_;   // a notifier kept inside its owner
    void* owner_ = nullptr;
    ShareOwner share_ = nullptr;
};

}  // namespace velmor::runtime
