/*
 * Feeds client bytes to WebSocketCodec and compares the frames and errors it yields, rendered as
 * strings, with the expected ones. Bytes enter through push_segment or, for a large binary
 * payload, straight into direct_room followed by commit_direct; decode_next then gives a frame, an
 * empty result when more input is needed, or an error. A table covers the protocol rules and runs
 * each input through feed_every_way, so the way the bytes are split may not change the result. The
 * tests after it watch what the table cannot show: how much is buffered, what a failure consumes
 * and how early an oversized frame is refused.
 */
#include "websocket/codec/decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ws_test_support.hpp"

namespace velmor::websocket {
namespace {

using test::bytes_of;
using test::ByteVec;
using test::client_frame;
using test::concat;

// An error is rendered as "error:", the close code it leads to and its text, so a case checks the
// code and the message together.
const std::string masked_error = "error:1002:client websocket frames must be masked";
const std::string rsv_error = "error:1002:websocket extensions are not negotiated";
const std::string opcode_error = "error:1002:unsupported websocket opcode";
const std::string control_opcode_error = "error:1002:unsupported websocket control opcode";
const std::string control_error = "error:1002:invalid websocket control frame";
const std::string close_code_error =
    "error:1002:websocket close frame contained an invalid close code";
const std::string limit_error = "error:1009:websocket message exceeded the configured limit";
const std::string deflate_error = "error:1002:invalid permessage-deflate payload";

ByteVec repeat(std::uint8_t byte, std::size_t n) {
    return ByteVec(n, byte);
}

// The code goes first in network byte order: 1000 = 0x03E8 gives 03 e8, followed by the reason.
// The cast of the code to one byte keeps just its low half.
ByteVec close_payload(std::uint16_t code, std::string_view reason = {}) {
    ByteVec out{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    out.insert(out.end(), reason.begin(), reason.end());
    return out;
}

// A frame header alone, with the test mask key: enough for failures found in the header.
ByteVec header(std::initializer_list<std::uint8_t> bytes) {
    // Only the key is appended, so the caller has to set the mask bit in the second byte: 0xFE is
    // that bit plus 126, which announces a 16-bit length.
    ByteVec out(bytes);
    out.insert(out.end(), test::test_key.begin(), test::test_key.end());
    return out;
}

ByteVec from_hex(std::string_view text) {
    ByteVec out;
    // Takes two digits per byte; the bound i + 1 leaves out a last digit without a partner.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The rows fill these fields by position. limit and deflate come last with defaults, so a plain
// row can stop early, while a deflate row without a limit has to write std::nullopt to reach the
// flag.
struct DecodeCase {
    std::string name;
    ByteVec input;
    std::vector<std::string> expected;
    std::optional<std::uint64_t> limit = std::nullopt;
    bool deflate = false;
};

// Some rows pin the order of the checks. A reserved opcode announcing 0x03E9 = 1001 bytes under a
// limit of 1000 fails by the limit and not by the opcode, and an unmasked frame hides the valid
// one behind it, because decoding stops at the first error. The limit is inclusive and covers the
// whole message: fragments of 500 and 500 pass at 1000, while 600 and 600 fail although each of
// them would fit.
std::vector<DecodeCase> decode_cases() {
    // The first byte holds the final bit 0x80, RSV1 to RSV3 as 0x40, 0x20 and 0x10, and the
    // opcode: 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 0xA pong. So 0x41 opens a
    // compressed text message in fragments, and 0x80 ends it. In the first row 0x85 is the mask
    // bit plus length 5, the next four bytes are the key, and 0x7f ^ 0x37 = 0x48 gives the "H".
    std::vector<DecodeCase> cases = {
        // RFC 6455 §5.7
        {"masked Hello", from_hex("818537fa213d7f9f4d5158"), {"text:Hello"}},
        {"masked pong with Hello", from_hex("8a8537fa213d7f9f4d5158"), {"pong"}},
        {"fragmented Hel lo",
         concat({client_frame(0x01, bytes_of("Hel")), client_frame(0x80, bytes_of("lo"))}),
         {"text:Hello"}},
        {"empty text", client_frame(0x81, {}), {"text:"}},
        {"binary of 256 bytes",
         client_frame(0x82, repeat(0xAB, 256)),
         {"binary:" + test::hex(repeat(0xAB, 256))}},
        {"two messages in a row",
         concat({client_frame(0x81, bytes_of("one")), client_frame(0x82, {0x01, 0x02})}),
         {"text:one", "binary:0102"}},
        {"ping between fragments",
         concat({client_frame(0x01, bytes_of("Hel")), client_frame(0x89, bytes_of("p")),
                 client_frame(0x00, bytes_of("l")), client_frame(0x80, bytes_of("o"))}),
         {"ping:70", "text:Hello"}},
        {"ping of 125 bytes",
         client_frame(0x89, repeat(0x11, 125)),
         {"ping:" + test::hex(repeat(0x11, 125))}},

        // Header failures
        {"unmasked text", concat({{0x81, 0x05}, bytes_of("Hello")}), {masked_error}},
        {"nothing after an error",
         concat({{0x81, 0x01, 'a'}, client_frame(0x81, bytes_of("b"))}),
         {masked_error}},
        {"RSV1 without deflate", client_frame(0xC1, bytes_of("a")), {rsv_error}},
        {"RSV2", client_frame(0xA1, bytes_of("a")), {rsv_error}},
        {"RSV3", client_frame(0x91, bytes_of("a")), {rsv_error}},
        {"RSV2 with deflate", client_frame(0xA1, bytes_of("a")), {rsv_error}, std::nullopt, true},
        {"16-bit length of 125",
         header({0x82, 0xFE, 0x00, 0x7D}),
         {"error:1002:websocket frame used non-canonical 16-bit length encoding"}},
        {"64-bit length of 65535",
         header({0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
         {"error:1002:websocket frame used non-canonical 64-bit length encoding"}},
        {"64-bit length with the top bit",
         header({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}),
         {"error:1002:websocket frame used the reserved high bit in 64-bit length encoding"}},
        {"ping announcing 126 bytes", header({0x89, 0xFE, 0x00, 0x7E}), {control_error}},
        {"close announcing 200 bytes", header({0x88, 0xFE, 0x00, 0xC8}), {control_error}},

        // Fragmentation and control frames
        {"non-final ping", client_frame(0x09, bytes_of("a")), {control_error}},
        {"continuation without a message",
         client_frame(0x80, bytes_of("a")),
         {"error:1002:unexpected websocket continuation frame"}},
        {"new text while fragmented",
         concat({client_frame(0x01, bytes_of("a")), client_frame(0x81, bytes_of("b"))}),
         {"error:1002:received a new websocket data frame before the fragmented message "
          "completed"}},
        {"empty close", client_frame(0x88, {}), {"close:1005:"}},
        {"close 1000", client_frame(0x88, close_payload(1000)), {"close:1000:"}},
        {"close 1000 bye", client_frame(0x88, close_payload(1000, "bye")), {"close:1000:bye"}},
        {"close of 1 byte",
         client_frame(0x88, {0x03}),
         {"error:1002:websocket close frame payload was truncated"}},
        {"close 5000", client_frame(0x88, close_payload(5000)), {close_code_error}},
        {"close reason of 123 bytes",
         client_frame(0x88, close_payload(4000, std::string(123, 'r'))),
         {"close:4000:" + std::string(123, 'r')}},

        // UTF-8
        {"text with a bad byte",
         client_frame(0x81, {'a', 0xFF}),
         {"error:1007:websocket frame payload was not valid UTF-8: invalid utf-8 sequence of 1 "
          "bytes from index 1"}},
        {"text with a bad continuation",
         client_frame(0x81, {'a', 'b', 0xE2, 0x28, 0xA1}),
         {"error:1007:websocket frame payload was not valid UTF-8: invalid utf-8 sequence of 1 "
          "bytes from index 2"}},
        {"text ending inside a sequence",
         client_frame(0x81, {'a', 'b', 0xE2, 0x82}),
         {"error:1007:websocket frame payload was not valid UTF-8: incomplete utf-8 byte "
          "sequence from index 2"}},
        {"fragmented text split inside a sequence",
         concat({client_frame(0x01, {'a', 0xE2}), client_frame(0x80, {0x82, 0xAC})}),
         {"text:a\xE2\x82\xAC"}},
        {"close reason with a bad byte",
         client_frame(0x88, {0x03, 0xE8, 0xFF}),
         {"error:1002:websocket frame payload was not valid UTF-8: invalid utf-8 sequence of 1 "
          "bytes from index 0"}},

        // Message size limit of 1000
        {"binary of 1000 bytes at the limit",
         client_frame(0x82, repeat(0x01, 1000)),
         {"binary:" + test::hex(repeat(0x01, 1000))},
         1000},
        {"binary announcing 1001 bytes", header({0x82, 0xFE, 0x03, 0xE9}), {limit_error}, 1000},
        {"reserved opcode announcing 1001 bytes",
         header({0x83, 0xFE, 0x03, 0xE9}),
         {limit_error},
         1000},
        {"fragments of 600 and 600",
         concat({client_frame(0x02, repeat(0x01, 600)), client_frame(0x80, repeat(0x02, 600))}),
         {limit_error},
         1000},
        {"fragments of 500 and 500 at the limit",
         concat({client_frame(0x02, repeat(0x01, 500)), client_frame(0x80, repeat(0x01, 500))}),
         {"binary:" + test::hex(repeat(0x01, 1000))},
         1000},

        // permessage-deflate (RFC 7692 §7.2.3)
        {"compressed Hello",
         client_frame(0xC1, from_hex("f248cdc9c90700")),
         {"text:Hello"},
         std::nullopt,
         true},
        {"compressed Hello in two fragments",
         concat({client_frame(0x41, from_hex("f248cd")), client_frame(0x80, from_hex("c9c90700"))}),
         {"text:Hello"},
         std::nullopt,
         true},
        {"stored block",
         client_frame(0xC1, from_hex("000500faff48656c6c6f00")),
         {"text:Hello"},
         std::nullopt,
         true},
        {"final block",
         client_frame(0xC1, from_hex("f348cdc9c9070000")),
         {"text:Hello"},
         std::nullopt,
         true},
        {"two blocks",
         client_frame(0xC1, from_hex("f24805000000ffffcac9c90700")),
         {"text:Hello"},
         std::nullopt,
         true},
        {"empty stored block", client_frame(0xC2, {0x00}), {"binary:"}, std::nullopt, true},
        {"uncompressed text with deflate",
         client_frame(0x81, bytes_of("Hi")),
         {"text:Hi"},
         std::nullopt,
         true},
        {"no context kept between messages",
         concat({client_frame(0xC1, from_hex("f248cdc9c90700")),
                 client_frame(0xC1, from_hex("f200110000"))}),
         {"text:Hello", deflate_error},
         std::nullopt,
         true},
        {"not deflate data",
         client_frame(0xC2, {0xFF, 0xFF, 0xFF}),
         {deflate_error},
         std::nullopt,
         true},
        {"RSV1 on a ping with deflate",
         client_frame(0xC9, {}),
         {"error:1002:websocket control frames must not use RSV1"},
         std::nullopt,
         true},
        {"RSV1 on a continuation with deflate",
         concat({client_frame(0x41, from_hex("f248cd")), client_frame(0xC0, from_hex("c9c90700"))}),
         {"error:1002:websocket continuation frames must not use RSV1"},
         std::nullopt,
         true},
        {"compressed text that is not UTF-8",
         client_frame(0xC1, from_hex("fa0f00")),
         {"error:1007:websocket frame payload was not valid UTF-8: invalid utf-8 sequence of 1 "
          "bytes from index 0"},
         std::nullopt,
         true},
    };
    // These are final frames with valid masking, 0x83 to 0x87, so the opcode is the sole reason to
    // refuse them.
    for (std::uint8_t opcode = 3; opcode <= 7; ++opcode) {
        cases.push_back({"reserved data opcode " + std::to_string(opcode),
                         client_frame(0x80 | opcode, bytes_of("x")),
                         {opcode_error}});
    }
    // The same for 0x8B to 0x8F, which have an error text of their own. The names show the opcode
    // in decimal, 11 to 15.
    for (std::uint8_t opcode = 0xB; opcode <= 0xF; ++opcode) {
        cases.push_back({"reserved control opcode " + std::to_string(opcode),
                         client_frame(0x80 | opcode, bytes_of("x")),
                         {control_opcode_error}});
    }
    // The payload is well formed, two bytes of code and a reason, so the code alone is at fault.
    // 1016, 1100 and 2000 sample the gap between 1015 and 2999.
    for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999}) {
        cases.push_back({"invalid close code " + std::to_string(code),
                         client_frame(0x88, close_payload(code, "r")),
                         {close_code_error}});
    }
    // 1000 to 1003 and 1007 to 1014 are covered in full; of 3000 to 4999 the ends and the step
    // from 3999 to 4000 are taken. Without a reason the rendered line ends in a colon.
    for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013,
                               1014, 3000, 3999, 4000, 4999}) {
        cases.push_back({"valid close code " + std::to_string(code),
                         client_frame(0x88, close_payload(code)),
                         {"close:" + std::to_string(code) + ":"}});
    }
    return cases;
}

TEST(WebSocketDecode, EveryCaseGivesTheSameFramesHoweverTheBytesArrive) {
    for (const DecodeCase& c : decode_cases()) {
        // Filled in by feed_every_way when the runs disagree; it has to stay empty.
        std::string mismatch;
        test::Transcript whole;
        // The two modes are different types, so the choice is between two calls and not between
        // two values. Each call gets a factory, which lets a run start with a mode of its own.
        if (c.deflate) {
            whole = test::feed_every_way(c.input, c.limit, test::make_enabled, mismatch);
        } else {
            whole = test::feed_every_way(
                c.input, c.limit, [] { return PerMessageDeflateDisabled{}; }, mismatch);
        }
        EXPECT_EQ(whole.lines, c.expected) << c.name;
        EXPECT_EQ(mismatch, "") << c.name;
    }
}

TEST(WebSocketDecode, BufferedFragmentsAndControlFramesNeedNoFurtherInput) {
    // Both fragments in one read: one call yields the message.
    WebSocketCodec codec(std::nullopt);
    codec.push_segment(Bytes::copy_from(std::span<const std::uint8_t>(
        concat({client_frame(0x01, bytes_of("Hel")), client_frame(0x80, bytes_of("lo"))}))));
    // decode_next goes past a fragment that completes nothing and on to the next frame, so an
    // empty result really means that input is missing and a caller need not call again without new
    // bytes.
    auto first = codec.decode_next();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ(test::render(**first), "text:Hello");
    EXPECT_EQ(codec.available(), 0u);

    // A fragment, a ping and the last fragment in one read: the ping, then the message.
    codec.push_segment(Bytes::copy_from(std::span<const std::uint8_t>(
        concat({client_frame(0x02, {0x01}), client_frame(0x89, {}), client_frame(0x80, {0x02})}))));
    auto ping = codec.decode_next();
    ASSERT_TRUE(ping && ping->has_value());
    EXPECT_EQ(test::render(**ping), "ping:");
    // A control frame may come between fragments. It is handed out at once, while the first
    // fragment stays in the codec for the next call.
    EXPECT_TRUE(codec.has_open_message());
    auto message = codec.decode_next();
    ASSERT_TRUE(message && message->has_value());
    EXPECT_EQ(test::render(**message), "binary:0102");
    EXPECT_FALSE(codec.has_open_message());
    auto idle = codec.decode_next();
    // Running out of input is a success without a frame; errors are kept for bytes that break the
    // protocol.
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->has_value());
}

TEST(WebSocketDecode, HeaderFailureConsumesNothing) {
    WebSocketCodec codec(std::nullopt);
    // The escape \x01 ends before the letter x, which is no hex digit, so these are three bytes.
    // The length byte 0x01 lacks the mask bit 0x80, and that is enough to refuse the frame.
    codec.push_segment(Bytes::from_static("\x81\x01x"));
    auto failure = codec.decode_next();
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().kind, WebSocketProtocolError::UnmaskedClientFrame);
    EXPECT_EQ(codec.available(), 3u);
}

