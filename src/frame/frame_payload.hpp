#pragma once
// Per-type payload decoders for received frames: each checks the frame's stream id, length
// and padding rules and yields the payload's fields, or the connection error to answer
// with GOAWAY (an H2Error; its code() is the GOAWAY's code). Rules that need connection state (idle
// streams, a zero WINDOW_UPDATE increment on a stream, a stream depending on itself) are
// the caller's. SETTINGS has `parse_settings` (frame/settings.hpp).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "frame/frame.hpp"

namespace velmor::frame {

template <class T>
using PayloadResult = std::expected<T, H2Error>;

struct DataPayload {
    Bytes data;  // without pad length and padding; shares the frame's payload
    bool end_stream = false;
};
// Stream 0 (PROTOCOL_ERROR); PADDED with an empty payload, or a pad length not smaller
// than the payload (PROTOCOL_ERROR, RFC 9113 §6.1).
PayloadResult<DataPayload> decode_data_payload(const Frame& frame);

struct HeadersPayload {
    std::optional<std::uint32_t> stream_dependency;  // PRIORITY flag: exclusive bit cleared
    Bytes fragment;  // header block fragment; shares the frame's payload
    bool end_headers = false;
    bool end_stream = false;
};
// Strips padding and priority fields (RFC 9113 §6.2); every failure is PROTOCOL_ERROR:
// PADDED without a pad length, PRIORITY fields cut short, padding past the payload.
PayloadResult<HeadersPayload> decode_headers_payload(const Frame& frame);

// Stream dependency (top bit cleared). Stream 0: PROTOCOL_ERROR; length not 5:
// FRAME_SIZE_ERROR.
PayloadResult<std::uint32_t> decode_priority_payload(const Frame& frame);

// The error code, any u32. Stream 0: PROTOCOL_ERROR; length not 4: FRAME_SIZE_ERROR.
PayloadResult<ErrorCode> decode_rst_stream_payload(const Frame& frame);

struct PingPayload {
    std::array<std::uint8_t, 8> opaque_data{};
    bool ack = false;
};
// Stream not 0: PROTOCOL_ERROR; length not 8: FRAME_SIZE_ERROR.
PayloadResult<PingPayload> decode_ping_payload(const Frame& frame);

struct GoawayPayload {
    std::uint32_t last_stream_id = 0;  // reserved bit cleared
    ErrorCode code = ErrorCode::NO_ERROR;
    Bytes debug_data;
};
// Stream not 0 or shorter than 8 bytes: "invalid GOAWAY frame", PROTOCOL_ERROR.
PayloadResult<GoawayPayload> decode_goaway_payload(const Frame& frame);

// The increment (top bit cleared; 0 is returned for the caller to judge). Length not 4:
// FRAME_SIZE_ERROR.
PayloadResult<std::uint32_t> decode_window_update_payload(const Frame& frame);

}  // namespace velmor::frame
