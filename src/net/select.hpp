#pragma once
// Waiting for the first of a few events (bytes from the socket, a deadline, the shutdown
// watch) without exceptions and without a coroutine per branch: the branches are plain
// asynchronous operations in a parallel group; the losers complete with operation_aborted,
// which is an error value, not a thrown exception. The group keeps every branch's result,
// so bytes read by a branch that lost are kept; a wake-up that reached a losing branch is
// recovered by the caller re-reading the state it waits for.

#include <asio/awaitable.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <type_traits>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "net/socket_io.hpp"
#include "runtime/on_executor.hpp"

namespace velmor::net {

enum class InputRead : std::uint8_t { Data, Eof, TimedOut, ShutdownChanged, SenderGone };

// The watch type of a read that watches nothing.
struct NoWatch {};

// Reads what arrives into `buffer` (at most `cap` bytes when given, as try_read does) unless
// the optional timeout passes or (when `watch`) the watch (any receiver with
// `async_changed`, in practice the server's shutdown watch) changes first. An I/O
// error is returned as the error.
//
// The read is a branch of the group like the waits, and the group keeps every branch's
// result: bytes read by a branch that lost are committed all the same, so nothing is lost.
// Reading rather than waiting for readiness saves a system call per keep-alive request:
// Asio queues a read that would block on the descriptor's standing registration, while
// every readiness wait re-arms the descriptor with epoll_ctl.
template <class Socket, class Watch = NoWatch>
asio::awaitable<Result<InputRead>> read_input(Socket& socket, BytesMut& buffer,
                                              std::optional<std::size_t> cap,
                                              asio::steady_timer& timer,
                                              std::optional<std::chrono::nanoseconds> timeout,
                                              Watch* watch = nullptr) {
    using asio::experimental::deferred;
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    if (timeout) {
        timer.expires_after(*timeout);
    } else {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    std::size_t want = cap ? std::min(*cap, kReadChunk) : kReadChunk;
    if (buffer.spare_capacity() < want) {
        buffer.reserve(want);
    }
    auto room = buffer.spare();
    auto into = asio::buffer(room.data(), cap ? std::min(*cap, room.size()) : room.size());

    std::size_t first = 0;
    std::error_code read_ec;
    std::size_t n = 0;
    bool watch_failed = false;
    bool alive = true;
    bool watching = false;
    if constexpr (!std::is_same_v<Watch, NoWatch>) {
        watching = watch != nullptr;
    }
    if (watching) {
        if constexpr (!std::is_same_v<Watch, NoWatch>) {
            auto [order, r_ec, r_n, timer_ec, watch_ec, watch_alive] =
                co_await make_parallel_group(
                    socket.async_read_some(into, deferred), timer.async_wait(deferred),
                    runtime::on_executor(socket.get_executor(), watch->async_changed(deferred)))
                    .async_wait(wait_for_one(), asio::use_awaitable);
            first = order[0];
            read_ec = r_ec;
            n = r_n;
            watch_failed = static_cast<bool>(watch_ec);
            alive = watch_alive;
        }
    } else {
        auto [order, r_ec, r_n, timer_ec] =
            co_await make_parallel_group(socket.async_read_some(into, deferred),
                                         timer.async_wait(deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        first = order[0];
        read_ec = r_ec;
        n = r_n;
    }
    if (n > 0) {
        buffer.commit(n);
        co_return InputRead::Data;
    }
    switch (first) {
        case 0:
            if (read_ec == asio::error::eof || !read_ec) {
                co_return InputRead::Eof;
            }
            co_return fail(IoError::from_errno(read_ec.value()));
        case 1:
            co_return InputRead::TimedOut;
        default:
            if (watch_failed) {
                co_return fail(IoError::from_errno(ECONNABORTED));
            }
            co_return alive ? InputRead::ShutdownChanged : InputRead::SenderGone;
    }
}

}  // namespace velmor::net