TEST(WebSocketDecode, LargeFramePayloadIsReadIntoItsOwnBuffer) {
    // Above the lower bound, so the payload qualifies for a buffer of its own.
    ByteVec payload(kDirectPayloadMin + 100);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // As 13 is odd, the values repeat only after 256 bytes, so a piece written a little off
        // its place would show in the comparison.
        payload[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    const ByteVec frame = client_frame(0x82, payload);
    const ByteVec next = client_frame(0x81, bytes_of("after"));
    // The header size follows from the length form that client_frame picked, so it is computed and
    // not written down.
    const std::size_t header = frame.size() - payload.size();
    WebSocketCodec codec(std::nullopt);
    // The header and a few payload bytes arrive as a segment; the rest goes to the room.
    codec.push_segment(Bytes::copy_from(std::span(frame.data(), header + 5)));
    auto waiting = codec.decode_next();
    ASSERT_TRUE(waiting && !waiting->has_value());
    std::size_t at = header + 5;
    // The room covers just this frame's missing payload, its length less the 5 bytes already
    // pushed, so a direct read cannot run into the next frame.
    ASSERT_EQ(codec.direct_room().size(), frame.size() - at);
    // 1000 bytes and then whatever is left, so the second piece has to continue where the first
    // one stopped.
    for (std::size_t n : {std::size_t{1000}, frame.size() - header - 5 - 1000}) {
        // Asked for again on each round, because a commit moves the start of the room and shrinks
        // it.
        std::span<std::uint8_t> room = codec.direct_room();
        ASSERT_GE(room.size(), n);
        // The bytes go in still masked, as they would come from the peer; the comparison with the
        // plain payload further down shows that the codec removes the mask.
        std::copy_n(frame.data() + at, n, room.data());
        // The bytes have to be in the room before they are committed, and n may not be larger than
        // the room.
        codec.commit_direct(n);
        at += n;
    }
    EXPECT_TRUE(codec.direct_room().empty());
    // A segment pushed meanwhile closes the room until it is decoded.
    codec.push_segment(Bytes::copy_from(std::span<const std::uint8_t>(next)));
    EXPECT_TRUE(codec.direct_room().empty());
    // A complete payload becomes a message only through this call. It comes out ahead of the
    // segment that was pushed after it.
    auto message = codec.decode_next();
    ASSERT_TRUE(message && message->has_value());
    EXPECT_EQ(test::render(**message), "binary:" + test::hex(payload));
    auto after = codec.decode_next();
    ASSERT_TRUE(after && after->has_value());
    EXPECT_EQ(test::render(**after), "text:after");
    EXPECT_EQ(codec.buffered_bytes(), 0u);
}

TEST(WebSocketDecode, OnlyFramesWithinTheDirectBoundsGetTheirOwnBuffer) {
    // The rows sit on both sides of each bound: kDirectPayloadMin and kDirectPayloadMax themselves
    // still get a buffer, one less or one more does not.
    const struct {
        std::uint64_t length;
        std::uint8_t first;
        bool direct;
    } cases[] = {
        {kDirectPayloadMin - 1, 0x82, false}, {kDirectPayloadMin, 0x82, true},
        {kDirectPayloadMax, 0x82, true},      {kDirectPayloadMax + 1, 0x82, false},
        {kDirectPayloadMin, 0x81, false},  // text is checked for UTF-8 as it arrives
    };
    for (const auto& c : cases) {
        // The header alone, in the shortest length form.
        const bool short_form = c.length <= 0xFFFF;
        // 0xFE and 0xFF are the mask bit with 126 or 127, announcing two or eight length bytes.
        // There is no form for lengths up to 125 here, so kDirectPayloadMin has to stay well above
        // that.
        ByteVec head{c.first, static_cast<std::uint8_t>(short_form ? 0xFE : 0xFF)};
        // Writes the length from the high byte down, starting at shift 8 for two bytes and at 56
        // for eight: 0x1234 would give 12 34.
        for (int shift = short_form ? 8 : 56; shift >= 0; shift -= 8) {
            head.push_back(static_cast<std::uint8_t>(c.length >> shift));
        }
        head.insert(head.end(), test::test_key.begin(), test::test_key.end());
        WebSocketCodec codec(std::nullopt);
        codec.push_segment(Bytes::copy_from(std::span<const std::uint8_t>(head)));
        (void)codec.decode_next();
        // No payload has been pushed, so the room is either the whole announced length or nothing.
        EXPECT_EQ(codec.direct_room().size(), c.direct ? c.length : 0) << c.length;
        // A buffer of its own counts in full before a single payload byte has come; otherwise just
        // the header is held, which is shorter than the length tested here.
        EXPECT_EQ(codec.buffered_bytes() >= c.length, c.direct) << c.length;
    }
}

TEST(WebSocketDecode, OversizedFramesAreRefusedFromTheHeaderAlone) {
    // 2^40 bytes announced: refused with a limit, awaited (nothing allocated) without one.
    const ByteVec huge = header({0x82, 0xFF, 0, 0, 0x01, 0, 0, 0, 0, 0});
    // 1 << 20 is 1 MiB, far below the announced size, so the header is all that is needed to say
    // no.
    WebSocketCodec limited(1u << 20);
    limited.push_segment(Bytes::copy_from(std::span<const std::uint8_t>(huge)));
    auto refused = limited.decode_next();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().close_code(), 1009);

    WebSocketCodec unlimited(std::nullopt);
    unlimited.push_segment(Bytes::copy_from(std::span<const std::uint8_t>(huge)));
    auto waiting = unlimited.decode_next();
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->has_value());
    // What is held is the header itself, 2 + 8 + 4 = 14 bytes: the announced length alone does not
    // reserve memory for a frame this large.
    EXPECT_EQ(unlimited.buffered_bytes(), huge.size());
}

