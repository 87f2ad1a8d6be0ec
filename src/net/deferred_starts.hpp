#pragma once
// Work that a connection starts only for what lasts: an entry registered with a network
// thread's DeferredStarts has its start run once it has stayed registered for one full
// period (between one and two periods after it was added), unless it is cancelled first.
//
// It serves the HTTP/1.1 watch for a client that leaves while its application runs: a
// watch on the socket costs a system call to start (a look at an empty socket), which a
// request answered within a few milliseconds should not pay, while a run that lasts must
// still learn that its client left. One timer per io_context serves every entry, and it
// runs only while entries are registered; adding and cancelling an entry touch a list and
// make no system call.
//
// Thread: an io_context run by one thread (each network thread runs its own), and every
// entry is added, cancelled and started on that thread.

#include <asio/any_io_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace velmor::net {

class DeferredStarts : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;

    // How long an entry waits at least; it waits at most twice this long. Short enough that
    // a flood of clients that leave at once holds few connections at a time; long enough
    // that a request answered at once, even on a busy server, is over first.
    static constexpr std::chrono::milliseconds kPeriod{100};

    // One registration, kept in place by its owner; cancelled when destroyed.
    class Entry {
      public:
        explicit Entry(void (*start)(Entry&)) : start_(start) {}
        ~Entry() { cancel(); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // Registered and not started yet.
        bool pending() const { return owner_ != nullptr; }
        // Withdraws the entry: its start will not run. Nothing when it is not pending.
        void cancel() {
            if (owner_ != nullptr) {
                owner_->unlink(*this);
            }
        }

      private:
        friend class DeferredStarts;
        void (*start_)(Entry&);
        DeferredStarts* owner_ = nullptr;
        Entry* prev_ = nullptr;
        Entry* next_ = nullptr;
        std::uint64_t round_ = 0;
    };

    // Made by asio::use_service. The timer is made here, so that its own service is
    // registered first and outlives this one when the io_context is destroyed.
    explicit DeferredStarts(asio::io_context& context) : service(context), timer_(context) {}

    // The instance of the io_context that `executor` runs on.
    static DeferredStarts& of(const asio::any_io_executor& executor) {
        asio::execution_context& context = asio::query(executor, asio::execution::context);
        return asio::use_service<DeferredStarts>(static_cast<asio::io_context&>(context));
    }

    // Registers `entry` (not pending): its start runs one to two periods from now unless it
    // is cancelled before.
    void add(Entry& entry) {
        if (down_) {
            return;
        }
        entry.cancel();
        entry.owner_ = this;
        entry.round_ = round_;
        entry.prev_ = tail_;
        entry.next_ = nullptr;
        if (tail_ != nullptr) {
            tail_->next_ = &entry;
        } else {
            head_ = &entry;
        }
        tail_ = &entry;
        if (!armed_) {
            arm();
        }
    }

  private:
    void shutdown() override {
        down_ = true;
        while (head_ != nullptr) {
            unlink(*head_);
        }
    }

    void unlink(Entry& entry) {
        (entry.prev_ != nullptr ? entry.prev_->next_ : head_) = entry.next_;
        (entry.next_ != nullptr ? entry.next_->prev_ : tail_) = entry.prev_;
        entry.owner_ = nullptr;
        entry.prev_ = nullptr;
        entry.next_ = nullptr;
    }

    void arm() {
        armed_ = true;
        timer_.expires_after(kPeriod);
        timer_.async_wait([this](std::error_code ec) {
            if (!ec) {
                tick();
            }
        });
    }

    // Entries are kept in the order they came, so the ones due are at the front. An entry
    // added in round r is due at the tick that starts round r + 2: it has then waited one
    // whole round at least.
    void tick() {
        armed_ = false;
        ++round_;
        while (head_ != nullptr && head_->round_ + 2 <= round_) {
            Entry& due = *head_;
            unlink(due);
            due.start_(due);  // may add or cancel entries: the list is read afresh
        }
        if (head_ != nullptr && !armed_) {
            arm();
        }
    }

    asio::steady_timer timer_;
    Entry* head_ = nullptr;
    Entry* tail_ = nullptr;
    std::uint64_t round_ = 0;
    bool armed_ = false;
    bool down_ = false;  // the io_context is going away: nothing more is registered
};

}  // namespace velmor::net
