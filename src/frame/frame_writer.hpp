#pragma once
// Encoders of the frames the server writes. Each appends to the caller's buffer (growing
// it as needed, with one reservation per frame) and cannot fail.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "frame/frame.hpp"

namespace velmor::frame {

// What the server announces in its SETTINGS frame; absent values are not written.
struct ConnectionSettings {
    std::optional<std::uint32_t> header_table_size;       // id 1
    std::optional<bool> enable_push;                      // id 2
    std::optional<std::uint32_t> max_concurrent_streams;  // id 3
    std::optional<std::uint32_t> initial_window_size;     // id 4
    std::uint32_t max_frame_size = 0;                     // id 5; 0 = absent
    std::optional<std::uint32_t> max_header_list_size;    // id 6
    std::optional<bool> enable_connect_protocol;          // id 8 (RFC 8441)
};

// The 9-byte header alone (24-bit length, type, flags, stream id as given), for frames
// whose payload the caller writes or gathers itself. Requires length < 2^24.
void append_frame_header(BytesMut& out, const FrameHeader& header);

// One frame with a short payload: header.length must equal payload.size() and be below
// 256 (SETTINGS ack, RST_STREAM, WINDOW_UPDATE, PING ack); anything else is a programming
// error.
void append_frame(BytesMut& out, const FrameHeader& header, std::span<const std::uint8_t> payload);

// GOAWAY on stream 0: last stream id and error code (both written as given), debug data.
void append_goaway(BytesMut& out, std::uint32_t last_stream_id, ErrorCode code,
                   std::span<const std::uint8_t> debug_data);
// SETTINGS without ACK: one entry per present value, in identifier order 1..6, 8.
void append_settings(BytesMut& out, const ConnectionSettings& settings);
void append_settings_ack(BytesMut& out);
void append_window_update(BytesMut& out, std::uint32_t stream_id, std::uint32_t increment);
void append_ping_ack(BytesMut& out, const std::array<std::uint8_t, 8>& opaque_data);
void append_rst_stream(BytesMut& out, std::uint32_t stream_id, ErrorCode code);
// One DATA frame; data.size() must not exceed the peer's maximum frame size.
void append_data(BytesMut& out, std::uint32_t stream_id, std::span<const std::uint8_t> data,
                 bool end_stream);

// A complete header block as one HEADERS frame, or, when it is longer than the peer's
// `max_frame_size`, as HEADERS followed by CONTINUATION frames of at most that size
// (RFC 9113 §6.10). END_STREAM goes on the HEADERS frame only, END_HEADERS on the last
// frame. No other frame is written between the pieces.
void append_header_block(BytesMut& out, std::span<const std::uint8_t> block,
                         std::uint32_t stream_id, bool end_stream, std::uint32_t max_frame_size);

}  // namespace velmor::frame
