#pragma once
// The HTTP/1.1 connection after a WebSocket upgrade: the answers of the handshake (101,
// 403, 500) through the connection's buffered writer, then frames in both directions
// straight over the socket (TCP or Unix-domain). The socket and the writer stay the
// connection's; the transport borrows them for the session and owns the read buffer,
// which starts with whatever the client sent behind its upgrade request.

#include <poll.h>

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "config/server_config.hpp"
#include "h1/buffered_writer.hpp"
#include "h1/linger.hpp"
#include "h1/transport.hpp"
#include "http/head_buffer.hpp"
#include "net/hangup_watch.hpp"
#include "net/socket_io.hpp"
#include "runtime/notifier.hpp"
#include "websocket/session/handshake.hpp"
#include "websocket/session/transport.hpp"

namespace velmor::h1 {

template <class Socket>
class H1WebSocketTransport {
  public:
    // A client whose close waits behind bytes it could not send is drawn out by probes.
    static constexpr bool kProbeWhilePaused = true;

    // `socket` and `writer` (over the same socket) outlive the transport; `read_buffer`
    // holds the bytes read past the upgrade request's head; `client_key` is the request's
    // sec-websocket-key.
    H1WebSocketTransport(Socket& socket, BufferedWriter<Socket>& writer, const ServerConfig& config,
                         BytesMut read_buffer, std::array<std::uint8_t, 24> client_key)
        : socket_(socket),
          writer_(writer),
          config_(config),
          read_buffer_(std::move(read_buffer)),
          client_key_(client_key) {}

    // ---- Handshake answers ---------------------------------------------------------
    // The 101 head with the completed accept headers (complete_accept_headers), written
    // and flushed before any frame.
    asio::awaitable<VoidResult> send_accept_response(const ResponseHeaders& completed) {
        http::HeadBuffer head;
        websocket::write_accept_head(head, client_key_, completed);
        VoidResult written = co_await writer_.write(head.bytes());
        if (!written) {
            co_return written;
        }
        written = co_await writer_.flush();
        // Frames go to the socket directly: the session keeps no writer buffer.
        writer_.release_buffer();
        co_return written;
    }
    // A status with the default headers and no body; the connection closes after it (the
    // 403 for a close before the accept).
    asio::awaitable<VoidResult> send_empty_response(std::uint16_t status) {
        co_return co_await write_simple_response(writer_, config_, {}, {}, status, true);
    }
    asio::awaitable<VoidResult> send_internal_error_response() { return send_empty_response(500); }
    // A denial response goes out as an ordinary HTTP/1.1 response, and the connection
    // closes after it.
    H1HttpTransport<Socket> denial_transport() {
        return H1HttpTransport<Socket>(writer_, config_, true, false);
    }

    // ---- Accepted session ----------------------------------------------------------
    Bytes take_buffered_input() { return read_buffer_.split(); }

    Result<websocket::TransportRead> try_read_into(std::span<std::uint8_t> room) {
        std::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(room.data(), room.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            return websocket::TransportRead::would_block();
        }
        if (ec == asio::error::eof || (!ec && n == 0)) {
            return websocket::TransportRead::end();
        }
        if (ec) {
            return fail(IoError::from_errno(ec.value()));
        }
        // Less than the room asked for: the socket's receive queue is empty now.
        return websocket::TransportRead::into_room(n, n < room.size());
    }

    Result<websocket::TransportRead> try_read() {
        // At most one chunk, even when the buffer's block has more room: past a large
        // frame's header the rest of its payload is better read into its own buffer
        // (try_read_into) than copied there from here.
        const std::size_t held = read_buffer_.size();
        // With nothing held (the usual case: every read is handed on whole), the read
        // leaves no buffer behind when nothing came, so an idle session holds none.
        auto status = held == 0 ? net::try_read_fresh(socket_, read_buffer_, net::kReadChunk)
                                : net::try_read(socket_, read_buffer_, net::kReadChunk);
        if (!status) {
            return fail(std::move(status.error()));
        }
        switch (*status) {
            case net::ReadStatus::Data: {
                // A read that got less than the chunk it asked for emptied the socket's
                // receive queue: a second read would only find nothing (one syscall per
                // message saved).
                const bool drained = read_buffer_.size() - held < net::kReadChunk;
                return websocket::TransportRead::bytes(read_buffer_.split(), drained);
            }
            case net::ReadStatus::Eof:
                return websocket::TransportRead::end();
            case net::ReadStatus::WouldBlock:
                return websocket::TransportRead::would_block();
        }
        return websocket::TransportRead::would_block();
    }

