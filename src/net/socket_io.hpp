#pragma once
// Reading into a connection's buffer without ever losing bytes to a lost race.
//
// A read is first attempted without waiting (the socket is non-blocking); only when the
// kernel has nothing does the caller wait, and it waits for *readiness*, which consumes
// nothing. So a read can be raced against a timer or the shutdown watch safely: whichever
// wins, no byte has been taken from the socket that the connection does not keep.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <array>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/send_backlog.hpp"
#include "config/server_config.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/notifier.hpp"

namespace velmor::net {

using TcpSocket = asio::ip::tcp::socket;
using UnixSocket = asio::local::stream_protocol::socket;

// Bytes written to `socket` that its peer has not taken yet: on TCP those the kernel has not
// sent (the peer's window or the congestion window holds them back), on a Unix socket
// those the peer has not read. 0 when the kernel does not say.
template <class Socket>
std::size_t unsent_bytes(Socket& socket) {
    int n = 0;
    const unsigned long request = std::is_same_v<Socket, TcpSocket> ? SIOCOUTQNSD : SIOCOUTQ;
    if (::ioctl(socket.native_handle(), request, &n) != 0 || n < 0) {
        return 0;
    }
    return static_cast<std::size_t>(n);
}

// After a write of `wrote` bytes: tells the connection's send backlog (when given, and when
// it cares: while something is charged) how far its client is behind, and whether the
// socket took less than it was given (`blocked`).
template <class Socket>
void report_pace(Socket& socket, ConnectionBacklog* sends, bool blocked, std::size_t wrote) {
    if (sends != nullptr && sends->wants_pace()) {
        // A client that keeps up and took all it was given tells nothing new: the kernel's
        // count is read only when it lags or a write found its buffer full.
        const std::size_t unsent = blocked || sends->lagging() ? unsent_bytes(socket) : 0;
        sends->report_unsent(unsent, blocked, wrote);
    }
}

// The address of an endpoint in the configuration's form.
inline IpAddr to_ip_addr(const asio::ip::address& address) {
    IpAddr ip;
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
    } else {
        ip.v6 = true;
        auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
    }
    return ip;
}

// Room reserved before a read when the buffer has less than this spare.
inline constexpr std::size_t kReadChunk = 8192;

enum class ReadStatus : std::uint8_t { Data, Eof, WouldBlock };

// One non-blocking read into the buffer's spare room (at most `cap` bytes when given;
// never 0). Data: bytes were appended; Eof: the peer closed; WouldBlock: nothing yet.
template <class Socket>
Result<ReadStatus> try_read(Socket& socket, BytesMut& buffer, std::optional<std::size_t> cap) {
    std::size_t want = cap ? std::min(*cap, kReadChunk) : kReadChunk;
    if (buffer.spare_capacity() < want) {
        buffer.reserve(want);
    }
    auto room = buffer.spare();
    std::size_t limit = cap ? std::min(*cap, room.size()) : room.size();
    std::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(room.data(), limit), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        return ReadStatus::WouldBlock;
    }
    if (ec == asio::error::eof) {
        return ReadStatus::Eof;
    }
    if (ec) {
        return fail(IoError::from_errno(ec.value()));
    }
    if (n == 0) {
        return ReadStatus::Eof;
    }
    buffer.commit(n);
    return ReadStatus::Data;
}

// An idle connection holds no read buffer: with nothing buffered, a read first lands in a
// small probe on the stack, and only bytes that came get a buffer, sized for them. A probe
// that fills up means more is coming (a large request, a burst of frames): the buffer is
// then made large (kBulkReadCapacity, within `cap`) and the read goes on into it, so a bulk
// transfer is copied no more than the probe's bytes and reads in as few calls as before.
inline constexpr std::size_t kReadProbe = 2048;
inline constexpr std::size_t kBulkReadCapacity = 65536;

// try_read for an empty `buffer`, which keeps no memory when nothing came (WouldBlock,
// Eof, an error): a connection about to wait for input calls this, and holds no buffer
// while it waits.
template <class Socket>
Result<ReadStatus> try_read_fresh(Socket& socket, BytesMut& buffer,
                                  std::optional<std::size_t> cap) {
    std::array<std::uint8_t, kReadProbe> probe;
    const std::size_t want = cap ? std::min(*cap, probe.size()) : probe.size();
    std::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(probe.data(), want), ec);
    if (ec || n == 0) {
        buffer = BytesMut{};
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            return ReadStatus::WouldBlock;
        }
        if (ec && ec != asio::error::eof) {
            return fail(IoError::from_errno(ec.value()));
        }
        return ReadStatus::Eof;
    }
    const std::span<const std::uint8_t> got(probe.data(), n);
    if (n < want || (cap && *cap == n)) {
        buffer = BytesMut(n);
        buffer.append(got);
        return ReadStatus::Data;
    }
    const std::size_t bulk = cap ? std::min(*cap, kBulkReadCapacity) : kBulkReadCapacity;
    buffer = BytesMut(std::max(bulk, n));
    buffer.append(got);
    // The rest, straight into the buffer. Whatever this second read finds (nothing more, the
    // end, an error), the bytes already taken are this read's Data; the next read sees it
    // again.
    (void)try_read(socket, buffer, cap ? std::optional(*cap - n) : std::nullopt);
    return ReadStatus::Data;
}

// Waits until the socket is readable. Cancellable; consumes nothing.
template <class Socket>
asio::awaitable<Result<void>> wait_readable(Socket& socket) {
    auto [ec] = co_await socket.async_wait(Socket::wait_read, runtime::kAsTuple);
    if (ec) {
        co_return fail(IoError::from_errno(ec.value()));
    }
    co_return Result<void>{};
}

// Reads at least one byte (true) or end of stream (false).
template <class Socket>
asio::awaitable<Result<bool>> read_more(Socket& socket, BytesMut& buffer,
                                        std::optional<std::size_t> cap = std::nullopt) {
    for (;;) {
        auto status = try_read(socket, buffer, cap);
        if (!status) {
            co_return fail(std::move(status.error()));
        }
        switch (*status) {
            case ReadStatus::Data:
                co_return true;
            case ReadStatus::Eof:
                co_return false;
            case ReadStatus::WouldBlock:
                break;
        }
        auto ready = co_await wait_readable(socket);
        if (!ready) {
            co_return fail(std::move(ready.error()));
        }
    }
}

// Writes every byte (repeating short writes).
template <class Socket>
asio::awaitable<VoidResult> write_all(Socket& socket, std::span<const std::uint8_t> bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                              runtime::kAsTuple);
    if (ec) {
        co_return fail(IoError::from_errno(ec.value()));
    }
    co_return VoidResult{};
}

// A wait that only ends by cancellation: the disabled branch of a select.
inline asio::awaitable<void> never() {
    runtime::Notifier nobody;
    co_await nobody.async_wait(asio::use_awaitable);
}

// Shuts the sending direction down; the result is ignored.
template <class Socket>
void shutdown_send(Socket& socket) {
    std::error_code ignored;
    socket.shutdown(Socket::shutdown_send, ignored);
}

}  // namespace velmor::net
