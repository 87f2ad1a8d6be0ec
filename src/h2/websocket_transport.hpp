#pragma once
// A WebSocket session over one HTTP/2 stream opened by an extended CONNECT (RFC 8441): the
// handshake's answers as response heads, then WebSocket frames as the payload of DATA
// frames in both directions. The stream's input is its body source, filled by the
// connection from the peer's DATA under receive flow control; the output is writer
// commands handed to the connection, which writes them under the peer's send window.
//
// Output is bounded per stream: the connection marks a stream full once the DATA it has
// queued for it reaches kStreamSendBufferLimit, and then try_write takes nothing until the
// peer's window let the queue drain. The session stops taking the application's events
// while its output is unwritten, and the DATA queued for the stream is charged to the
// session's send backlog until it is written, so an application whose peer does not read
// waits in its send() with a bounded amount held for it.
//
// Never touches the socket; runs on the connection's thread.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "config/server_config.hpp"
#include "h2/response_transport.hpp"
#include "h2/stream_handler.hpp"
#include "runtime/notifier.hpp"
#include "runtime/on_executor.hpp"
#include "websocket/session/transport.hpp"

namespace velmor::h2 {

class H2WebSocketTransport {
  public:
    // `executor` is the connection's (the stream task runs there); `config` outlives the
    // transport. The transport owns the stream's writer and body source: dropping it tells
    // the connection that the stream's task ended.
    H2WebSocketTransport(asio::any_io_executor executor, WriterHandle writer, BodySource body,
                         const ServerConfig& config)
        : executor_(std::move(executor)),
          writer_(std::move(writer)),
          body_(std::move(body)),
          config_(config) {}
    H2WebSocketTransport(const H2WebSocketTransport&) = delete;
    H2WebSocketTransport& operator=(const H2WebSocketTransport&) = delete;
    ~H2WebSocketTransport() {
        writer_.unwatch_room();
        if (departure_) {
            writer_.unwatch_reset(*departure_);
        }
    }

    std::uint32_t stream_id() const { return writer_.stream_id(); }

    // ---- Handshake answers ---------------------------------------------------------
    // RFC 8441 §5: the accept is a 200 whose stream stays open for DATA both ways.
    asio::awaitable<VoidResult> send_accept_response(const ResponseHeaders& completed);
    // A status with the default headers and END_STREAM (the 403 of a close before the
    // accept).
    asio::awaitable<VoidResult> send_empty_response(std::uint16_t status);
    asio::awaitable<VoidResult> send_internal_error_response() { return send_empty_response(500); }
    // A denial response goes out as an ordinary HTTP/2 response that ends the stream.
    H2HttpTransport denial_transport() { return H2HttpTransport(writer_, config_, false); }

    // ---- Accepted session ----------------------------------------------------------
    // Nothing is read ahead of the session over HTTP/2.
    Bytes take_buffered_input() { return {}; }
    // The connection withholds the credit the client needs to send on the stream (its
    // window is shut): a pong cannot come meanwhile.
    bool input_withheld() const { return body_.demand() && body_.demand()->withheld(); }
    // The next input item: Data, End (the peer's END_STREAM), Reset with "stream reset: N"
    // (the peer's RST_STREAM, or the connection's own reset of the stream), InputClosed
    // (the connection is gone), or WouldBlock. Never an error.
    Result<websocket::TransportRead> try_read();
    // All of `bytes` as one DATA command when the stream has room, else 0. Fails with
    // "connection writer was closed" once the connection ended, or with "stream channel
    // was closed" once the stream was reset.
    Result<std::size_t> try_write(websocket::WritePieces pieces);
    // The DATA that try_write queues (a copy of the session's frames) is charged to
    // `backlog` until the connection has written it.
    void charge_writes_to(std::shared_ptr<SendBacklog> backlog) { backlog_ = std::move(backlog); }

    // Signature void(std::error_code). Read: an input item arrived (kept for try_read).
    // Write: try_write may take bytes again. Cancellable without losing input. For a
    // parallel group: pass `deferred`.
    template <typename CompletionToken>
    auto async_wait_io(websocket::IoWait which, CompletionToken&& token) {
        return runtime::on_executor(executor_,
                                    asio::async_initiate<CompletionToken, void(std::error_code)>(
                                        [this, which](auto handler) {
                                            if (which == websocket::IoWait::Write) {
                                                writer_.watch_room(kWriteCommands, room_);
                                                room_.async_wait(std::move(handler));
                                            } else {
                                                start_read_wait(std::move(handler));
                                            }
                                        },
                                        token));
    }

