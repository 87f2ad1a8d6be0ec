#pragma once
// A bounded multi-producer single-consumer channel (the request body channel, the outbound
// event channel). Holds at most `capacity` items; producers that find it full wait for a slot in
// arrival order. A slot freed by the receiver is refilled at once from the oldest waiting
// sender, so a later `try_send` never overtakes a waiting one.
//
// Every operation is thread-safe; waiting handlers are completed by posting to their own
// executors. Cancelling a wait consumes nothing: a cancelled receive takes no item, a cancelled
// send delivers nothing (its item is dropped with the operation).

#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "common/held_input.hpp"
#include "common/smallvec_deque.hpp"
#include "runtime/waiter.hpp"

namespace velmor::runtime {

enum class TrySendResult {
    Sent,    // the item was moved into the channel
    Full,    // no free slot; the item stays with the caller
    Closed,  // the receiver is gone or closed; the item stays with the caller
};

enum class TryRecvError {
    Empty,   // nothing queued, senders remain
    Closed,  // nothing queued and every sender is gone, or the receiver closed the channel
};

template <typename T>
using TryRecv = std::expected<T, TryRecvError>;

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
  public:
    // A waiting send carries its item until a slot frees.
    using SendWaiter = Waiter<std::optional<T>, std::error_code, bool>;
    using ReceiveWaiter = Waiter<NoPayload, std::error_code, std::optional<T>>;

    explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

    void cancel_wait(std::uint64_t key) {
        SendWaiter* send = nullptr;
        ReceiveWaiter* receive = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (receiver_waiting_ != nullptr && receiver_waiting_->key == key) {
                receive = std::exchange(receiver_waiting_, nullptr);
                report_demand_locked(false);
            } else {
                send = senders_waiting_.remove(key);
            }
        }
        if (receive != nullptr) {
            receive->complete(asio::error::operation_aborted, std::nullopt);
        }
        if (send != nullptr) {
            send->complete(asio::error::operation_aborted, false);
        }
    }

  private:
    friend class Sender<T>;
    friend class Receiver<T>;

    // Completions decided under the lock, run after unlocking.
    struct Wakeups {
        SendWaiter* sender = nullptr;  // its item was queued: completes with true
        ReceiveWaiter* receiver = nullptr;
        std::optional<T> item;  // for `receiver`; nullopt = the channel ended

        void run() {
            if (sender != nullptr) {
                sender->complete(std::error_code(), true);
            }
            if (receiver != nullptr) {
                receiver->complete(std::error_code(), std::move(item));
            }
        }
    };

    // Takes the front item (the lock held, the queue non-empty) and refills the freed slot from
    // the oldest waiting sender, recorded in `wake`.
    T take_locked(Wakeups& wake) {
        T item = std::move(*items_.pop_front());
        if (SendWaiter* w = senders_waiting_.pop_front()) {
            items_.push_back(std::move(*w->payload));
            wake.sender = w;
        }
        return item;
    }

    // Queues `item` (the lock held, a slot free, the channel open) and hands the front item to
    // a waiting receiver.
    void push_locked(T&& item, Wakeups& wake) {
        items_.push_back(std::move(item));
        if (receiver_waiting_ != nullptr) {
            wake.receiver = std::exchange(receiver_waiting_, nullptr);
            wake.item = take_locked(wake);
            report_demand_locked(false);
        }
    }

    // Tells the demand account (if any) whether the receiver waits on an empty channel.
    // Under the lock, so that the last word is the channel's state.
    void report_demand_locked(bool waiting) {
        if (demand_) {
            demand_->set_demand(waiting);
        }
    }

    std::mutex mutex_;
    const std::size_t capacity_;
    SmallVecDeque<T, 4> items_;
    WaiterQueue<SendWaiter> senders_waiting_;    // non-empty only while the queue is full
    ReceiveWaiter* receiver_waiting_ = nullptr;  // set only while the queue is empty
    // Told when the receiver starts and stops waiting on an empty channel: see
    // Sender::report_demand_to.
    std::shared_ptr<HeldAccount> demand_;
    std::size_t senders_ = 1;
    bool closed_ = false;  // the receiver closed the channel or is gone
    std::uint64_t next_key_ = 0;
};

}  // namespace detail