TEST(WebSocketDecode, FragmentedMessageStaysWithinTheLimit) {
    constexpr std::uint64_t limit = 10'000;
    WebSocketCodec codec(limit);
    // 100 fragments of 100 bytes reach the limit exactly; the joined buffer never holds
    // more than the limit even though it grows by doubling.
    for (int i = 0; i < 100; ++i) {
        // 0x02 opens a binary message and 0x00 continues it, both without the final bit, so the
        // message stays open and no round yields a frame.
        std::uint8_t first = i == 0 ? 0x02 : 0x00;
        codec.push_segment(Bytes::copy_from(
            std::span<const std::uint8_t>(client_frame(first, repeat(0x5A, 100)))));
        auto r = codec.decode_next();
        ASSERT_TRUE(r && !r->has_value()) << i;
        EXPECT_LE(codec.buffered_bytes(), limit) << i;
    }
    // One more byte, even in a final fragment, is refused at its header.
    codec.push_segment(Bytes::copy_from(std::span<const std::uint8_t>(header({0x80, 0x81}))));
    // 0x80 0x81 is a final continuation announcing one masked byte. 100 * 100 + 1 = 10'001 is
    // above the limit, and the byte itself is never pushed.
    auto over = codec.decode_next();
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, WebSocketProtocolError::MessageOverLimit);
}

