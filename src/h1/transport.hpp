#pragma once
// The HTTP/1.1 response transport: the response actions of one request written through
// the connection's buffered writer, and the simple responses the server makes on its own.
//
// Which length a head states is the response layer's rule (ResponseStart's
// settle_final_length and declared_head_length); this file only turns it into framing:
// answers to HEAD and statuses without content carry no body bytes and no chunked framing.

#include <asio/awaitable.hpp>
#include <cerrno>
#include <optional>
#include <type_traits>
#include <vector>

#include "config/server_config.hpp"
#include "h1/buffered_writer.hpp"
#include "http/file_body.hpp"
#include "http/head_buffer.hpp"
#include "http/response_controller.hpp"
#include "http/response_driver.hpp"
#include "http/response_head.hpp"
#include "http/response_headers.hpp"
#include "runtime/shutdown_state.hpp"

namespace velmor::h1 {

// Writes a head: status line, headers, framing, optional "Connection: close".
template <class Socket>
asio::awaitable<VoidResult> write_response_head(BufferedWriter<Socket>& writer,
                                                const ResponseHeaders& headers,
                                                std::uint16_t status, bool close,
                                                http::ResponseFraming framing) {
    http::HeadBuffer head;
    http::append_status_line(head, status);
    http::append_response_headers(head, headers, close, framing);
    co_return co_await writer.write(head.bytes());
}

// A response the server makes itself: default headers, Content-Length of the body (none
// on 1xx/204), "Connection: close" when asked, the body, flushed.
template <class Socket>
asio::awaitable<VoidResult> write_simple_response(BufferedWriter<Socket>& writer,
                                                  const ServerConfig& config,
                                                  ResponseHeaders headers,
                                                  std::span<const std::uint8_t> body,
                                                  std::uint16_t status, bool close) {
    auto scan = http::inspect_response_headers(headers);
    http::apply_default_response_headers_with_scan(headers, scan, config);
    http::ResponseFraming framing = http::status_forbids_content_length(status)
                                        ? http::ResponseFraming::none()
                                        : http::ResponseFraming::content_length(body.size());
    VoidResult written = co_await write_response_head(writer, headers, status, close, framing);
    if (written && !body.empty()) {
        written = co_await writer.write(body);
    }
    if (!written) {
        co_return written;
    }
    co_return co_await writer.flush();
}

// The request run and the response driver take the transport first, so their frames, like
// the transport's own, are recycled.
template <class Socket>
class H1HttpTransport : public runtime::RecycledFrames {
  public:
    // `close`: the client asked for the connection to close after this response.
    // `shutdown`, when given, is the run's: a response whose head is made once the run has
    // begun to drain says "Connection: close" too. `client_gone`, when given, turns true
    // once the connection learned that the client left (the connection's watch closed the
    // socket): the run then ends at the driver's next wait, without waiting for the
    // application.
    H1HttpTransport(BufferedWriter<Socket>& writer, const ServerConfig& config, bool close,
                    bool is_head, const ShutdownReceiver* shutdown = nullptr,
                    const bool* client_gone = nullptr)
        : writer_(writer),
          config_(config),
          shutdown_(shutdown),
          client_gone_(client_gone),
          close_(close),
          is_head_(is_head),
          body_mark_(writer.body_bytes_written()) {}

    std::uint16_t status() const { return status_; }
    // Whether the response said "Connection: close" (or will, when its head is not made
    // yet): the connection then ends after it.
    bool closes() const { return close_; }
    // A response the server makes on its own (413, 503): empty body, and the connection
    // closes after it.
    asio::awaitable<VoidResult> refuse(std::uint16_t status) {
        close_ = true;
        co_return co_await write_simple_response(writer_, config_, {}, {}, status, true);
    }
    // The request failed and the connection ends, but what the application had sent still
    // goes out: the client sees how far the response got (a streamed one without its last
    // chunk), and the log counts only what was written.
    void flush_after_failure() { writer_.flush_without_waiting(); }
    // Body bytes of this response that reached the socket.
    std::uint64_t bytes_sent() const {
        return writer_.body_bytes_written() - body_mark_ + file_bytes_;
    }

