#include "websocket/deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/held_input.hpp"
#include "websocket/codec/decode.hpp"
#include "websocket/inbound_hold.hpp"
#include "ws_test_support.hpp"

namespace velmor::websocket {
namespace {

using test::ByteVec;

// Raw inflate with an independent zlib stream, as a receiving peer would.
std::string peer_inflate(std::span<const std::uint8_t> data) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::vector<std::uint8_t> in(data.begin(), data.end());
    in.insert(in.end(), {0x00, 0x00, 0xFF, 0xFF});
    std::string out(1 << 20, '\0');
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int ret = inflate(&z, Z_SYNC_FLUSH);
    EXPECT_TRUE(ret == Z_OK || ret == Z_STREAM_END) << ret;
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

ByteVec compressed(PerMessageDeflateEnabled& mode, const ByteVec& payload) {
    auto out = mode.compressor.compress_message(payload);
    EXPECT_TRUE(out && out->has_value());
    return ByteVec(out->value().begin(), out->value().end());
}

TEST(WebSocketDeflate, CompressesOnlyWhenSmaller) {
    auto mode = test::make_enabled();
    auto empty = compress_payload_for_mode(mode, {});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    const ByteVec as(1000, 'a');
    auto small = compress_payload_for_mode(mode, as);
    ASSERT_TRUE(small && small->has_value());
    const Bytes& out = **small;
    EXPECT_LT(out.size(), 100u);
    ASSERT_GE(out.size(), 4u);
    EXPECT_NE(test::hex(out.span().last(4)), "0000ffff");
    EXPECT_EQ(peer_inflate(out.span()), std::string(1000, 'a'));

    auto random = compress_payload_for_mode(mode, ByteVec{0x9C, 0x3E});
    ASSERT_TRUE(random);
    EXPECT_FALSE(random->has_value());

    // Each message stands alone: the same input gives the same output again.
    auto again = compress_payload_for_mode(mode, as);
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(test::hex((*again)->span()), test::hex(out.span()));
    EXPECT_EQ(peer_inflate((*again)->span()), std::string(1000, 'a'));
}

TEST(WebSocketDeflate, RoundTripsMessagesThatFillTheOutputExactly) {
    // Incompressible data makes the deflate output end at or near the reserved room, where
    // zlib answers Z_BUF_ERROR ("no progress") on the call that finishes the flush.
    auto mode = test::make_enabled();
    std::uint32_t seed = 12345;
    for (std::size_t size : {1u, 17u, 255u, 4096u, 70000u}) {
        ByteVec payload(size);
        for (auto& b : payload) {
            seed = seed * 1103515245 + 12345;
            b = static_cast<std::uint8_t>(seed >> 16);
        }
        // Half compressible, half random, so that some sizes do compress.
        for (std::size_t i = 0; i < size / 2; ++i) {
            payload[i] = 'z';
        }
        auto out = mode.compressor.compress_message(payload);
        ASSERT_TRUE(out) << size;
        if (out->has_value()) {
            auto back = mode.inflater.inflate_message((*out)->span(), std::nullopt);
            ASSERT_TRUE(back) << size;
            EXPECT_EQ(back->view(),
                      std::string_view(reinterpret_cast<const char*>(payload.data()), size));
        }
    }
}

TEST(WebSocketDeflate, InflatesLargeMessagesCompletely) {
    // Long runs make zlib hold back output when the room runs out; none may be lost.
    auto mode = test::make_enabled();
    ByteVec payload;
    for (int i = 0; i < 300000; ++i) {
        payload.push_back(static_cast<std::uint8_t>(i % 251 == 0 ? i : 'q'));
    }
    const ByteVec packed = compressed(mode, payload);
    auto back = mode.inflater.inflate_message(packed, std::nullopt);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), back->begin()));
    // The limit counts inflated bytes: exactly the size passes, one less fails.
    EXPECT_TRUE(mode.inflater.inflate_message(packed, payload.size()));
    EXPECT_TRUE(mode.inflater.inflate_message(packed, std::numeric_limits<std::uint64_t>::max()));
    auto over = mode.inflater.inflate_message(packed, payload.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().close_code(), 1009);
}

