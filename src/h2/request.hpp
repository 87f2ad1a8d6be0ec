#pragma once
// Request header blocks of an HTTP/2 connection: stripping a HEADERS payload to its header
// block fragment, decoding a complete request header block into a `RequestHead` under the
// rules of RFC 9113 §8.2 and §8.3 (and RFC 8441 for extended CONNECT), and validating a
// request trailer block. Pure computation over the connection's HPACK decoder.

#include <cstdint>
#include <expected>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "frame/frame.hpp"
#include "frame/frame_payload.hpp"
#include "hpack/decoder.hpp"
#include "http/request_head.hpp"

namespace velmor::h2 {

// Not from an RFC: what one request header block may expand to when no
// h2_max_header_list_size is configured (0), counted like that setting (RFC 9113 §6.5.2:
// name + value + 32 per field). HPACK lets a few bytes on the wire reference large table
// entries again and again; these bounds keep one block's decoded list small.
inline constexpr std::uint64_t kMaxDecodedHeaderListSize = 256 * 1024;
// Not from an RFC: the most fields one request header block may hold, whatever the
// configuration. Exceeding either bound is answered like the configured limit (431).
inline constexpr std::size_t kMaxHeaderFields = 1024;

using HeaderBlockFragment = frame::HeadersPayload;

// The header block fragment of a received HEADERS frame, padding and priority fields
// stripped, or a VelmorError carrying the H2Error of a malformed payload (answered with
// GOAWAY PROTOCOL_ERROR).
Result<HeaderBlockFragment> parse_header_block_fragment(const frame::Frame& frame);

// The verdict when a header block does not yield a request.
struct HeadDecodeFailure {
    enum class Kind : std::uint8_t {
        Connection,  // GOAWAY with `code` and `error`'s text as debug data
        Respond,     // answer the stream with `status` (431) and no body
        Reset,       // RST_STREAM with `code`
    };
    Kind kind = Kind::Reset;
    frame::ErrorCode code = frame::ErrorCode::PROTOCOL_ERROR;
    std::optional<H2Error> error;  // Connection only
    std::uint16_t status = 0;      // Respond only

    // The GOAWAY code is the one the error's kind carries.
    static HeadDecodeFailure connection(H2Error error) {
        const frame::ErrorCode code = error.code();
        return {Kind::Connection, code, std::move(error), 0};
    }
    static HeadDecodeFailure respond(std::uint16_t status) {
        return {Kind::Respond, frame::ErrorCode::NO_ERROR, std::nullopt, status};
    }
    static HeadDecodeFailure reset(frame::ErrorCode code) { return {Kind::Reset, code, {}, 0}; }
};

// Decodes a complete request header block (all fragments joined) with the connection's
// decoder, whose table is updated. `max_header_list_size` is h2_max_header_list_size
// (0 = none; kMaxDecodedHeaderListSize applies then). HPACK failures are connection
// failures with COMPRESSION_ERROR ("incomplete HPACK header block" for a truncated
// representation, "HPACK decode error: {}" otherwise); a list over the size limits is the
// 431 answer; a broken field or pseudo-header rule is a reset with PROTOCOL_ERROR (with a
// decoder that marks malformed fields, a field name or value that breaks the field rules
// is such a reset too; otherwise it fails as an HPACK error). After a
// reset or an answer the rest of the block is still decoded, so the decoder stays in step
// with the peer.
std::expected<RequestHead, HeadDecodeFailure> decode_request_head(
    hpack::Decoder& decoder, Bytes block, std::uint64_t max_header_list_size);

// Validates a request trailer block and drops its fields: a pseudo-header is a reset with
// PROTOCOL_ERROR; HPACK failures as for decode_request_head.
std::expected<void, HeadDecodeFailure> decode_trailer_block(hpack::Decoder& decoder, Bytes block);

}  // namespace velmor::h2
