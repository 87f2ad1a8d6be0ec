#pragma once
// Small builders shared by the frame tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "frame/frame.hpp"

namespace velmor::frame::test {

// Bytes from a hex string; spaces are ignored.
inline std::string unhex(std::string_view hex) {
    std::string out;
    int hi = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n') {
            continue;
        }
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                         : c - 'A' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The wire form of one frame.
inline std::string wire(FrameType type, std::uint8_t flags, std::uint32_t stream,
                        std::string_view payload) {
    std::string out;
    const std::size_t n = payload.size();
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
    f.header = FrameHeader{payload.size(), stream, static_cast<std::uint8_t>(type), flags};
    f.payload = Bytes::copy_from(payload);
    return f;
}

}  // namespace velmor::frame::test