    // ---- Departure while reading is paused -------------------------------------------
    // While the session withholds the stream's credit it takes no input, and neither the
    // stream's reset nor the connection's end would reach it behind the DATA it left in
    // the channel: the connection tells both (WriterHandle::watch_reset).
    void watch_departure(bool on) {
        if (on) {
            writer_.watch_reset(departure());
        } else if (departure_) {
            writer_.unwatch_reset(*departure_);
        }
    }
    // Signature void(std::error_code): the stream was reset or the connection ended while
    // watched. For a parallel group: pass `deferred`.
    template <typename CompletionToken>
    auto async_wait_departure(CompletionToken&& token) {
        return runtime::on_executor(
            executor_,
            asio::async_initiate<CompletionToken, void(std::error_code)>(
                [this](auto handler) {
                    auto slot = asio::get_associated_cancellation_slot(handler);
                    departure().async_wait(asio::bind_cancellation_slot(
                        slot, asio::bind_executor(executor_, [this, handler = std::move(handler)](
                                                                 std::error_code ec) mutable {
                            departed_ = departed_ || !ec;
                            std::move(handler)(ec);
                        })));
                },
                token));
    }
    // Once the stream was reset or the connection ended: the input's last item (Reset,
    // End, or InputClosed for the connection's end), the DATA before it dropped.
    Result<websocket::TransportRead> try_read_end();

    // ---- End of the session --------------------------------------------------------
    // Ends the server's side of an accepted session that stopped in order. `close_sent`:
    // the server's close frame went out whole (try_write took it), and an empty DATA with
    // END_STREAM follows it; then the peer's close reply and its END_STREAM are awaited, at
    // most kCloseReplyWait (and never past the graceful-shutdown time), so that a peer that
    // completes the handshake sees no reset at all; one that does not is reset with
    // NO_ERROR by the connection when the task ends. Otherwise the stream is reset with NO_ERROR
    // (the peer ended its side without a close, stopped answering pings, or the shutdown's time ran
    // out), unless the peer reset the stream or the connection went away, which leaves nothing to
    // say. A failure to hand over the reset is ignored.
    asio::awaitable<VoidResult> finish_session(bool close_sent);
    // A session that broke off (an application error, an event not allowed after the
    // accept): RST_STREAM INTERNAL_ERROR, so that the stream does not stay open on the
    // wire. A failure to hand it over is ignored.
    asio::awaitable<void> abandon();

    // Not from an RFC: how long the server's side, once ended, waits for the peer's close
    // reply and END_STREAM (RFC 6455 §7.1.1 lets the server wait for them). Clients answer
    // at once; this only bounds what a silent one holds.
    static constexpr std::chrono::seconds kCloseReplyWait{5};

  private:
    // The commands of one try_write.
    static constexpr std::size_t kWriteCommands = 1;

    // Reads, and discards, the stream's input until its end (END_STREAM, a reset, the
    // connection gone) or kCloseReplyWait.
    asio::awaitable<void> await_peer_end();

    template <typename Handler>
    void start_read_wait(Handler handler) {
        if (held_ || input_closed_) {
            asio::post(executor_, [handler = std::move(handler)]() mutable {
                std::move(handler)(std::error_code());
            });
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        body_.async_receive(asio::bind_cancellation_slot(
            slot, asio::bind_executor(
                      executor_, [this, handler = std::move(handler)](
                                     std::error_code ec, std::optional<StreamInput> item) mutable {
                          // Kept whatever the race's outcome: a receive that completed took the
                          // item from the channel.
                          if (!ec) {
                              if (item) {
                                  body_.taken();
                                  held_ = std::move(item);
                              } else {
                                  input_closed_ = true;
                              }
                          }
                          std::move(handler)(ec);
                      })));
    }

    asio::any_io_executor executor_;
    WriterHandle writer_;
    BodySource body_;
    const ServerConfig& config_;
    // Made the first time the session watches: one that never stops reading has none.
    runtime::Notifier& departure() {
        if (!departure_) {
            departure_ = std::make_unique<runtime::Notifier>();
        }
        return *departure_;
    }

    std::shared_ptr<SendBacklog> backlog_;  // charged with what try_write queues, when set
    std::optional<StreamInput> held_;       // received by a read wait, not yet read
    bool input_closed_ = false;             // the channel ended without End or Reset
    bool peer_gone_ = false;                // the stream was reset or its connection ended
    bool departed_ = false;                 // a departure wait saw the reset or the end
    runtime::Notifier room_;
    std::unique_ptr<runtime::Notifier> departure_;  // told of a reset or the connection's end
};

static_assert(websocket::WebSocketHandshakeTransport<H2WebSocketTransport>,
              "the HTTP/2 WebSocket transport must give the handshake's answers");
static_assert(websocket::AcceptedWebSocketTransport<H2WebSocketTransport>,
              "the HTTP/2 WebSocket transport must serve an accepted session");
static_assert(websocket::DepartureWatchingWebSocketTransport<H2WebSocketTransport>,
              "the HTTP/2 WebSocket transport must notice a peer that leaves while it is not read");

}  // namespace velmor::h2
