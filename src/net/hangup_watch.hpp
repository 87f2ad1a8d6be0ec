#pragma once
// Sockets that are not being read, watched for their peer's hang-up without reading them.
//
// A connection that stops reading (its consumer holds all it may) leaves the peer's bytes
// in the socket, and the peer's end of stream or its reset comes behind them, where no read
// reaches it; a readiness wait reports the queued bytes, not the end. poll() reports the end
// with POLLRDHUP even while bytes are queued, and a reset with POLLERR or POLLHUP, but
// Asio's reactor never asks for POLLRDHUP. So the watched sockets of a network thread are
// polled together, one poll() with a zero timeout for all of them twice a second, by one
// timer that runs only while a socket is watched. Adding and withdrawing a socket touch two
// dense arrays (the poll array and its entries) and make no system call, so a connection
// that stops and resumes reading often pays nothing more; one that never stops pays
// nothing at all.
//
// Thread: an io_context run by one thread (each network thread runs its own), and every
// entry is added, withdrawn and told on that thread.

#include <poll.h>
#include <sys/socket.h>

#include <asio/any_io_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <system_error>
#include <vector>

#include "runtime/notifier.hpp"

namespace velmor::net {

class HangupWatch : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;

    // How often the watched sockets are polled: a peer's hang-up is told at most this long
    // after it came. Short beside the tens of seconds a departed peer would otherwise hold
    // its connection (until a ping draws an error), while the poll, whose cost is the
    // kernel's look at each socket (about a microsecond for a socket out of the cache),
    // costs about 2.5 ms of one core per second for a thousand watched sockets.
    static constexpr std::chrono::milliseconds kPeriod{500};

    // The poll() events that end a watch: the peer finished sending, the connection was
    // reset or is gone both ways, or the descriptor is not open.
    static constexpr short kHangupEvents = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;

    // One watched socket, kept in place by its owner; withdrawn when destroyed.
    class Entry {
      public:
        // `fd` is the socket's descriptor; `hung_up` runs on the watch's thread once a poll
        // found the peer's hang-up, after the entry was withdrawn. It must not destroy
        // other entries.
        Entry(int fd, void (*hung_up)(Entry&)) : fd_(fd), hung_up_(hung_up) {}
        ~Entry() { withdraw(); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        bool watched() const { return owner_ != nullptr; }
        // Stops the watch; nothing when the entry is not watched. An entry withdrawn while
        // entries are told, before its turn, forgets the hang-up it was not told of.
        void withdraw() {
            if (owner_ != nullptr) {
                owner_->unlink(*this);
                events_ = 0;
            }
        }
        // The poll() events (of kHangupEvents) that ended the watch; 0 before a hang-up.
        short events() const { return events_; }

      private:
        friend class HangupWatch;
        int fd_;
        void (*hung_up_)(Entry&);
        HangupWatch* owner_ = nullptr;
        std::size_t index_ = 0;  // in the watch's arrays, while watched
        short events_ = 0;
    };

    // Made by asio::use_service. The timer is made here, so that its own service is
    // registered first and outlives this one when the io_context is destroyed.
    explicit HangupWatch(asio::io_context& context) : service(context), timer_(context) {}

    // The instance of the io_context that `executor` runs on.
    static HangupWatch& of(const asio::any_io_executor& executor) {
        asio::execution_context& context = asio::query(executor, asio::execution::context);
        return asio::use_service<HangupWatch>(static_cast<asio::io_context&>(context));
    }

    // Watches `entry` (not watched, no hang-up seen yet): the next poll looks at its socket.
    void add(Entry& entry) {
        if (down_ || entry.owner_ != nullptr || entry.events_ != 0) {
            return;
        }
        entry.owner_ = this;
        entry.index_ = entries_.size();
        entries_.push_back(&entry);
        fds_.push_back(pollfd{entry.fd_, POLLRDHUP, 0});
        if (!armed_) {
            arm();
        }
    }

    // The error the socket `fd` holds (a reset's ECONNRESET), taken from it: what a read
    // would have failed with. 0 when it holds none.
    static int take_socket_error(int fd) {
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return errno;
        }
        return error;
    }

  private:
    void shutdown() override {
        down_ = true;
        while (!entries_.empty()) {
            unlink(*entries_.back());
        }
    }

    // The last entry takes the withdrawn one's place: the arrays stay dense, so a poll
    // walks nothing but them.
    void unlink(Entry& entry) {
        const std::size_t at = entry.index_;
        Entry* last = entries_.back();
        entries_[at] = last;
        fds_[at] = fds_.back();
        last->index_ = at;
        entries_.pop_back();
        fds_.pop_back();
        entry.owner_ = nullptr;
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

    void tick() {
        armed_ = false;
        poll_all();
        if (!entries_.empty()) {
            if (!armed_) {
                arm();
            }
        } else {
            // Nothing is watched any more: the arrays' memory goes too.
            std::vector<Entry*>().swap(entries_);
            std::vector<pollfd>().swap(fds_);
            std::vector<Entry*>().swap(hung_);
        }
    }

    // One poll() over every watched socket; then each one that hung up is withdrawn and
    // told. The events are recorded before anyone is told, and an entry withdrawn by the
    // call of another before its own turn is skipped, so a call that adds or withdraws
    // entries disturbs nothing.
    void poll_all() {
        if (fds_.empty() || ::poll(fds_.data(), fds_.size(), 0) <= 0) {
            return;
        }
        hung_.clear();
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            if (const short events = static_cast<short>(fds_[i].revents & kHangupEvents)) {
                entries_[i]->events_ = events;
                hung_.push_back(entries_[i]);
            }
        }
        for (Entry* entry : hung_) {
            if (entry->owner_ == this && entry->events_ != 0) {
                unlink(*entry);
                entry->hung_up_(*entry);
            }
        }
    }

    asio::steady_timer timer_;
    // The watched entries and their poll array, at the same positions.
    std::vector<Entry*> entries_;
    std::vector<pollfd> fds_;
    std::vector<Entry*> hung_;  // the entries one poll found hung up
    bool armed_ = false;
    bool down_ = false;  // the io_context is going away: nothing more is watched
};

// A socket watched while its owner waits on a notifier for other reasons too: the hang-up
// notifies that notifier, and the owner, woken, asks hung_up(). The owner's wait is its
// own (completing on its own io_context), so watching adds no wait to race with it. The
// notifier must outlive the entry, and the entry stay in place while watched.
class HangupNotice : public HangupWatch::Entry {
  public:
    HangupNotice(int fd, runtime::Notifier& notifier) : Entry(fd, &told), notifier_(&notifier) {}

    // Watches the socket from the next poll of the watch of `executor`'s io_context (the
    // owner's), until withdrawn or told. Nothing once told: a hang-up is told once.
    void watch(const asio::any_io_executor& executor) { HangupWatch::of(executor).add(*this); }
    // Whether the peer hung up while the socket was watched.
    bool hung_up() const { return events() != 0; }

  private:
    static void told(Entry& entry) { static_cast<HangupNotice&>(entry).notifier_->notify(); }

    runtime::Notifier* notifier_;
};

}  // namespace velmor::net
