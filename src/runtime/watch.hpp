#pragma once
// A watch channel: one sender publishes the latest value of a small copyable type; any number of
// receivers, on any threads, read it and wait for the next change. Used for the run's shutdown
// state. Each publish advances a version; a receiver remembers the version it has seen.
//
// `async_changed` completes with true when the version has moved past the receiver's seen
// version (and marks it seen), else with false once the sender is gone. An unseen change is
// reported before the sender's departure, so a value published just before the sender goes
// is never missed.

#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/smallvec_deque.hpp"
#include "runtime/waiter.hpp"

namespace velmor::runtime {

template <typename T>
class WatchReceiver;
template <typename T>
class WatchSender;

namespace detail {

template <typename T>
class WatchState : public std::enable_shared_from_this<WatchState<T>> {
  public:
    // The payload is the receiver waiting, so that resolving the wait can mark it seen.
    using ChangeWaiter = Waiter<WatchReceiver<T>*, std::error_code, bool>;

    explicit WatchState(T initial) : value_(std::move(initial)) {
        if constexpr (kMirrored) {
            mirror_.store(value_, std::memory_order_release);
        }
    }

    void cancel_wait(std::uint64_t key) {
        ChangeWaiter* cancelled = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = waiters_.find(key);
            if (it == waiters_.end()) {
                return;
            }
            cancelled = it->second;
            waiters_.erase(it);
            cancelled->payload->pending_ = nullptr;
        }
        cancelled->complete(asio::error::operation_aborted, false);
    }

  private:
    friend class WatchSender<T>;
    friend class WatchReceiver<T>;

    // Unlinks every waiter (the lock held) and clears their receivers' pending marks.
    std::vector<ChangeWaiter*> take_waiters_locked() {
        std::vector<ChangeWaiter*> taken;
        taken.reserve(waiters_.size());
        for (auto& [key, w] : waiters_) {
            w->payload->pending_ = nullptr;
            taken.push_back(w);
        }
        waiters_.clear();
        return taken;
    }

    // A small value is mirrored in an atomic so that `current()` takes no lock: every
    // connection of every network thread reads the shutdown state between requests, and
    // they would all contend for this one mutex.
    static constexpr bool kMirrored =
        std::is_trivially_copyable_v<T> && std::atomic<T>::is_always_lock_free;
    struct NoMirror {};

    std::mutex mutex_;
    T value_;
    [[no_unique_address]] std::conditional_t<kMirrored, std::atomic<T>, NoMirror> mirror_;
    std::uint64_t version_ = 0;
    bool sender_alive_ = true;
    // Keyed for constant-time cancellation: one receiver per connection may be waiting.
    std::unordered_map<std::uint64_t, ChangeWaiter*> waiters_;
    std::uint64_t next_key_ = 0;
};

}  // namespace detail

// The publishing end. Move-only; destroying it closes the channel.
template <typename T>
class WatchSender {
  public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    // Stores `value`, advances the version and wakes every waiting receiver (with true).
    void publish(T value) {
        std::vector<typename detail::WatchState<T>::ChangeWaiter*> woken;
        {
            std::lock_guard lock(state_->mutex_);
            state_->value_ = std::move(value);
            if constexpr (detail::WatchState<T>::kMirrored) {
                state_->mirror_.store(state_->value_, std::memory_order_release);
            }
            ++state_->version_;
            for (auto& [key, w] : state_->waiters_) {
                w->payload->seen_ = state_->version_;
            }
            woken = state_->take_waiters_locked();
        }
        for (auto* w : woken) {
            w->complete(std::error_code(), true);
        }
    }

  private:
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    // Marks the sender gone and wakes every waiting receiver with false.
    void close() {
        if (!state_) {
            return;
        }
        std::vector<typename detail::WatchState<T>::ChangeWaiter*> woken;
        {
            std::lock_guard lock(state_->mutex_);
            state_->sender_alive_ = false;
            woken = state_->take_waiters_locked();
        }
        for (auto* w : woken) {
            w->complete(std::error_code(), false);
        }
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

// A reading end. Copyable: a copy has seen what the original has seen. A receiver must stay
// alive until an `async_changed` it started has been initiated (a deferred operation refers to
// it); destroying it while the wait is pending completes the wait with operation_aborted. A
// moved-from receiver may only be destroyed or assigned to.
template <typename T>
class WatchReceiver {
  public:
    WatchReceiver(const WatchReceiver& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex_);
            seen_ = other.seen_;
        }
    }
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)) {
        if (state_) {
            std::lock_guard lock(state_->mutex_);
            adopt_locked(other);
        }
    }
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) {
            *this = WatchReceiver(other);
        }
        return *this;
    }
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            abort_pending();
            state_ = std::move(other.state_);
            if (state_) {
                std::lock_guard lock(state_->mutex_);
                adopt_locked(other);
            }
        }
        return *this;
    }
    ~WatchReceiver() { abort_pending(); }

    // The latest value. Does not mark it seen.
    T current() const {
        if constexpr (detail::WatchState<T>::kMirrored) {
            return state_->mirror_.load(std::memory_order_acquire);
        } else {
            std::lock_guard lock(state_->mutex_);
            return state_->value_;
        }
    }

    // Signature void(std::error_code, bool sender_alive). Completes, posted to the handler's
    // executor, with true when the version has moved past this receiver's seen version
    // (marking it seen), or with false when the sender is gone and nothing unseen is left (at
    // once if it is already gone). One wait per receiver at a time; a second one ends the
    // process. Cancellation of any type completes it with operation_aborted and marks nothing.
    template <typename CompletionToken>
    auto async_changed(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::error_code, bool)>(
            [](auto&& handler, WatchReceiver* self) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                self->start_wait(detail::make_waiter<WatchReceiver*, std::error_code, bool>(
                                     std::move(handler), self),
                                 slot);
            },
            token, this);
    }

  private:
    friend class detail::WatchState<T>;
    friend class WatchSender<T>;
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

    using ChangeWaiter = typename detail::WatchState<T>::ChangeWaiter;

    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)) {}

    void start_wait(ChangeWaiter* w, asio::cancellation_slot slot) {
        bool changed = false;
        {
            std::lock_guard lock(state_->mutex_);
            if (pending_ != nullptr) {
                internal_invariant_failed("a watch receiver waits at most once at a time");
            }
            changed = state_->version_ != seen_;
            if (!changed && state_->sender_alive_) {
                w->key = ++state_->next_key_;
                arm_cancellation(slot, state_, w->key);
                state_->waiters_.emplace(w->key, w);
                pending_ = w;
                return;
            }
            seen_ = state_->version_;
        }
        w->complete(std::error_code(), changed);
    }

    // Takes over `other`'s seen version and pending wait (the state's lock held).
    void adopt_locked(WatchReceiver& other) {
        seen_ = other.seen_;
        pending_ = std::exchange(other.pending_, nullptr);
        if (pending_ != nullptr) {
            pending_->payload = this;
        }
    }

    void abort_pending() {
        if (!state_) {
            return;
        }
        ChangeWaiter* pending = nullptr;
        {
            std::lock_guard lock(state_->mutex_);
            pending = std::exchange(pending_, nullptr);
            if (pending != nullptr) {
                state_->waiters_.erase(pending->key);
            }
        }
        if (pending != nullptr) {
            pending->complete(asio::error::operation_aborted, false);
        }
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    // Both guarded by the state's mutex: a publish on another thread marks a waiting
    // receiver seen.
    std::uint64_t seen_ = 0;
    ChangeWaiter* pending_ = nullptr;
};

// A watch channel holding `initial` (version 0, seen by the returned receiver).
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace velmor::runtime