// Large fragments are kept as they came and small ones gathered: while the message is
// incomplete the codec holds what arrived and no more (no doubled buffer), and the message
// is joined in order once its last fragment comes.
TEST(WebSocketDecode, FragmentsAreJoinedOnceTheMessageIsComplete) {
    struct Fragment {
        std::size_t size;
        std::uint8_t fill;
    };
    // Small fragments lie between large ones and at the end, so both ways of keeping them have to
    // work together. Each has its own letter, so a wrong order would show in the joined message.
    const std::vector<Fragment> fragments = {{40'000, 'a'}, {100, 'b'},    {200, 'c'},
                                             {70'000, 'd'}, {70'000, 'e'}, {300, 'f'}};
    WebSocketCodec codec(std::nullopt);
    ByteVec expected;
    std::size_t received = 0;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        const bool last = i + 1 == fragments.size();
        // Holds the whole first header byte: 0x02 for the first fragment, 0x00 in between and 0x80
        // for the last.
        const std::uint8_t opcode = (i == 0 ? 0x02 : 0x00) | (last ? 0x80 : 0x00);
        const ByteVec payload = repeat(fragments[i].fill, fragments[i].size);
        expected.insert(expected.end(), payload.begin(), payload.end());
        codec.push_segment(
            Bytes::copy_from(std::span<const std::uint8_t>(client_frame(opcode, payload))));
        auto r = codec.decode_next();
        ASSERT_TRUE(r) << i;
        if (!last) {
            ASSERT_FALSE(r->has_value()) << i;
            received += payload.size();
            // Payload alone is counted, as the headers are consumed by then: 40'000 after the
            // first fragment, 40'100 after the second, 40'300 after the third.
            EXPECT_EQ(codec.buffered_bytes(), received) << i;
            continue;
        }
        ASSERT_TRUE(r->has_value());
        // The two stars go through the result and the optional to the frame. std::get_if gives a
        // null pointer for another kind of frame, so the test fails cleanly and does not throw.
        const auto* message = std::get_if<BinaryMessage>(&**r);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(
            test::hex(ByteVec(message->payload.span().begin(), message->payload.span().end())),
            test::hex(expected));
    }
    // Handing out the joined message leaves none of its fragments behind in the codec.
    EXPECT_EQ(codec.buffered_bytes(), 0u);
}