    asio::awaitable<VoidResult> send_final_response(http::ResponseStart start,
                                                    http::FinalResponseBody body) {
        const http::HeadBuffer head = final_head(start, body);
        // Head and body go into the writer's buffer here rather than through write(), which
        // would cost a coroutine frame each for what is nearly always a copy.
        VoidResult written;
        if (!writer_.buffer_if_room(head.bytes())) {
            written = co_await writer_.write(head.bytes());
            if (!written) {
                co_return written;
            }
        }
        if (sends_body(start.status)) {
            if (auto* bytes = std::get_if<http::final_body::Bytes>(&body)) {
                if (!bytes->body.empty() &&
                    !writer_.buffer_if_room(bytes->body.span(), Counted::Body)) {
                    written = co_await writer_.write(bytes->body.span(), Counted::Body);
                    if (!written) {
                        co_return written;
                    }
                }
            } else if (auto* file = std::get_if<http::final_body::File>(&body)) {
                // The head must be on the socket before the file bytes bypass the buffer.
                written = co_await writer_.flush();
                if (!written) {
                    co_return written;
                }
                written = co_await send_file_body(std::move(file->file), file->length);
                if (written) {
                    file_bytes_ += file->length;
                }
                co_return written;
            }
        }
        // The whole response is buffered now, and the socket nearly always takes it at once.
        if (auto done = writer_.try_flush()) {
            co_return std::move(*done);
        }
        co_return co_await writer_.flush();
    }

    // The usual complete response, without a coroutine of its own: when head and body fit
    // in the writer's buffer they are buffered and sent at once, and only a socket that
    // takes less leaves something to await (the flush). Other actions, a file body and a
    // response larger than the room left get nothing here (nullopt): the caller runs them
    // through the operations above.
    std::optional<http::ResponseStep> try_action_now(http::ResponseAction& action) {
        auto* final = std::get_if<http::response_action::FinalResponse>(&action);
        if (final == nullptr || std::holds_alternative<http::final_body::File>(final->body)) {
            return std::nullopt;
        }
        const auto* bytes = std::get_if<http::final_body::Bytes>(&final->body);
        const std::size_t body_size =
            bytes != nullptr && sends_body(final->start.status) ? bytes->body.size() : 0;
        // A body too large for the room is known before the head is made: the operation
        // then makes the head once, not a second time.
        if (!writer_.has_room(body_size)) {
            return std::nullopt;
        }
        const http::HeadBuffer head = final_head(final->start, final->body);
        if (!writer_.has_room(head.size() + body_size)) {
            return std::nullopt;
        }
        writer_.buffer_if_room(head.bytes());
        if (body_size != 0) {
            writer_.buffer_if_room(bytes->body.span(), Counted::Body);
        }
        if (auto done = writer_.try_flush()) {
            return http::ResponseStep{std::move(*done)};
        }
        return http::ResponseStep{writer_.flush()};
    }

    asio::awaitable<VoidResult> start_streaming_response(http::ResponseStart start) {
        status_ = start.status;
        http::apply_default_response_headers_with_scan(start.headers, start.scan, config_);
        bodyless_ = is_head_ || http::status_has_no_content(start.status);
        const http::ResponseFraming framing =
            bodyless_ ? http::ResponseFraming::stated(start.declared_head_length())
                      : http::ResponseFraming::chunked();
        co_return co_await write_response_head(writer_, start.headers, start.status, decide_close(),
                                               framing);
    }

    asio::awaitable<VoidResult> send_streaming_body(PayloadBytes body) {
        if (body.empty() || bodyless_) {
            co_return VoidResult{};
        }
        co_return co_await write_chunk(body.span());
    }

    asio::awaitable<VoidResult> send_streaming_file(http::OpenedFile file, std::uint64_t length) {
        if (bodyless_) {
            co_return VoidResult{};
        }
        auto write_piece = [this](std::span<const std::uint8_t> piece) {
            return write_chunk(piece);
        };
        VoidResult written = co_await http::stream_file(std::move(file), length, write_piece);
        if (!written) {
            co_return written;
        }
        co_return co_await writer_.flush();
    }

    asio::awaitable<VoidResult> finish_streaming_response() {
        if (!bodyless_) {
            VoidResult written = co_await writer_.write(http::kLastChunk);
            if (!written) {
                co_return written;
            }
        }
        // The whole response is buffered now, and the socket nearly always takes it at once.
        if (auto done = writer_.try_flush()) {
            co_return std::move(*done);
        }
        co_return co_await writer_.flush();
    }

