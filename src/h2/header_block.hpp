#pragma once
// HEADERS and CONTINUATION from the client (RFC 9113 §6.2, §6.10, §8.1): assembling a
// header block, decoding it with the connection's HPACK decoder, and deciding what the
// block does: open a request stream, end a request body as trailers, or nothing but keep
// the decoder in step.
//
// Every block the client sends is decoded, also when its stream is refused or reset
// before it is complete: the client's encoder counts on the server's table having seen
// every block (RFC 7541 §2.2), so a skipped block would corrupt the ones after it. Blocks
// are bounded in size, in frames and in time whatever the configuration.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "common/fragment_buffer.hpp"
#include "common/held_input.hpp"
#include "h2/control_frames.hpp"
#include "h2/request.hpp"
#include "hpack/decoder.hpp"
#include "http/payload.hpp"
#include "http/request_head.hpp"

namespace velmor::h2 {

// Not from an RFC: the largest header block (HEADERS plus CONTINUATION payloads, padding
// and priority fields stripped) kept for decoding, even when h2_max_header_block_size is
// 0. A larger block cannot be decoded, so the connection ends: dropping it would leave the
// HPACK table out of step with the client's.
inline constexpr std::size_t kHeaderBlockHardCap = 512 * 1024;
// Not from an RFC: the most frames one header block may span (CONTINUATION flood: empty
// or tiny frames that cost a call each and never end the block).
inline constexpr std::size_t kMaxHeaderBlockFrames = 512;

// What a complete block will be used for.
enum class BlockUse : std::uint8_t {
    OpenStream,  // a new request stream
    DecodeOnly,  // its stream was refused or reset: decoded for the table, then dropped
};

struct OpenHeaderBlock {
    std::uint32_t stream_id = 0;
    // Copied out of the connection's read buffer as the frames come, joined once complete.
    FragmentBuffer fragment;
    // The fragment's bytes, charged to the connection's account while the block is open:
    // a thousand slow blocks count towards the process's bound on held input.
    HeldBytes held;
    bool end_stream = false;  // of the HEADERS frame that opened the block
    BlockUse use = BlockUse::OpenStream;
    Instant first_frame_at{};
    std::size_t frames = 1;
};

struct HeaderBlockLimits {
    std::uint64_t max_header_block_size = 0;  // h2_max_header_block_size; 0 = none
    std::uint64_t max_header_list_size = 0;   // h2_max_header_list_size; 0 = built-in bound
};

// What a decoded request becomes, by the precedence of the answers: 413 for a declared
// body over max_request_body_size, the WebSocket handshake's refusal for an extended
// CONNECT to "websocket" (websocket::check_upgrade_request: 426 without version 13), 501
// for any other CONNECT; else an HTTP request or a WebSocket request (the extended CONNECT
// seam, RFC 8441). Admission (503) is the caller's, after this.
struct StreamOpening {
    enum class Kind : std::uint8_t { Http, WebSocket, Answer };
    Kind kind = Kind::Http;
    std::uint16_t status = 0;  // Answer
    ResponseHeaders headers;   // Answer: the fields before the server's default headers
};
StreamOpening classify_new_stream(const RequestHead& head, std::uint64_t max_request_body_size);

// A stream to open (or to answer, as `opening` says), with the head moved out of the block.
struct NewStream {
    std::uint32_t stream_id = 0;
    bool end_stream = false;
    RequestHead head;
};

// A stream answered at once without a stream state (431): one HEADERS with END_STREAM.
struct StreamAnswer {
    std::uint32_t stream_id = 0;
    std::uint16_t status = 0;
    ResponseHeaders headers;
    // The request ended with its head; otherwise its body is still to come.
    bool request_complete = true;
};

struct HeadersOutcome {
    // Resets go in `failure` as stream failures; the connection counts them against the
    // flood limit of reset streams as it writes them.
    FrameOutcome frame;
    std::optional<NewStream> new_stream;  // a decoded request head
    std::optional<StreamAnswer> answer;
};

struct HeadersContext {
    ControlContext& control;
    // Made with MalformedFields::Mark, so a malformed field resets its stream alone.
    hpack::Decoder& decoder;
    std::optional<OpenHeaderBlock>& block;
    HeaderBlockLimits limits;
    // The server's default response headers, for the 431 answer made here.
    const ResponseHeaders& answer_headers;
    // The connection's held-input account, charged with open blocks (none: not charged).
    std::shared_ptr<HeldAccount> held = nullptr;
};

// A HEADERS frame routed Headers. The trailers of a request body end the body here (the
// End item is parked for the consumer).
HeadersOutcome handle_headers_frame(HeadersContext& ctx, const frame::Frame& frame, Instant now);
// A CONTINUATION frame routed Continuation.
HeadersOutcome handle_continuation_frame(HeadersContext& ctx, const frame::Frame& frame,
                                         Instant now);

// The instant the open block's time runs out: `timeout` after its first frame, so a client
// that trickles CONTINUATION frames cannot hold a block open (and the connection with it)
// for longer. Nothing when no block is open.
std::optional<Instant> header_block_deadline(const std::optional<OpenHeaderBlock>& block,
                                             std::chrono::steady_clock::duration timeout);
// The deadline passed: the block is dropped and the connection ends, since a block that
// was never decoded leaves the HPACK table out of step.
FrameOutcome expire_header_block(HeadersContext& ctx);

}  // namespace velmor::h2