TEST(WebSocketDecode, LargeFramesAndSegmentsAcrossReads) {
    // RFC 6455 §5.7: a 64 KiB binary message uses the 8-byte length.
    const ByteVec payload = [] {
        ByteVec p(65536);
        for (std::size_t i = 0; i < p.size(); ++i) {
            p[i] = static_cast<std::uint8_t>(i * 7);
        }
        return p;
    }();
    const ByteVec frame = client_frame(0x82, payload);
    // 65'536 is one more than 16 bits can hold, so the second byte is the mask bit plus 127.
    ASSERT_EQ(frame[1], 0xFF);
    // The header takes 2 + 8 + 4 = 14 bytes. The cuts split it after each of its first two bytes,
    // inside the length, and before the last byte of the key; the last list holds back the final
    // payload byte. Each list has to add up to the frame's size.
    for (std::vector<std::size_t> cuts :
         std::vector<std::vector<std::size_t>>{{frame.size()},
                                               {1, 1, 4, frame.size() - 6},
                                               {13, 3, frame.size() - 16},
                                               {frame.size() - 1, 1}}) {
        PerMessageDeflateDisabled mode;
        test::Transcript t = test::feed(frame, cuts, mode, std::nullopt);
        ASSERT_EQ(t.lines.size(), 1u);
        EXPECT_EQ(t.lines[0], "binary:" + test::hex(payload));
    }
    // Consumed segments are released.
    WebSocketCodec codec(std::nullopt);
    std::size_t at = 0;
    // The pieces are all pushed before the first decode, so a single call has to gather the 14
    // header bytes from four segments, 1 + 1 + 4 and the rest.
    for (std::size_t len : {std::size_t{1}, std::size_t{1}, std::size_t{4}, frame.size() - 6}) {
        codec.push_segment(Bytes::copy_from(std::span(frame.data() + at, len)));
        at += len;
    }
    auto r = codec.decode_next();
    ASSERT_TRUE(r && r->has_value());
    // available counts bytes still to be decoded and buffered_bytes what the codec holds, so both
    // have to drop to zero.
    EXPECT_EQ(codec.available(), 0u);
    EXPECT_EQ(codec.buffered_bytes(), 0u);
}

}  // namespace
}  // namespace velmor::websocket
