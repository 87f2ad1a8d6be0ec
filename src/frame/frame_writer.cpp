/*
 * Encodes HTTP/2 frames onto the end of a caller's buffer, with integers in big-endian order.
 * GOAWAY, SETTINGS, DATA and header blocks get their nine header bytes from encode_header() and
 * append their payload themselves, while WINDOW_UPDATE, RST_STREAM and the PING ack go through
 * append_frame(). Nothing is kept between calls, so frames stand on the wire in the order in which
 * callers append them.
 */
#include "frame/frame_writer.hpp"

#include <algorithm>
#include <cassert>

namespace velmor::frame {

namespace {

void put_u16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::array<std::uint8_t, kFrameHeaderSize> encode_header(std::size_t length, FrameType type,
                                                         std::uint8_t flags,
                                                         std::uint32_t stream_id) {
    // The length field has 24 bits, shifted out by hand below: 70000 is 0x011170 and gives 01 11
    // 70. Higher bits would be cut off, and the peer would then look for the next frame in the
    // wrong place.
    assert(length <= kMaxFrameSizeLimit);
    std::array<std::uint8_t, kFrameHeaderSize> h{};
    h[0] = static_cast<std::uint8_t>(length >> 16);
    h[1] = static_cast<std::uint8_t>(length >> 8);
    h[2] = static_cast<std::uint8_t>(length);
    h[3] = static_cast<std::uint8_t>(type);
    h[4] = flags;
    put_u32(h.data() + 5, stream_id);
    return h;
}

}  // namespace

void append_frame_header(BytesMut& out, const FrameHeader& header) {
    out.append(encode_header(header.length, static_cast<FrameType>(header.type), header.flags,
                             header.stream_id));
}

void append_frame(BytesMut& out, const FrameHeader& header, std::span<const std::uint8_t> payload) {
    // The header's length is written as given, not derived from the payload; if the two differed,
    // the peer would misread what follows.
    assert(header.length == payload.size() && payload.size() < 256);
    out.reserve(kFrameHeaderSize + payload.size());
    append_frame_header(out, header);
    out.append(payload);
}

void append_goaway(BytesMut& out, std::uint32_t last_stream_id, ErrorCode code,
                   std::span<const std::uint8_t> debug_data) {
    // The 8 covers the last stream id and the error code, four bytes each, so 5 bytes of debug
    // data give a frame length of 13.
    out.reserve(kFrameHeaderSize + 8 + debug_data.size());
    out.append(encode_header(8 + debug_data.size(), FrameType::GOAWAY, 0, 0));
    std::array<std::uint8_t, 8> fixed{};
    put_u32(fixed.data(), last_stream_id);
    put_u32(fixed.data() + 4, static_cast<std::uint32_t>(code));
    out.append(fixed);
    out.append(debug_data);
}

void append_settings(BytesMut& out, const ConnectionSettings& s) {
    // Room for the seven settings below at six bytes each; an eighth needs a larger array. n is
    // the next write position and ends as the payload length, so two present values give 12.
    std::array<std::uint8_t, 7 * 6> entries{};
    std::size_t n = 0;
    auto put = [&](std::uint16_t id, std::uint32_t value) {
        put_u16(entries.data() + n, id);
        put_u32(entries.data() + n + 2, value);
        n += 6;
    };
    if (s.header_table_size) {
        put(1, *s.header_table_size);
    }
    // Tests presence, not the value: an enable_push of false is still announced, as 0.
    if (s.enable_push) {
        put(2, *s.enable_push ? 1 : 0);
    }
    if (s.max_concurrent_streams) {
        put(3, *s.max_concurrent_streams);
    }
    if (s.initial_window_size) {
        put(4, *s.initial_window_size);
    }
    if (s.max_frame_size != 0) {
        put(5, s.max_frame_size);
    }
    if (s.max_header_list_size) {
        put(6, *s.max_header_list_size);
    }
    if (s.enable_connect_protocol) {
        put(8, *s.enable_connect_protocol ? 1 : 0);
    }
    out.reserve(kFrameHeaderSize + n);
    // With no value present n is 0, and a SETTINGS frame with an empty payload still goes out.
    out.append(encode_header(n, FrameType::SETTINGS, 0, 0));
    out.append(std::span(entries.data(), n));
}

void append_settings_ack(BytesMut& out) {
    out.append(encode_header(0, FrameType::SETTINGS, flags::kAck, 0));
}

void append_window_update(BytesMut& out, std::uint32_t stream_id, std::uint32_t increment) {
    std::array<std::uint8_t, 4> payload{};
    put_u32(payload.data(), increment);
    append_frame(out,
                 FrameHeader{4, stream_id, static_cast<std::uint8_t>(FrameType::WINDOW_UPDATE), 0},
                 payload);
}

void append_ping_ack(BytesMut& out, const std::array<std::uint8_t, 8>& opaque_data) {
    append_frame(out, FrameHeader{8, 0, static_cast<std::uint8_t>(FrameType::PING), flags::kAck},
                 opaque_data);
}

void append_rst_stream(BytesMut& out, std::uint32_t stream_id, ErrorCode code) {
    std::array<std::uint8_t, 4> payload{};
    put_u32(payload.data(), static_cast<std::uint32_t>(code));
    append_frame(out,
                 FrameHeader{4, stream_id, static_cast<std::uint8_t>(FrameType::RST_STREAM), 0},
                 payload);
}

void append_data(BytesMut& out, std::uint32_t stream_id, std::span<const std::uint8_t> data,
                 bool end_stream) {
    out.reserve(kFrameHeaderSize + data.size());
    // Empty data still yields a header, so end_stream can go out by itself.
    out.append(
        encode_header(data.size(), FrameType::DATA, end_stream ? flags::kEndStream : 0, stream_id));
    out.append(data);
}

void append_header_block(BytesMut& out, std::span<const std::uint8_t> block,
                         std::uint32_t stream_id, bool end_stream, std::uint32_t max_frame_size) {
    assert(max_frame_size > 0);
    // Rounds up: 40000 bytes at 16384 per frame give 56383 / 16384 = 3 frames, of 16384, 16384 and
    // 7232 bytes. An empty block counts as one frame, or the loop would write no HEADERS at all.
    const std::size_t frames =
        block.empty() ? 1 : (block.size() + max_frame_size - 1) / max_frame_size;
    out.reserve(frames * kFrameHeaderSize + block.size());
    const std::uint8_t end_stream_flag = end_stream ? flags::kEndStream : 0;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t chunk = std::min<std::size_t>(block.size() - offset, max_frame_size);
        const bool last = i + 1 == frames;
        const FrameType type = i == 0 ? FrameType::HEADERS : FrameType::CONTINUATION;
        // A block that fits one frame is first and last at once, so its HEADERS frame can carry
        // both flags.
        std::uint8_t f = (i == 0 ? end_stream_flag : 0) | (last ? flags::kEndHeaders : 0);
        out.append(encode_header(chunk, type, f, stream_id));
        out.append(block.subspan(offset, chunk));
        offset += chunk;
    }
}

}  // namespace velmor::frame
