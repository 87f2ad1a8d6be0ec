#pragma once
// The HTTP/2 response transport: the response actions of one stream's request turned into
// writer command batches for the connection.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "config/server_config.hpp"
#include "h2/stream_handler.hpp"
#include "http/response_controller.hpp"

namespace velmor::h2 {

// RFC 9113 §8.2.2: removes the connection-specific fields (connection, keep-alive,
// proxy-connection, transfer-encoding, upgrade) that an application written for HTTP/1.1
// may set; they make an HTTP/2 message malformed.
void drop_connection_specific(ResponseHeaders& headers);

// Response actions as writer commands: one batch per call, except that a pathsend file
// goes out as DATA frames read from the file piece by piece (never sendfile: the bytes
// travel inside frames).
class H2HttpTransport {
  public:
    H2HttpTransport(WriterHandle& writer, const ServerConfig& config, bool is_head)
        : writer_(writer), config_(config), is_head_(is_head) {}

    std::uint16_t status() const { return status_; }
    std::uint32_t stream_id() const { return writer_.stream_id(); }
    // Body bytes handed to the connection writer.
    std::uint64_t bytes_sent() const { return bytes_sent_; }

    // An answer the server makes itself: the default headers, no body.
    asio::awaitable<VoidResult> refuse(std::uint16_t status);
    asio::awaitable<VoidResult> apply_response_actions(http::ResponseActionList& actions);

    // The stream was reset or the connection ended (the caller wakes the driver): nothing
    // more can go out, and the run ends at the driver's next wait (on_idle) rather than
    // when the application returns. The application, when it still runs, is abandoned; the
    // stream's task ends now, so a client that resets its streams leaves no task behind.
    void stream_gone() { gone_ = true; }
    // Before the driver waits with nothing ready: the failure that ends the run once the
    // stream is gone, else nothing.
    std::optional<asio::awaitable<VoidResult>> on_idle() {
        if (!gone_) {
            return std::nullopt;
        }
        return gone();
    }

  private:
    // Appends the commands of `action` to `batch`; a file is left in `file` for the caller
    // to stream after the batch (with END_STREAM on its last piece when `file_ends`).
    void append(CommandBatch& batch, http::ResponseAction action,
                std::optional<http::response_action::SendFile>& file, bool& file_ends);
    asio::awaitable<VoidResult> send_file(http::OpenedFile file, std::uint64_t length,
                                          bool end_stream);
    void add_default_headers(http::ResponseStart& start) const;
    static asio::awaitable<VoidResult> gone();

    WriterHandle& writer_;
    const ServerConfig& config_;
    bool is_head_;
    bool bodyless_ = false;       // a streamed answer to HEAD or a status without content
    bool ended_at_head_ = false;  // a streamed status without content: its HEADERS ended it
    std::uint16_t status_ = 0;
    std::uint64_t bytes_sent_ = 0;
    bool gone_ = false;
};

}  // namespace velmor::h2
