/*
 * Builds test frames in two forms: wire yields the encoded bytes for a reader, make_frame a
 * finished Frame for the decoders.
 */
#pragma once
// Small builders shared by the frame tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "frame/frame.hpp"
#include "support/hex.hpp"

namespace velmor::frame::test {

using velmor::test::hex;
using velmor::test::unhex;

// The wire form of one frame.
inline std::string wire(FrameType type, std::uint8_t flags, std::uint32_t stream,
                        std::string_view payload) {
    std::string out;
    const std::size_t n = payload.size();
    // The length takes three bytes, high byte first, so payloads must stay below 2^24 bytes; each
    // cast keeps the low eight bits.
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    for (int shift : {24, 16, 8, 0}) {
        out.push_back(static_cast<char>(stream >> shift));
    }
    out.append(payload);
    return out;
}

inline Frame make_frame(FrameType type, std::uint8_t flags, std::uint32_t stream,
                        std::string_view payload) {
    Frame f;
    // The length is taken from the payload, so the two cannot disagree.
    f.header = FrameHeader{payload.size(), stream, static_cast<std::uint8_t>(type), flags};
    f.payload = Bytes::copy_from(payload);
    return f;
}

}  // namespace velmor::frame::test