TEST(WebSocketDeflate, DecompressionBombStopsAtTheLimit) {
    auto mode = test::make_enabled();
    // 10,000 bytes compress to a few dozen.
    const ByteVec ten_k = compressed(mode, ByteVec(10'000, 'a'));
    ASSERT_LT(ten_k.size(), 64u);
    {
        WebSocketCodec codec(100);
        codec.push_segment(
            Bytes::copy_from(std::span<const std::uint8_t>(test::client_frame(0xC2, ten_k))));
        auto r = codec.decode_next_with_inflater(mode);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, WebSocketProtocolError::MessageOverLimit);
        EXPECT_EQ(r.error().close_code(), 1009);
        EXPECT_LE(mode.inflater.output_capacity(), 128u);
    }
    {
        WebSocketCodec codec(std::nullopt);
        codec.push_segment(
            Bytes::copy_from(std::span<const std::uint8_t>(test::client_frame(0xC2, ten_k))));
        auto r = codec.decode_next_with_inflater(mode);
        ASSERT_TRUE(r && r->has_value());
        EXPECT_EQ(test::render(**r), "binary:" + test::hex(ByteVec(10'000, 'a')));
    }
    // 64 MiB of zeros from a ~64 KiB frame, against a 1 MiB limit.
    constexpr std::uint64_t limit = 1 << 20;
    const ByteVec bomb = compressed(mode, ByteVec(64u << 20, 0));
    ASSERT_LT(bomb.size(), limit);
    WebSocketCodec codec(limit);
    codec.push_segment(
        Bytes::copy_from(std::span<const std::uint8_t>(test::client_frame(0xC2, bomb))));
    auto r = codec.decode_next_with_inflater(mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().close_code(), 1009);
    EXPECT_LE(mode.inflater.output_capacity(), limit + 1);
    EXPECT_EQ(codec.buffered_bytes(), 0u);
}

// A message whose inflation finds no room under its hold pauses, holding its payload and
// what it inflated so far (charged as the output grew, and within the floor), and goes on
// where it stopped once there is room: it comes out whole and exact, whether it paused
// before its first step or half-way (its state kept apart from the thread's stream, which
// inflates other messages meanwhile).
TEST(WebSocketDeflate, InflationUnderAHoldPausesWithoutRoomAndGoesOnWhenThereIsSome) {
    auto mode = test::make_enabled();
    ByteVec rows;  // compresses so little that its first step is past the floor
    for (int i = 0; rows.size() < (1u << 20); ++i) {
        for (char c : "row " + std::to_string(i * 7919 % 100003) + ";") {
            rows.push_back(static_cast<std::uint8_t>(c));
        }
    }
    ByteVec sparse(4u << 20, 0);  // a few KiB compressed: a few steps fit under the floor
    for (std::size_t i = 0; i < sparse.size(); i += 65536) {
        sparse[i] = static_cast<std::uint8_t>(i >> 16);
    }
    struct Case {
        const char* name;
        const ByteVec& payload;
    };
    for (const Case& c :
         {Case{"paused before its first step", rows}, Case{"paused half-way", sparse}}) {
        SCOPED_TRACE(c.name);
        const ByteVec packed = compressed(mode, c.payload);
        auto account = std::make_shared<HeldAccount>();
        InboundHold hold(account);
        auto others = std::make_shared<HeldAccount>();
        auto over_the_bound =
            std::make_unique<HeldBytes>(others, kHeldInputFloor + kHeldInputBound);

        hold.set_assembling(packed.size());  // as the session charged it when it arrived
        auto first = mode.inflater.inflate_held(Bytes::copy_from(packed), std::nullopt, hold);
        ASSERT_TRUE(first);
        EXPECT_FALSE(first->has_value());
        ASSERT_TRUE(mode.inflater.paused());
        EXPECT_EQ(account->held(), packed.size() + mode.inflater.output_capacity())
            << "charged as it grew";
        EXPECT_LT(mode.inflater.output_capacity(), kHeldInputFloor);
        EXPECT_FALSE(hold.has_room_for(mode.inflater.wanted_room()));

        // Another session's message on the thread's stream meanwhile.
        auto other = test::make_enabled();
        const ByteVec hello(5000, 'h');
        auto between = other.inflater.inflate_message(compressed(other, hello), std::nullopt);
        ASSERT_TRUE(between);
        EXPECT_EQ(between->size(), hello.size());

        auto still = mode.inflater.resume_message(std::nullopt, hold);
        ASSERT_TRUE(still);
        EXPECT_FALSE(still->has_value()) << "no room yet";
        over_the_bound.reset();
        auto done = mode.inflater.resume_message(std::nullopt, hold);
        ASSERT_TRUE(done && done->has_value());
        EXPECT_FALSE(mode.inflater.paused());
        ASSERT_EQ((*done)->size(), c.payload.size());
        EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(), (*done)->begin()));
        EXPECT_EQ(mode.inflater.held_bytes(), 0u) << "the message took its memory";
    }
}

}  // namespace
}  // namespace velmor::websocket