    asio::awaitable<VoidResult> finish_streaming_with_trailers(ResponseHeaders trailers) {
        if (!bodyless_) {
            VoidResult written = co_await writer_.write(http::kLastChunkLine);
            if (!written) {
                co_return written;
            }
            http::HeadBuffer section;
            http::append_header_lines(section, trailers);
            section.append(http::kCrlf);
            written = co_await writer_.write(section.bytes());
            if (!written) {
                co_return written;
            }
        }
        co_return co_await writer_.flush();
    }

    asio::awaitable<VoidResult> send_internal_error_response() {
        if (client_left()) {
            co_return fail(client_left_error());  // no 500 for nobody, nor a line for it
        }
        status_ = 500;
        close_ = true;
        co_return co_await write_simple_response(writer_, config_, {}, {}, 500, true);
    }

    // Before the driver waits with nothing ready: a streamed response's pieces go out now
    // rather than waiting for the buffer to fill. Nothing to await when nothing is held.
    // Once the client has left, the failure that ends the run instead: the driver returns
    // rather than waiting for an application that may run for long.
    std::optional<asio::awaitable<VoidResult>> on_idle() {
        if (client_left()) {
            return departed();
        }
        if (writer_.has_pending()) {
            return writer_.flush();
        }
        return std::nullopt;
    }

  private:
    bool client_left() const { return client_gone_ != nullptr && *client_gone_; }

    // Whether the head being made says "Connection: close": decided when it is made, not
    // when the request came, so that a drain that begins while the application runs is
    // told to the client. Without it the client would send its next request on a
    // connection about to close, and lose it (RFC 9112 §9.6: a server that is about to
    // close sends "close" in its last response).
    bool decide_close() {
        if (!close_ && shutdown_ != nullptr && shutdown_->current() != ShutdownState::Running) {
            close_ = true;
        }
        return close_;
    }
    static VelmorError client_left_error() { return IoError::from_errno(ECONNRESET); }
    static asio::awaitable<VoidResult> departed() { co_return fail(client_left_error()); }

    // Whether body bytes follow the head: not for a HEAD answer or a status without content.
    bool sends_body(std::uint16_t status) const {
        return !is_head_ && !http::status_has_no_content(status);
    }

    // The head of a complete response (its status is recorded). It states the length itself
    // and skips the list's content-length fields, so the list is not rewritten to the
    // length; the default fields go straight into the head after the application's, where
    // the list would have had them.
    http::HeadBuffer final_head(const http::ResponseStart& start,
                                const http::FinalResponseBody& body) {
        status_ = start.status;
        http::HeadBuffer head;
        http::append_status_line(head, start.status);
        http::append_header_lines(head, start.headers);
        http::for_each_default_response_header(
            start.scan, config_,
            [&head](std::span<const std::uint8_t> name, std::span<const std::uint8_t> value) {
                http::append_header_line(head, name, value);
            });
        http::append_head_end(head, decide_close(),
                              http::ResponseFraming::stated(start.final_length(body)));
        return head;
    }

    asio::awaitable<VoidResult> write_chunk(std::span<const std::uint8_t> data) {
        auto prefix = http::chunk_prefix(data.size());
        VoidResult written = co_await writer_.write(prefix.bytes());
        if (written) {
            written = co_await writer_.write(data, Counted::Body);
        }
        if (written) {
            written = co_await writer_.write(http::kCrlf);
        }
        co_return written;
    }

    asio::awaitable<VoidResult> send_file_body(http::OpenedFile file, std::uint64_t length) {
        if constexpr (std::is_same_v<Socket, net::TcpSocket>) {
            co_return co_await http::sendfile_all_tcp(writer_.socket(), file, 0, length);
        } else {
            // No sendfile to a Unix-domain socket: copy through the streamer, straight to
            // the socket (the head was flushed before).
            auto write_piece = [this](std::span<const std::uint8_t> piece) {
                return net::write_all(writer_.socket(), piece);
            };
            co_return co_await http::stream_file(std::move(file), length, write_piece);
        }
    }

    BufferedWriter<Socket>& writer_;
    const ServerConfig& config_;
    const ShutdownReceiver* shutdown_;  // the connection's, which outlives this; may be null
    const bool* client_gone_;
    bool close_;
    bool is_head_;
    bool bodyless_ = false;
    std::uint16_t status_ = 0;
    std::uint64_t body_mark_;
    std::uint64_t file_bytes_ = 0;  // sent with sendfile, around the writer
};

}  // namespace velmor::h1
