/*
 * Checks the exact bytes that the frame encoder and the mask routine produce. Frames are compared
 * as hex text, two characters to a byte, so a test can look at the header alone by taking a
 * prefix. Where reuse or refusal matters, several calls share one output buffer; the mask test
 * works out its expected bytes with a plain XOR loop.
 */
#include "websocket/codec/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websocket/codec/mask.hpp"
#include "ws_test_support.hpp"

namespace velmor::websocket {
namespace {

std::string encoded(Opcode opcode, const test::ByteVec& payload, bool compressed = false) {
    BytesMut out;
    encode_frame_into(opcode, payload, compressed, out);
    return test::hex(out.span());
}

TEST(WebSocketEncode, UsesTheShortestLengthForm) {
    // RFC 6455 §5.7 unmasked examples.
    EXPECT_EQ(encoded(Opcode::Text, test::bytes_of("Hello")), "810548656c6c6f");
    EXPECT_EQ(encoded(Opcode::Ping, test::bytes_of("Hello")), "890548656c6c6f");
    EXPECT_EQ(encoded(Opcode::Binary, test::ByteVec(256, 0)).substr(0, 8), "827e0100");
    // The 64-bit form has a 10-byte header, 20 hex characters: two bytes, then the length in
    // eight, most significant first. 65536 is 0x10000.
    EXPECT_EQ(encoded(Opcode::Binary, test::ByteVec(65536, 0)).substr(0, 20),
              "827f0000000000010000");
    // Each length form at its edges.
    EXPECT_EQ(encoded(Opcode::Text, test::ByteVec(125, 'a')).substr(0, 4), "817d");
    // 126 no longer fits the 7-bit field, where 7e marks the 16-bit form.
    EXPECT_EQ(encoded(Opcode::Text, test::ByteVec(126, 'a')).substr(0, 8), "817e007e");
    EXPECT_EQ(encoded(Opcode::Text, test::ByteVec(65535, 'a')).substr(0, 8), "817effff");
    const std::string big = encoded(Opcode::Text, test::ByteVec(65536, 'a'));
    EXPECT_EQ(big.size(), 2 * (10 + 65536u));
    // The flag only adds 0x40 to the first byte (0x82 becomes 0xc2); the length stays 0a, as the
    // encoder does not compress the payload itself.
    EXPECT_EQ(encoded(Opcode::Binary, test::ByteVec(10, 0), true).substr(0, 4), "c20a");
    EXPECT_EQ(encoded(Opcode::Pong, {}), "8a00");
    EXPECT_EQ(encoded(Opcode::Close, {}), "8800");
}

TEST(WebSocketEncode, EmptiesTheBufferFirst) {
    BytesMut out;
    encode_frame_into(Opcode::Text, test::bytes_of("first frame"), false, out);
    Bytes first = out.split_to(3);  // a slice handed out earlier stays valid
    encode_frame_into(Opcode::Pong, {}, false, out);
    EXPECT_EQ(test::hex(out.span()), "8a00");
    // The header for 11 bytes and the 'f': the second encode must not write over storage that the
    // slice still uses.
    EXPECT_EQ(test::hex(first.span()), "810b66");
    ASSERT_TRUE(encode_close_frame_into(1000, test::bytes_of("bye"), out));
    EXPECT_EQ(test::hex(out.span()), "880503e8627965");
}

TEST(WebSocketEncode, CloseFrameRefusalsLeaveTheBufferUntouched) {
    BytesMut out;
    // A known frame goes in first, so that 8a00 at the end shows that no refusal cleared or
    // extended it.
    encode_frame_into(Opcode::Pong, {}, false, out);
    for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) {
        auto r = encode_close_frame_into(code, {}, out);
        ASSERT_FALSE(r) << code;
        EXPECT_EQ(r.error().to_string(), "websocket close code is invalid") << code;
    }
    // The code is checked before the reason.
    auto both = encode_close_frame_into(1005, test::ByteVec(124, 'r'), out);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().to_string(), "websocket close code is invalid");
    // With the two code bytes, 124 would make 126, one past the 125 that a control frame may
    // carry.
    auto long_reason = encode_close_frame_into(1000, test::ByteVec(124, 'r'), out);
    ASSERT_FALSE(long_reason);
    EXPECT_EQ(long_reason.error().to_string(), "websocket close reason must not exceed 123 bytes");
    EXPECT_EQ(test::hex(out.span()), "8a00");

    // The longest reason that fits: 2 + 123 = 125 (0x7d), or 127 bytes with the header. 4999 is
    // 0x1387.
    ASSERT_TRUE(encode_close_frame_into(4999, test::ByteVec(123, 'r'), out));
    EXPECT_EQ(out.size(), 127u);
    EXPECT_EQ(test::hex(out.span()).substr(0, 8), "887d1387");
}

TEST(WebSocketMask, BlockLoopMatchesTheBytewiseDefinition) {
    const MaskKey key = {0x01, 0x80, 0x7F, 0xFE};
    // Lengths over several 32-byte blocks, each with every tail length.
    std::vector<std::uint8_t> src(100);
    for (std::size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<std::uint8_t>(i * 29 + 3);
    }
    for (std::size_t len = 0; len <= src.size(); ++len) {
        // Phases 4 and 5 run past the 4-byte key and must act as 0 and 1.
        for (std::size_t phase = 0; phase < 6; ++phase) {
            std::vector<std::uint8_t> dst(len);
            apply_mask(dst, std::span(src.data(), len), key, phase);
            for (std::size_t i = 0; i < len; ++i) {
                ASSERT_EQ(dst[i], src[i] ^ key[(phase + i) % 4]) << len << " " << phase << " " << i;
            }
        }
    }
    // In place.
    std::vector<std::uint8_t> data = src;
    apply_mask(data, data, key, 0);
    apply_mask(data, data, key, 0);
    EXPECT_EQ(data, src);
}

}  // namespace
}  // namespace velmor::websocket
