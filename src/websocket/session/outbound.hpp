#pragma once
// The accepted session's outgoing frames (RFC 6455 §5.2, §5.5; RFC 7692 §6): what the
// application sends, pings, pongs and the close, encoded back to back so that a batch
// leaves in one gather write. Small frames share one buffer; a large payload stays in the
// memory it came in (the application's bytes object, the compressor's output) and is
// written from there, behind its header, without being copied. Server frames are never
// masked and a message is always one final frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/send_backlog.hpp"
#include "common/smallvec_deque.hpp"
#include "http/payload.hpp"
#include "websocket/app_events.hpp"
#include "websocket/deflate.hpp"
#include "websocket/session/close_state.hpp"

namespace velmor::websocket {

// Frames ready to be written, in order, as the pieces that hold them, with the count of
// bytes of the first piece already written.
class FrameOutput {
  public:
    // Most pieces one gather() gives: what a single write takes at once.
    static constexpr std::size_t kMaxGather = 16;

    // Appends a piece; an empty one is dropped.
    void push(PayloadBytes piece);
    bool empty() const { return size_ == 0; }
    // Bytes not written yet.
    std::size_t size() const { return size_; }
    // The unwritten bytes as up to out.size() spans, in order; gives how many it filled.
    // The spans live until the next change.
    std::size_t gather(std::span<std::span<const std::uint8_t>> out) const;
    // n (<= size()) bytes were written; pieces written whole are released.
    void consume(std::size_t n);

  private:
    SmallVecDeque<PayloadBytes, 4> pieces_;
    std::size_t offset_ = 0;  // bytes of the front piece already written
    std::size_t size_ = 0;
};

class OutboundBatch {
  public:
    // Appends a text or binary message. With a compressor (the Enabled mode) the payload
    // goes out compressed with RSV1 when that makes it strictly smaller; an empty message
    // and one that does not shrink go out as they are. The payload counts towards
    // sent_bytes() before compression, also when compression fails ("websocket
    // permessage-deflate compression failed", nothing appended).
    VoidResult append_message(WebSocketFrameKind kind, PayloadBytes payload,
                              Compressor* compressor);
    // A ping with `payload` (at most 125 bytes; the keepalive sends none).
    void append_ping(std::span<const std::uint8_t> payload = {});
    // The answer to a ping: a pong with the ping's payload (at most 125 bytes).
    void append_pong(std::span<const std::uint8_t> payload);
    // Appends the state's pending close, if any, after everything already in the batch,
    // so messages the application sent before its end go out before the close. True when
    // a close was appended.
    bool append_pending_close(AcceptedWebSocketState& state);

    // All frames appended since the last take, in order; the batch is then empty.
    FrameOutput take();
    bool empty() const { return buffer_.empty() && pieces_.empty(); }
    // Bytes of the frames appended since the last take.
    std::size_t size() const { return buffer_.size() + pieces_.size(); }
    // Payload bytes of the text and binary messages appended, before compression;
    // saturating.
    std::uint64_t sent_bytes() const { return sent_bytes_; }
    // What the batch copies (small frames in its buffer, compressed payloads) is charged to
    // `backlog` until it is written, as the application's payloads it replaces were.
    void charge_copies_to(std::shared_ptr<SendBacklog> backlog) { backlog_ = std::move(backlog); }

  private:
    // Appends a frame whose payload is written from its own memory.
    void append_gathered(Opcode opcode, PayloadBytes payload, bool compressed);
    // `piece`, made by the batch, charged as a copy when the batch charges its copies.
    PayloadBytes charged_copy(PayloadBytes piece) const;
    // The frames encoded in the buffer so far, as a piece (charged when copies are).
    PayloadBytes seal_buffer();

    BytesMut buffer_;         // frames encoded since the last piece was closed
    FrameOutput pieces_;      // what came before them
    BytesMut close_scratch_;  // the close frame is encoded on its own, then appended
    std::uint64_t sent_bytes_ = 0;
    std::shared_ptr<SendBacklog> backlog_;  // charged with the copies, when set
    // The payloads copied into buffer_ since it was last sealed, kept (and charged) until
    // their copy is charged in their place.
    std::vector<PayloadBytes> copied_;
};

// The application's websocket.close after the accept. A valid close is queued (or, when
// one was queued or sent already, only its code is reported) and gives success. A refused
// one (invalid code, reason over 123 bytes) queues 1011 instead and gives the refusal,
// which becomes the session's error; the loop then aborts the application.
VoidResult queue_application_close(AcceptedWebSocketState& state, std::uint16_t code,
                                   std::span<const std::uint8_t> reason);

}  // namespace velmor::websocket
