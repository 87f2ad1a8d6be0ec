#include "frame/frame.hpp"

namespace velmor::frame {

std::string to_string(ErrorCode code) {
    return std::to_string(static_cast<std::uint32_t>(code));
}

FrameHeader decode_frame_header(std::span<const std::uint8_t> bytes) {
    FrameHeader h;
    h.length = (std::size_t{bytes[0]} << 16) | (std::size_t{bytes[1]} << 8) | bytes[2];
    h.type = bytes[3];
    h.flags = bytes[4];
    // RFC 9113 §4.1: the reserved bit is ignored on receipt.
    h.stream_id = read_u32(bytes.data() + 5) & kStreamIdMask;
    return h;
}

}  // namespace velmor::frame
