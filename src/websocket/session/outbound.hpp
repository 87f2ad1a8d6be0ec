#pragma once
// The accepted session's outgoing frames (RFC 6455 §5.2, §5.5; RFC 7692 §6): what the
// application sends, pings, pongs and the close, encoded back to back into one buffer so
// that a batch leaves in one write with one flush. Server frames are never masked and a
// message is always one final frame.

#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "websocket/deflate.hpp"
#include "websocket/session/close_state.hpp"

namespace velmor::websocket {

class OutboundBatch {
  public:
    // Appends a text or binary message. With a compressor (the Enabled mode) the payload
    // goes out compressed with RSV1 when that makes it strictly smaller; an empty message
    // and one that does not shrink go out as they are. The payload counts towards
    // sent_bytes() before compression, also when compression fails ("websocket
    // permessage-deflate compression failed", nothing appended).
    VoidResult append_message(WebSocketFrameKind kind, std::span<const std::uint8_t> payload,
                              Compressor* compressor);
    // A ping with `payload` (at most 125 bytes; the keepalive sends none).
    void append_ping(std::span<const std::uint8_t> payload = {});
    // The answer to a ping: a pong with the ping's payload (at most 125 bytes).
    void append_pong(std::span<const std::uint8_t> payload);
    // Appends the state's pending close, if any, after everything already in the batch,
    // so messages the application sent before its end go out before the close. True when
    // a close was appended.
    bool append_pending_close(AcceptedWebSocketState& state);

    // All frames appended since the last take, as one buffer; the batch is then empty.
    Bytes take() { return buffer_.split(); }
    bool empty() const { return buffer_.empty(); }
    std::size_t size() const { return buffer_.size(); }
    // Payload bytes of the text and binary messages appended, before compression;
    // saturating.
    std::uint64_t sent_bytes() const { return sent_bytes_; }

  private:
    BytesMut buffer_;
    BytesMut close_scratch_;  // the close frame is encoded on its own, then appended
    std::uint64_t sent_bytes_ = 0;
};

// The application's websocket.close after the accept. A valid close is queued (or, when
// one was queued or sent already, only its code is reported) and gives success. A refused
// one (invalid code, reason over 123 bytes) queues 1011 instead and gives the refusal,
// which becomes the session's error; the loop then aborts the application.
VoidResult queue_application_close(AcceptedWebSocketState& state, std::uint16_t code,
                                   std::span<const std::uint8_t> reason);

}  // namespace velmor::websocket
