#pragma once
// Closing an HTTP/1.1 connection without resetting what the client still sends. Our side
// is shut first, so the client sees the end of our output (our last answer, a close
// frame); then what it still sends is read and dropped until it ends its side, for a
// while at most: a socket closed with unread input resets the connection, and the reset
// can destroy our last bytes before the client has read them.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <variant>

#include "common/bytes.hpp"
#include "net/socket_io.hpp"

namespace velmor::h1 {

// Not from an RFC: a lingering close waits this long, and discards at most this much, for
// the client to finish sending before the socket closes.
inline constexpr auto kLingerTime = std::chrono::seconds(2);
inline constexpr std::size_t kLingerBytes = 1 << 20;

// Shuts our side down and reads what the client still sends (into `buffer`, which it
// leaves empty or holding dropped bytes), until its end, an error, kLingerTime or
// kLingerBytes. A socket closed already is left as it is.
template <class Socket>
asio::awaitable<void> linger_close(Socket& socket, BytesMut& buffer) {
    using namespace asio::experimental::awaitable_operators;
    if (!socket.is_open()) {
        co_return;
    }
    net::shutdown_send(socket);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kLingerTime);
    std::size_t discarded = 0;
    while (discarded < kLingerBytes) {
        buffer.clear();
        auto status = net::try_read(socket, buffer, std::nullopt);
        if (!status || *status == net::ReadStatus::Eof) {
            co_return;
        }
        if (*status == net::ReadStatus::Data) {
            discarded += buffer.size();
            continue;
        }
        auto won = co_await (net::wait_readable(socket) || timer.async_wait(asio::use_awaitable));
        if (won.index() == 1 || !std::get<0>(won)) {
            co_return;
        }
    }
}

}  // namespace velmor::h1
