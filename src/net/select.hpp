#pragma once
// Reads that wait for the first of a few events (bytes from the socket, a deadline, the
// shutdown watch) without exceptions and without losing bytes: a read that loses to a
// deadline or a change of the watch completes with operation_aborted, an error value, and a
// read that completed first keeps its bytes whatever else happened meanwhile.

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "net/socket_io.hpp"
#include "runtime/as_tuple.hpp"

namespace velmor::net {

// The spare room of `buffer` a read fills: at least kReadChunk reserved (or `cap`, when
// smaller), at most `cap` bytes.
inline asio::mutable_buffer read_room(BytesMut& buffer, std::optional<std::size_t> cap) {
    std::size_t want = cap ? std::min(*cap, kReadChunk) : kReadChunk;
    if (buffer.spare_capacity() < want) {
        buffer.reserve(want);
    }
    auto room = buffer.spare();
    return asio::buffer(room.data(), cap ? std::min(*cap, room.size()) : room.size());
}

enum class InputRead : std::uint8_t { Data, Eof, TimedOut, ShutdownChanged, SenderGone };

// Reads what arrives into `buffer` (at most `cap` bytes when given, as try_read does) unless
// the optional timeout passes first. An I/O error is returned as the error.
//
// The read is a branch of the group like the wait, and the group keeps every branch's
// result: bytes read by a branch that lost are committed all the same, so nothing is lost.
// Reading rather than waiting for readiness saves a system call per read: Asio queues a
// read that would block on the descriptor's standing registration, while every readiness
// wait re-arms the descriptor with epoll_ctl.
template <class Socket>
asio::awaitable<Result<InputRead>> read_input(Socket& socket, BytesMut& buffer,
                                              std::optional<std::size_t> cap,
                                              asio::steady_timer& timer,
                                              std::optional<std::chrono::nanoseconds> timeout) {
    using asio::experimental::deferred;
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    if (timeout) {
        timer.expires_after(*timeout);
    } else {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    auto into = read_room(buffer, cap);
    auto [order, read_ec, n, timer_ec] =
        co_await make_parallel_group(socket.async_read_some(into, deferred),
                                     timer.async_wait(deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (n > 0) {
        buffer.commit(n);
        co_return InputRead::Data;
    }
    if (order[0] == 1) {
        co_return InputRead::TimedOut;
    }
    if (read_ec == asio::error::eof || !read_ec) {
        co_return InputRead::Eof;
    }
    co_return fail(IoError::from_errno(read_ec.value()));
}

// read_input for a reader whose client may be slow to send: a read that finds nothing waits
// for the socket to be readable with the buffer fitted to the bytes it holds (none when
// empty), then reads, so that the wait holds no room for what may come. A thousand clients
// sending their bodies slowly then cost what they sent, not a read buffer each. A read that
// finds bytes, the usual case of a transfer in full flow, costs one system call as before.
template <class Socket>
asio::awaitable<Result<InputRead>> read_input_fitted(
    Socket& socket, BytesMut& buffer, std::optional<std::size_t> cap, asio::steady_timer& timer,
    std::optional<std::chrono::nanoseconds> timeout) {
    using asio::experimental::deferred;
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    bool waited = false;
    for (;;) {
        auto now =
            buffer.empty() ? try_read_fresh(socket, buffer, cap) : try_read(socket, buffer, cap);
        if (!now) {
            co_return fail(std::move(now.error()));
        }
        switch (*now) {
            case ReadStatus::Data:
                co_return InputRead::Data;
            case ReadStatus::Eof:
                co_return InputRead::Eof;
            case ReadStatus::WouldBlock:
                break;
        }
        buffer.fit();
        if (!waited) {
            waited = true;
            if (timeout) {
                timer.expires_after(*timeout);
            } else {
                timer.expires_at(asio::steady_timer::time_point::max());
            }
        }
        auto [order, wait_ec, timer_ec] =
            co_await make_parallel_group(socket.async_wait(Socket::wait_read, deferred),
                                         timer.async_wait(deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        if (order[0] == 1) {
            co_return InputRead::TimedOut;
        }
        if (wait_ec) {
            co_return fail(IoError::from_errno(wait_ec.value()));
        }
    }
}

// The reads of one connection that waits between requests: each read is bounded by a
// timeout and ends early when the watch (the server's shutdown watch: any copyable receiver
// with `async_changed(token)` completing with (error_code, bool sender_alive)) changes.
//
// A race per read (the read, a timer wait and a watch wait in a parallel group) cost every
// keep-alive request a group, a timer re-arm and a registration on the watch, whose lock
// every connection of every network thread shares. Here the connection keeps one timer wait
// and one watch wait for its whole life: a read only records its deadline; the timer,
// when it fires, ends a read whose deadline has passed or waits again for the current
// deadline, and a change of the watch ends the read under way. Ending a read cancels the
// socket's operations, which is sound because while the guard reads nothing else waits on
// the socket; a read that already completed keeps its bytes (the cancellation finds no
// operation) and the cause is dropped with it.
//
// The socket must outlive the guard; the guard's waits end when it is destroyed.
template <class Socket, class Watch>
class WatchedReader {
  public:
    WatchedReader(Socket& socket, const Watch* watch)
        : state_(std::make_shared<State>(socket, watch)) {
        if (watch != nullptr) {
            wait_watch(state_);
        }
    }
    ~WatchedReader() {
        state_->closed = true;
        state_->timer.cancel();
        state_->watch_cancel.emit(asio::cancellation_type::terminal);
    }
    WatchedReader(const WatchedReader&) = delete;
    WatchedReader& operator=(const WatchedReader&) = delete;

    // One read into `buffer` (at most `cap` bytes when given). `watching` false ignores the
    // watch for this read. Data, Eof, TimedOut, ShutdownChanged (the watch changed) or
    // SenderGone (the watch's sender went away), or the I/O error.
    asio::awaitable<Result<InputRead>> read(BytesMut& buffer, std::optional<std::size_t> cap,
                                            std::optional<std::chrono::nanoseconds> timeout,
                                            bool watching) {
        if (auto early = start_read(timeout, watching)) {
            co_return std::move(*early);
        }
        auto [ec, n] = co_await socket().async_read_some(read_room(buffer, cap), runtime::kAsTuple);
        co_return finish_read(buffer, ec, n);
    }

    // read() in steps, for a caller that awaits the socket's read itself rather than a
    // coroutine around it (a frame and a resumption per read): start_read() answers at
    // once when the watch has already ended; otherwise the caller awaits
    // socket().async_read_some() into read_room(buffer, cap) and hands its completion to
    // finish_read(), which gives read()'s answer. Nothing else may read between the two.
    std::optional<Result<InputRead>> start_read(std::optional<std::chrono::nanoseconds> timeout,
                                                bool watching) {
        State& s = *state_;
        if (watching && s.watch_ended == Cause::WatchGone) {
            return Result<InputRead>{InputRead::SenderGone};
        }
        if (watching && s.watch_ended == Cause::WatchFailed) {
            return Result<InputRead>{fail(IoError::from_errno(ECONNABORTED))};
        }
        s.cause = Cause::None;
        s.watching = watching;
        if (timeout) {
            s.deadline = Clock::now() + *timeout;
            if (!s.timer_pending || s.timer_expiry > s.deadline) {
                arm_timer(state_, s.deadline);
            }
        } else {
            s.deadline = Clock::time_point::max();
        }
        s.reading = true;
        return std::nullopt;
    }

    Socket& socket() { return state_->socket; }

    // start_read() for a caller that awaits socket().async_wait(wait_read) instead of a
    // read, to hold no buffer while it waits: nothing when the socket became readable (the
    // caller then reads without waiting), otherwise read()'s answer for the wait's end.
    std::optional<Result<InputRead>> finish_wait(std::error_code ec) {
        if (!ec) {
            state_->reading = false;
            return std::nullopt;
        }
        BytesMut none;
        return finish_read(none, ec, 0);
    }

    Result<InputRead> finish_read(BytesMut& buffer, std::error_code ec, std::size_t n) {
        State& s = *state_;
        s.reading = false;
        if (n > 0) {
            buffer.commit(n);
            return InputRead::Data;
        }
        if (ec == asio::error::operation_aborted) {
            switch (s.cause) {
                case Cause::None:
                    break;  // cancelled from outside: the connection is being aborted
                case Cause::TimedOut:
                    return InputRead::TimedOut;
                case Cause::WatchChanged:
                    return InputRead::ShutdownChanged;
                case Cause::WatchGone:
                    return InputRead::SenderGone;
                case Cause::WatchFailed:
                    return fail(IoError::from_errno(ECONNABORTED));
            }
        }
        if (ec == asio::error::eof || !ec) {
            return InputRead::Eof;
        }
        return fail(IoError::from_errno(ec.value()));
    }

  private:
    using Clock = asio::steady_timer::clock_type;
    enum class Cause : std::uint8_t { None, TimedOut, WatchChanged, WatchGone, WatchFailed };

    // Shared with the pending timer and watch handlers, which may run after the guard is
    // gone; once `closed` they touch nothing else.
    struct State {
        State(Socket& s, const Watch* w) : socket(s), timer(s.get_executor()) {
            if (w != nullptr) {
                watch.emplace(*w);
            }
        }
        Socket& socket;
        asio::steady_timer timer;
        // A copy of the connection's receiver: its waits never collide with the owner's.
        std::optional<Watch> watch;
        asio::cancellation_signal watch_cancel;
        Clock::time_point deadline = Clock::time_point::max();
        Clock::time_point timer_expiry{};
        std::uint64_t timer_generation = 0;
        bool timer_pending = false;
        bool reading = false;
        bool watching = false;
        bool closed = false;
        Cause cause = Cause::None;
        Cause watch_ended = Cause::None;  // WatchGone or WatchFailed once the watch wait ended
    };

    static void end_read(State& s, Cause cause) {
        s.cause = cause;
        std::error_code ignored;
        s.socket.cancel(ignored);
    }

    // (Re)starts the timer wait for `at`. A wait it replaces completes as cancelled and is
    // recognised as stale by its generation.
    static void arm_timer(const std::shared_ptr<State>& state, Clock::time_point at) {
        State& s = *state;
        s.timer.expires_at(at);
        s.timer_expiry = at;
        s.timer_pending = true;
        const std::uint64_t generation = ++s.timer_generation;
        s.timer.async_wait([state, generation](std::error_code) {
            State& s = *state;
            if (s.closed || generation != s.timer_generation) {
                return;
            }
            s.timer_pending = false;
            if (!s.reading || s.deadline == Clock::time_point::max()) {
                return;  // the next read with a timeout starts the timer again
            }
            if (Clock::now() >= s.deadline) {
                end_read(s, Cause::TimedOut);
            } else {
                arm_timer(state, s.deadline);
            }
        });
    }

    static void wait_watch(const std::shared_ptr<State>& state) {
        State& s = *state;
        s.watch->async_changed(asio::bind_cancellation_slot(
            s.watch_cancel.slot(),
            asio::bind_executor(s.timer.get_executor(), [state](std::error_code ec, bool alive) {
                State& s = *state;
                if (s.closed) {
                    return;
                }
                const Cause cause =
                    ec ? Cause::WatchFailed : (alive ? Cause::WatchChanged : Cause::WatchGone);
                if (cause != Cause::WatchChanged) {
                    s.watch_ended = cause;
                }
                if (s.reading && s.watching) {
                    end_read(s, cause);
                }
                if (cause == Cause::WatchChanged) {
                    wait_watch(state);
                }
            })));
    }

    std::shared_ptr<State> state_;
};

}  // namespace velmor::net