// A producing end. Copyable: the channel ends for the receiver when the last copy is gone.
// A moved-from sender behaves as if the channel were closed.
template <typename T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) { add_sender(); }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            *this = Sender(other);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop_sender();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { drop_sender(); }

    // Queues `item` without waiting: Sent (the item was moved in), Full or Closed (the item is
    // left untouched with the caller).
    TrySendResult try_send(T& item) {
        if (!state_) {
            return TrySendResult::Closed;
        }
        typename State::Wakeups wake;
        {
            std::lock_guard lock(state_->mutex_);
            if (state_->closed_) {
                return TrySendResult::Closed;
            }
            if (state_->items_.size() >= state_->capacity_) {
                return TrySendResult::Full;
            }
            state_->push_locked(std::move(item), wake);
        }
        wake.run();
        return TrySendResult::Sent;
    }

    // Signature void(std::error_code, bool delivered). Queues `item`, waiting for a slot behind
    // every send already waiting. Completes with true once the item is queued, with false when
    // the receiver is gone or closes before that (the item is dropped). Cancellation of any
    // type completes it with operation_aborted and false: the item was not queued.
    template <typename CompletionToken>
    auto async_send(T item, CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::error_code, bool)>(
            [](auto&& handler, std::shared_ptr<State> state, T item) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto* w = detail::make_waiter<std::optional<T>, std::error_code, bool>(
                    std::move(handler), std::optional<T>(std::move(item)));
                start_send(state, w, slot);
            },
            token, state_, std::move(item));
    }

    // From now on `account`'s demand (HeldAccount::set_demand) says whether the receiver
    // waits on an empty channel: a producer that holds input back (for a bound on what is
    // held) learns that its consumer has run dry.
    void report_demand_to(std::shared_ptr<HeldAccount> account) {
        if (state_) {
            std::lock_guard lock(state_->mutex_);
            state_->demand_ = std::move(account);
            state_->report_demand_locked(state_->receiver_waiting_ != nullptr);
        }
    }

    // True once the receiver is gone or has closed the channel.
    bool is_closed() const {
        if (!state_) {
            return true;
        }
        std::lock_guard lock(state_->mutex_);
        return state_->closed_;
    }

  private:
    using State = detail::ChannelState<T>;
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static void start_send(const std::shared_ptr<State>& state, typename State::SendWaiter* w,
                           asio::cancellation_slot slot) {
        bool delivered = false;
        typename State::Wakeups wake;
        if (state) {
            std::lock_guard lock(state->mutex_);
            if (!state->closed_) {
                if (state->items_.size() >= state->capacity_) {
                    w->key = ++state->next_key_;
                    arm_cancellation(slot, state, w->key);
                    state->senders_waiting_.push_back(w);
                    return;
                }
                state->push_locked(std::move(*w->payload), wake);
                delivered = true;
            }
        }
        w->complete(std::error_code(), delivered);
        wake.run();
    }

    void add_sender() {
        if (state_) {
            std::lock_guard lock(state_->mutex_);
            ++state_->senders_;
        }
    }

    // Releases this sender; the last one ends a waiting receive with nullopt.
    void drop_sender() {
        if (!state_) {
            return;
        }
        typename State::ReceiveWaiter* ended = nullptr;
        {
            std::lock_guard lock(state_->mutex_);
            if (--state_->senders_ == 0) {
                ended = std::exchange(state_->receiver_waiting_, nullptr);
                state_->report_demand_locked(false);
            }
        }
        if (ended != nullptr) {
            ended->complete(std::error_code(), std::nullopt);
        }
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

// The consuming end. Move-only; destroying it closes the channel. A moved-from receiver
// behaves as if the channel were closed.
template <typename T>
class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next item without waiting; Empty, or Closed when nothing is queued and every sender
    // is gone (or after `close`). Taking an item wakes the oldest waiting sender.
    TryRecv<T> try_receive() {
        if (!state_) {
            return std::unexpected(TryRecvError::Closed);
        }
        typename State::Wakeups wake;
        std::optional<T> item;
        {
            std::lock_guard lock(state_->mutex_);
            if (state_->closed_) {
                return std::unexpected(TryRecvError::Closed);
            }
            if (state_->items_.empty()) {
                return std::unexpected(state_->senders_ == 0 ? TryRecvError::Closed
                                                             : TryRecvError::Empty);
            }
            item.emplace(state_->take_locked(wake));
        }
        wake.run();
        return std::move(*item);
    }

    // Signature void(std::error_code, std::optional<T>). The next item, or nullopt once nothing
    // is queued and every sender is gone (or after `close`). One receive at a time; a second
    // one ends the process. Cancellation of any type completes it with operation_aborted and
    // nullopt, having taken nothing.
    template <typename CompletionToken>
    auto async_receive(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::error_code, std::optional<T>)>(
            [](auto&& handler, std::shared_ptr<State> state) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto* w = detail::make_waiter<detail::NoPayload, std::error_code, std::optional<T>>(
                    std::move(handler));
                start_receive(state, w, slot);
            },
            token, state_);
    }

    // Closes the channel: senders see Closed from now on, waiting senders complete with false,
    // queued items are dropped, and a pending receive completes with nullopt.
    void close() {
        if (!state_) {
            return;
        }
        SmallVecDeque<T, 4> dropped;
        detail::WaiterQueue<typename State::SendWaiter> refused;
        typename State::ReceiveWaiter* ended = nullptr;
        {
            std::lock_guard lock(state_->mutex_);
            state_->closed_ = true;
            dropped = std::move(state_->items_);
            refused = std::move(state_->senders_waiting_);
            ended = std::exchange(state_->receiver_waiting_, nullptr);
            state_->report_demand_locked(false);
        }
        while (auto* w = refused.pop_front()) {
            w->complete(std::error_code(), false);
        }
        if (ended != nullptr) {
            ended->complete(std::error_code(), std::nullopt);
        }
    }

  private:
    using State = detail::ChannelState<T>;
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static void start_receive(const std::shared_ptr<State>& state, typename State::ReceiveWaiter* w,
                              asio::cancellation_slot slot) {
        typename State::Wakeups wake;
        std::optional<T> item;
        if (state) {
            std::lock_guard lock(state->mutex_);
            if (state->receiver_waiting_ != nullptr) {
                internal_invariant_failed("a channel receiver waits at most once at a time");
            }
            if (!state->closed_) {
                if (!state->items_.empty()) {
                    item.emplace(state->take_locked(wake));
                } else if (state->senders_ > 0) {
                    w->key = ++state->next_key_;
                    arm_cancellation(slot, state, w->key);
                    state->receiver_waiting_ = w;
                    state->report_demand_locked(true);
                    return;
                }
            }
        }
        w->complete(std::error_code(), std::move(item));
        wake.run();
    }

    std::shared_ptr<State> state_;
};

// A channel of `capacity` slots (at least one) with one sender and its receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    if (capacity == 0) {
        internal_invariant_failed("a channel has at least one slot");
    }
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmor::runtime
