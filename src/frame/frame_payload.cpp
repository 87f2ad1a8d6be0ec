#include "frame/frame_payload.hpp"

namespace velmor::frame {

namespace {

// H2Error codes of the payload rules.
constexpr std::uint8_t headers_padded_without_length = 12;
constexpr std::uint8_t headers_priority_too_short = 13;
constexpr std::uint8_t headers_padding_too_long = 14;
constexpr std::uint8_t data_on_stream_0 = 20;
constexpr std::uint8_t ping_not_on_stream_0 = 28;
constexpr std::uint8_t ping_length = 29;
constexpr std::uint8_t window_update_length = 30;
constexpr std::uint8_t rst_stream_on_stream_0 = 33;
constexpr std::uint8_t rst_stream_length = 34;
constexpr std::uint8_t invalid_goaway = 36;
constexpr std::uint8_t priority_on_stream_0 = 37;
constexpr std::uint8_t priority_length = 38;
constexpr std::uint8_t data_padded_without_length = 40;
constexpr std::uint8_t data_padding_too_long = 41;

std::unexpected<FrameError> protocol_error(std::uint8_t code) {
    return std::unexpected(FrameError{H2Error::of(code), ErrorCode::PROTOCOL_ERROR});
}
std::unexpected<FrameError> frame_size_error(std::uint8_t code) {
    return std::unexpected(FrameError{H2Error::of(code), ErrorCode::FRAME_SIZE_ERROR});
}

}  // namespace

PayloadResult<DataPayload> decode_data_payload(const Frame& frame) {
    if (frame.stream_id() == 0) {
        return protocol_error(data_on_stream_0);
    }
    DataPayload out;
    out.end_stream = frame.has(flags::END_STREAM);
    const Bytes& p = frame.payload;
    if (!frame.has(flags::PADDED)) {
        out.data = p;
        return out;
    }
    if (p.empty()) {
        return protocol_error(data_padded_without_length);
    }
    const std::size_t pad = p[0];
    if (pad >= p.size()) {
        return protocol_error(data_padding_too_long);
    }
    out.data = p.slice(1, p.size() - 1 - pad);
    return out;
}

PayloadResult<HeadersPayload> decode_headers_payload(const Frame& frame) {
    HeadersPayload out;
    out.end_headers = frame.has(flags::END_HEADERS);
    out.end_stream = frame.has(flags::END_STREAM);
    const Bytes& p = frame.payload;
    const std::size_t len = p.size();
    const bool padded = frame.has(flags::PADDED);
    const bool priority = frame.has(flags::PRIORITY);
    if (padded && len == 0) {
        return protocol_error(headers_padded_without_length);
    }
    std::size_t begin = 0;
    std::size_t pad = 0;
    if (padded) {
        pad = p[0];
        begin = 1;
    }
    if (priority) {
        if (len < begin + 5) {
            return protocol_error(headers_priority_too_short);
        }
        out.stream_dependency = read_u32(p.data() + begin) & stream_id_mask;
        begin += 5;  // dependency and weight
    }
    // RFC 9113 §6.2: the padding must fit after the fields (PADDED alone: P < L; with
    // PRIORITY: P + 6 <= L); the fragment may be empty.
    if (padded && len < begin + pad) {
        return protocol_error(headers_padding_too_long);
    }
    out.fragment = p.slice(begin, len - begin - pad);
    return out;
}

PayloadResult<std::uint32_t> decode_priority_payload(const Frame& frame) {
    if (frame.stream_id() == 0) {
        return protocol_error(priority_on_stream_0);
    }
    if (frame.payload.size() != 5) {
        return frame_size_error(priority_length);
    }
    return read_u32(frame.payload.data()) & stream_id_mask;
}

PayloadResult<ErrorCode> decode_rst_stream_payload(const Frame& frame) {
    if (frame.stream_id() == 0) {
        return protocol_error(rst_stream_on_stream_0);
    }
    if (frame.payload.size() != 4) {
        return frame_size_error(rst_stream_length);
    }
    return static_cast<ErrorCode>(read_u32(frame.payload.data()));
}

PayloadResult<PingPayload> decode_ping_payload(const Frame& frame) {
    if (frame.stream_id() != 0) {
        return protocol_error(ping_not_on_stream_0);
    }
    if (frame.payload.size() != 8) {
        return frame_size_error(ping_length);
    }
    PingPayload out;
    out.ack = frame.has(flags::ACK);
    for (std::size_t i = 0; i < 8; ++i) {
        out.opaque_data[i] = frame.payload[i];
    }
    return out;
}

PayloadResult<GoawayPayload> decode_goaway_payload(const Frame& frame) {
    if (frame.stream_id() != 0 || frame.payload.size() < 8) {
        return protocol_error(invalid_goaway);
    }
    GoawayPayload out;
    out.last_stream_id = read_u32(frame.payload.data()) & stream_id_mask;
    out.code = static_cast<ErrorCode>(read_u32(frame.payload.data() + 4));
    out.debug_data = frame.payload.slice_from(8);
    return out;
}

PayloadResult<std::uint32_t> decode_window_update_payload(const Frame& frame) {
    if (frame.payload.size() != 4) {
        return frame_size_error(window_update_length);
    }
    return read_u32(frame.payload.data()) & stream_id_mask;
}

}  // namespace velmor::frame
