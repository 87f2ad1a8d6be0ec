#pragma once
// The suspended side of the runtime primitives (notifier, watch, channel, mutex, task set).
//
// A wait that cannot complete at once becomes a `Waiter`: the completion handler, type-erased
// and allocated with the handler's associated allocator, plus outstanding work on the handler's
// associated executor so that its io_context keeps running while the wait is pending. A
// primitive keeps its waiters under its own short mutex; whoever resolves a wait unlinks it
// under that mutex and, after unlocking, calls `complete`, which *posts* the handler to its
// executor. No handler ever runs inline on the thread that resolved the wait (often a foreign
// thread: the Python loop thread, another network thread).
//
// Every waiting handler must have an associated executor. Asio would otherwise run it on the
// system executor, a hidden pool of two threads per core: each completion would hop to a pool
// thread and back, costing futex wake-ups and context switches on every request. A branch of a
// parallel group gets one from `on_executor` (runtime/on_executor.hpp).
//
// Per-operation cancellation: the handler's cancellation slot gets a `CancelWait` that holds a
// weak reference to the primitive's shared state and the waiter's key (unique per state, never
// reused). On any cancellation type it asks the state to unlink the waiter with that key; if the
// waiter has already been resolved (or the state is gone) nothing happens. The waiter itself is
// never reachable from the slot, so a stale slot handler cannot touch freed memory. The slot is
// armed while the state's mutex is held, before the waiter can be resolved by another thread.

#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/recycling_allocator.hpp>
#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace velmor::runtime::detail {

// The payload of a waiter that carries nothing besides its handler.
struct NoPayload {};

// One pending wait. `Payload` is data the primitive keeps with the wait (the item of a waiting
// send, the receiver of a watch wait); `Args` is the completion signature's argument list.
// Owned by the primitive's state while linked; freed by `complete`.
template <typename Payload, typename... Args>
class Waiter {
  public:
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Posts the handler with `args` to its associated executor and frees this waiter together
    // with its payload. The waiter must already be unlinked from every queue. Call it without
    // holding the primitive's mutex: the payload's destructor runs here.
    virtual void complete(Args... args) = 0;

    Payload payload;
    std::uint64_t key = 0;   // identifies the wait for cancellation; unique within its state
    Waiter* prev = nullptr;  // links of the WaiterQueue holding this waiter
    Waiter* next = nullptr;

  protected:
    explicit Waiter(Payload p) : payload(std::move(p)) {}
    ~Waiter() = default;
};

// The handler bound to the posted completion: invokes the handler with the stored arguments and
// keeps the handler's allocator for the posted function.
template <typename Handler, typename... Args>
struct BoundCompletion {
    Handler handler;
    std::tuple<Args...> args;

    void operator()() {
        std::apply([this](Args&... a) { std::move(handler)(std::move(a)...); }, args);
    }

    using allocator_type = asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept {
        return asio::get_associated_allocator(handler);
    }
};

// True when `Handler` names no executor of its own (Asio's fallback is then the system
// executor).
template <typename Handler, typename = void>
inline constexpr bool kLacksExecutor = false;
template <typename Handler>
inline constexpr bool
    kLacksExecutor<Handler, std::void_t<typename asio::associated_executor<
                                Handler>::asio_associated_executor_is_unspecialised>> = true;

template <typename Handler, typename Payload, typename... Args>
class HandlerWaiter final : public Waiter<Payload, Args...> {
    static_assert(!kLacksExecutor<Handler>,
                  "a waiting handler needs an associated executor (asio::bind_executor, or "
                  "runtime::on_executor for a parallel group branch); without one it would "
                  "complete on Asio's system executor pool");
    using Executor = asio::associated_executor_t<Handler>;
    using WorkExecutor = std::decay_t<decltype(asio::prefer(
        std::declval<const Executor&>(), asio::execution::outstanding_work.tracked))>;
    // A handler without an allocator of its own (a coroutine's, among others) gets Asio's
    // per-thread recycling cache: a wait on every request then costs no malloc and free.
    // Memory it hands out may be freed on any thread.
    using HandlerAlloc = asio::associated_allocator_t<Handler>;
    using BaseAlloc = std::conditional_t<std::is_same_v<HandlerAlloc, std::allocator<void>>,
                                         asio::recycling_allocator<void>, HandlerAlloc>;
    using Alloc = typename std::allocator_traits<BaseAlloc>::template rebind_alloc<HandlerWaiter>;
    using AllocTraits = std::allocator_traits<Alloc>;

  public:
    static HandlerWaiter* create(Handler&& handler, Payload payload) {
        Alloc alloc(allocator_of(handler));
        HandlerWaiter* p = AllocTraits::allocate(alloc, 1);
        try {
            new (p) HandlerWaiter(std::move(handler), std::move(payload));
        } catch (...) {
            AllocTraits::deallocate(alloc, p, 1);
            throw;
        }
        return p;
    }

