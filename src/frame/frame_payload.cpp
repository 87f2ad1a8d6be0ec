/*
 * Turns the payload of a complete frame into typed fields, with one free function for each frame
 * type handled here and no state kept between calls. Checks on stream id, length and padding come
 * before the reads they protect, because the indexed reads and read_u32 calls rely on them for
 * their bounds. A broken rule returns an H2Error through the local error() helper; otherwise the
 * result holds plain values or slices of the frame's own payload.
 */
#include "frame/frame_payload.hpp"

namespace velmor::frame {

namespace {

using K = H2ErrorKind;

std::unexpected<H2Error> error(H2ErrorKind kind) {
    return std::unexpected(H2Error::of(kind));
}

}  // namespace

PayloadResult<DataPayload> decode_data_payload(const Frame& frame) {
    if (frame.stream_id() == 0) {
        return error(K::DataOnStream0);
    }
    DataPayload out;
    out.end_stream = frame.has(flags::kEndStream);
    const Bytes& p = frame.payload;
    if (!frame.has(flags::kPadded)) {
        out.data = p;
        return out;
    }
    if (p.empty()) {
        return error(K::DataPaddedWithoutLength);
    }
    const std::size_t pad = p[0];
    // The payload size includes the pad length byte, so equality fails too: of 5 bytes, a pad of 4
    // leaves empty data, while 5 would make the subtraction below wrap.
    if (pad >= p.size()) {
        return error(K::DataPaddingTooLong);
    }
    out.data = p.slice(1, p.size() - 1 - pad);
    return out;
}

PayloadResult<HeadersPayload> decode_headers_payload(const Frame& frame) {
    HeadersPayload out;
    out.end_headers = frame.has(flags::kEndHeaders);
    out.end_stream = frame.has(flags::kEndStream);
    const Bytes& p = frame.payload;
    const std::size_t len = p.size();
    const bool padded = frame.has(flags::kPadded);
    const bool priority = frame.has(flags::kPriority);
    if (padded && len == 0) {
        return error(K::HeadersPaddedWithoutLength);
    }
    std::size_t begin = 0;
    std::size_t pad = 0;
    if (padded) {
        pad = p[0];
        begin = 1;
    }
    if (priority) {
        // The priority fields take 5 bytes after the optional pad length, so 6 bytes are needed
        // with PADDED and 5 without.
        if (len < begin + 5) {
            return error(K::HeadersPriorityTooShort);
        }
        out.stream_dependency = read_u32(p.data() + begin) & kStreamIdMask;
        begin += 5;  // dependency and weight
    }
    // RFC 9113 §6.2: the padding must fit after the fields (PADDED alone: P < L; with
    // PRIORITY: P + 6 <= L); the fragment may be empty.
    if (padded && len < begin + pad) {
        return error(K::HeadersPaddingTooLong);
    }
    // With 20 bytes, both flags and a pad of 4, begin is 6 and the fragment is the 10 bytes from
    // offset 6.
    out.fragment = p.slice(begin, len - begin - pad);
    return out;
}

PayloadResult<std::uint32_t> decode_priority_payload(const Frame& frame) {
    if (frame.stream_id() == 0) {
        return error(K::PriorityOnStream0);
    }
    if (frame.payload.size() != 5) {
        return error(K::PriorityLength);
    }
    // The fifth byte, the weight, counts towards the length check but is dropped.
    return read_u32(frame.payload.data()) & kStreamIdMask;
}

PayloadResult<ErrorCode> decode_rst_stream_payload(const Frame& frame) {
    if (frame.stream_id() == 0) {
        return error(K::RstStreamOnStream0);
    }
    if (frame.payload.size() != 4) {
        return error(K::RstStreamLength);
    }
    return static_cast<ErrorCode>(read_u32(frame.payload.data()));
}

PayloadResult<PingPayload> decode_ping_payload(const Frame& frame) {
    if (frame.stream_id() != 0) {
        return error(K::PingNotOnStream0);
    }
    if (frame.payload.size() != 8) {
        return error(K::PingLength);
    }
    PingPayload out;
    out.ack = frame.has(flags::kAck);
    for (std::size_t i = 0; i < 8; ++i) {
        out.opaque_data[i] = frame.payload[i];
    }
    return out;
}

PayloadResult<GoawayPayload> decode_goaway_payload(const Frame& frame) {
    if (frame.stream_id() != 0 || frame.payload.size() < 8) {
        return error(K::InvalidGoaway);
    }
    GoawayPayload out;
    out.last_stream_id = read_u32(frame.payload.data()) & kStreamIdMask;
    out.code = static_cast<ErrorCode>(read_u32(frame.payload.data() + 4));
    out.debug_data = frame.payload.slice_from(8);
    return out;
}

PayloadResult<std::uint32_t> decode_window_update_payload(const Frame& frame) {
    // Stream 0 is accepted, since there the increment applies to the connection's window.
    if (frame.payload.size() != 4) {
        return error(K::WindowUpdateLength);
    }
    return read_u32(frame.payload.data()) & kStreamIdMask;
}

}  // namespace velmor::frame