    // One gather write (writev) of up to kMaxWritePieces pieces.
    Result<std::size_t> try_write(websocket::WritePieces pieces) {
        std::array<asio::const_buffer, kMaxWritePieces> buffers;
        const std::size_t count = std::min(pieces.size(), buffers.size());
        for (std::size_t i = 0; i < count; ++i) {
            buffers[i] = asio::buffer(pieces[i].data(), pieces[i].size());
        }
        std::error_code ec;
        std::size_t n = socket_.write_some(std::span(buffers.data(), count), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            writer_.report_pace(true, 0);
            return std::size_t{0};
        }
        if (ec) {
            return fail(IoError::from_errno(ec.value()));
        }
        std::size_t given = 0;
        for (std::size_t i = 0; i < count; ++i) {
            given += buffers[i].size();
        }
        writer_.report_pace(n < given, n);
        return n;
    }

    template <typename CompletionToken>
    auto async_wait_io(websocket::IoWait which, CompletionToken&& token) {
        return socket_.async_wait(
            which == websocket::IoWait::Read ? Socket::wait_read : Socket::wait_write,
            std::forward<CompletionToken>(token));
    }

    // ---- Departure while reading is paused -------------------------------------------
    // The socket is polled for the client's hang-up together with the thread's other
    // sockets that are not read (net::HangupWatch): its end of stream or a reset, which
    // wait behind the bytes the session leaves unread.
    void watch_departure(bool on) {
        if (!on) {
            if (departure_) {
                departure_->notice.withdraw();
            }
            return;
        }
        departure().notice.watch(socket_.get_executor());
    }
    template <typename CompletionToken>
    auto async_wait_departure(CompletionToken&& token) {
        return departure().seen.async_wait(std::forward<CompletionToken>(token));
    }
    // The client's end of stream (or the reset's error) once the watch saw it hang up.
    Result<websocket::TransportRead> try_read_end() {
        const short events = departure_ ? departure_->notice.events() : 0;
        if (events == 0) {
            return websocket::TransportRead::would_block();
        }
        if ((events & POLLERR) != 0) {
            // A reset: the error a read would have failed with once it reached it.
            if (const int error = net::HangupWatch::take_socket_error(socket_.native_handle());
                error != 0) {
                return fail(IoError::from_errno(error));
            }
        }
        return websocket::TransportRead::end();
    }

    // The session is over: the peer sees the end of the stream at once (after the close
    // frame, if one went out), and the connection is let go while the application still
    // finishes: what the client sends meanwhile is read and dropped until it ends its
    // side or a lingering close's time runs out, and then the socket is closed. A client
    // that has left, or that leaves now, holds no descriptor and none of its input for as
    // long as the application takes.
    asio::awaitable<void> finish_session() {
        co_await linger_close(socket_, read_buffer_);
        std::error_code ignored;
        socket_.close(ignored);
    }

  private:
    // The socket's entry in the hang-up watch, and the wake-up it gives the session.
    struct Departure {
        explicit Departure(int fd) : notice(fd, seen) {}
        runtime::Notifier seen;
        net::HangupNotice notice;
    };
    // Made the first time the session watches: one that never stops reading has none.
    Departure& departure() {
        if (!departure_) {
            departure_ = std::make_unique<Departure>(socket_.native_handle());
        }
        return *departure_;
    }

    // Pieces a single write takes; the rest waits for the next one.
    static constexpr std::size_t kMaxWritePieces = 16;

    Socket& socket_;
    BufferedWriter<Socket>& writer_;
    const ServerConfig& config_;
    BytesMut read_buffer_;
    std::array<std::uint8_t, 24> client_key_;
    std::unique_ptr<Departure> departure_;
};

static_assert(websocket::WebSocketHandshakeTransport<H1WebSocketTransport<net::TcpSocket>>,
              "the HTTP/1.1 WebSocket transport must give the handshake's answers");
static_assert(websocket::DirectReadWebSocketTransport<H1WebSocketTransport<net::TcpSocket>>,
              "the HTTP/1.1 WebSocket transport must serve an accepted session over TCP");
static_assert(websocket::DirectReadWebSocketTransport<H1WebSocketTransport<net::UnixSocket>>,
              "the HTTP/1.1 WebSocket transport must serve an accepted session over Unix sockets");
static_assert(
    websocket::DepartureWatchingWebSocketTransport<H1WebSocketTransport<net::TcpSocket>>,
    "the HTTP/1.1 WebSocket transport must notice a client that leaves while it is not read");
static_assert(
    websocket::ProbedWhilePausedWebSocketTransport<H1WebSocketTransport<net::TcpSocket>>,
    "the HTTP/1.1 WebSocket transport must be probed for a client whose close cannot reach it");

}  // namespace velmor::h1