    void complete(Args... args) override {
        Handler handler(std::move(handler_));
        WorkExecutor work(std::move(work_));
        // Free the waiter before the handler can run, so the memory may be reused by the next
        // wait the handler starts.
        Alloc alloc(allocator_of(handler));
        this->~HandlerWaiter();
        AllocTraits::deallocate(alloc, this, 1);
        asio::post(work, BoundCompletion<Handler, Args...>{
                             std::move(handler), std::tuple<Args...>(std::move(args)...)});
    }

  private:
    static BaseAlloc allocator_of(const Handler& handler) {
        if constexpr (std::is_same_v<BaseAlloc, HandlerAlloc>) {
            return asio::get_associated_allocator(handler);
        } else {
            return BaseAlloc();
        }
    }

    HandlerWaiter(Handler&& handler, Payload payload)
        : Waiter<Payload, Args...>(std::move(payload)),
          handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_),
                             asio::execution::outstanding_work.tracked)) {}
    ~HandlerWaiter() = default;

    Handler handler_;
    WorkExecutor work_;
};

// Wraps `handler` into a waiter carrying `payload`.
template <typename Payload, typename... Args, typename Handler>
Waiter<Payload, Args...>* make_waiter(Handler&& handler, Payload payload = Payload{}) {
    return HandlerWaiter<std::decay_t<Handler>, Payload, Args...>::create(std::move(handler),
                                                                          std::move(payload));
}

// An intrusive first-in first-out list of waiters. Not synchronised: it lives under its
// primitive's mutex. Moving a queue moves its links.
template <typename W>
class WaiterQueue {
  public:
    WaiterQueue() = default;
    WaiterQueue(const WaiterQueue&) = delete;
    WaiterQueue& operator=(const WaiterQueue&) = delete;
    WaiterQueue(WaiterQueue&& other) noexcept
        : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr)) {}
    // Swaps: the waiters this queue held, if any, end up in `other`.
    WaiterQueue& operator=(WaiterQueue&& other) noexcept {
        std::swap(head_, other.head_);
        std::swap(tail_, other.tail_);
        return *this;
    }

    bool empty() const { return head_ == nullptr; }

    void push_back(W* w) {
        w->prev = tail_;
        w->next = nullptr;
        if (tail_ != nullptr) {
            tail_->next = w;
        } else {
            head_ = w;
        }
        tail_ = w;
    }

    // The oldest waiter, unlinked; nullptr when empty.
    W* pop_front() {
        W* w = head_;
        if (w != nullptr) {
            unlink(w);
        }
        return w;
    }

    // Unlinks the waiter with `key`; nullptr when none has it. Linear: only cancellation uses
    // it, and the queues it serves hold few waiters.
    W* remove(std::uint64_t key) {
        for (W* w = head_; w != nullptr; w = static_cast<W*>(w->next)) {
            if (w->key == key) {
                unlink(w);
                return w;
            }
        }
        return nullptr;
    }

  private:
    void unlink(W* w) {
        if (w->prev != nullptr) {
            w->prev->next = w->next;
        } else {
            head_ = static_cast<W*>(w->next);
        }
        if (w->next != nullptr) {
            w->next->prev = w->prev;
        } else {
            tail_ = static_cast<W*>(w->prev);
        }
        w->prev = nullptr;
        w->next = nullptr;
    }

    W* head_ = nullptr;
    W* tail_ = nullptr;
};

// The cancellation handler installed in a waiting handler's slot. `State` provides
// `void cancel_wait(std::uint64_t key)`, which unlinks the waiter with that key, if still
// linked, and completes it with `asio::error::operation_aborted`. Every cancellation type
// (terminal, partial, total) is honoured: a cancelled wait has consumed nothing.
template <typename State>
class CancelWait {
  public:
    CancelWait(std::weak_ptr<State> state, std::uint64_t key)
        : state_(std::move(state)), key_(key) {}

    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) {
            return;
        }
        if (auto state = state_.lock()) {
            state->cancel_wait(key_);
        }
    }

  private:
    std::weak_ptr<State> state_;
    std::uint64_t key_;
};

// Installs a CancelWait for `key` when the handler has a connected slot. Call it with the
// state's mutex held, before the waiter becomes visible to other threads.
template <typename State, typename Slot>
void arm_cancellation(Slot& slot, const std::shared_ptr<State>& state, std::uint64_t key) {
    if (slot.is_connected()) {
        slot.template emplace<CancelWait<State>>(std::weak_ptr<State>(state), key);
    }
}

}  // namespace velmor::runtime::detail
