/*
 * Checks the payload decoders for the separate HTTP/2 frame types. A table row gives type, flags,
 * stream and payload; decode builds a Frame from them, calls the decoder for that type and hands
 * the result to describe, which turns success or failure into one line of text. Comparing text
 * lets a single table cover decoders with different result types.
 */
#include "frame/frame_payload.hpp"

#include <gtest/gtest.h>

#include "frame_test_util.hpp"

namespace velmor::frame {
namespace {

using test::hex;
using test::make_frame;
using test::unhex;

// Success goes through show; failure becomes the message plus the numeric error code in brackets,
// so a row checks both. In the table, [1] is PROTOCOL_ERROR and [6] is FRAME_SIZE_ERROR.
template <class T, class Show>
std::string describe(const PayloadResult<T>& r, Show show) {
    if (!r) {
        return r.error().to_string() + " [" + to_string(r.error().code()) + "]";
    }
    return show(*r);
}

// Optional parts appear in the text only when present: " end", " eoh" and " ack" for set flags, "
// dep=" for a decoded dependency. A row without them therefore also asserts their absence.
std::string decode(FrameType type, std::uint8_t f, std::uint32_t stream,
                   const std::string& payload) {
    // The frame stays alive until the text has been built, so the formatters may read payload
    // views that depend on it.
    const Frame frame = make_frame(type, f, stream, payload);
    switch (type) {
        case FrameType::DATA:
            return describe(decode_data_payload(frame), [](const DataPayload& p) {
                return "data=" + hex(p.data.view()) + (p.end_stream ? " end" : "");
            });
        case FrameType::HEADERS:
            return describe(decode_headers_payload(frame), [](const HeadersPayload& p) {
                std::string s = "fragment=" + hex(p.fragment.view());
                // Tests presence, not value: a dependency on stream 0 would still be printed.
                if (p.stream_dependency) {
                    s += " dep=" + std::to_string(*p.stream_dependency);
                }
                return s + (p.end_headers ? " eoh" : "") + (p.end_stream ? " end" : "");
            });
        case FrameType::PRIORITY:
            return describe(decode_priority_payload(frame),
                            [](std::uint32_t dep) { return "dep=" + std::to_string(dep); });
        case FrameType::RST_STREAM:
            return describe(decode_rst_stream_payload(frame),
                            [](ErrorCode c) { return "code=" + to_string(c); });
        case FrameType::PING:
            return describe(decode_ping_payload(frame), [](const PingPayload& p) {
                // The eight opaque bytes are viewed as characters only so that hex can take them;
                // the length is fixed because a PING payload of another size is rejected by the
                // decoder.
                return "ping=" +
                       hex(std::string_view(reinterpret_cast<const char*>(p.opaque_data.data()),
                                            8)) +
                       (p.ack ? " ack" : "");
            });
        case FrameType::GOAWAY:
            return describe(decode_goaway_payload(frame), [](const GoawayPayload& p) {
                return "last=" + std::to_string(p.last_stream_id) + " code=" + to_string(p.code) +
                       " debug=" + std::string(p.debug_data.view());
            });
        case FrameType::WINDOW_UPDATE:
            return describe(decode_window_update_payload(frame),
                            [](std::uint32_t inc) { return "increment=" + std::to_string(inc); });
        // Listed by name instead of under a default label, so a compiler that checks enum switches
        // can point out a newly added frame type.
        case FrameType::SETTINGS:
        case FrameType::PUSH_PROMISE:
        case FrameType::CONTINUATION:
            break;
    }
    return "unsupported";
}

// Rows are grouped by frame type and mostly pair an accepted payload with the nearest rejected
// one, such as padding that just fits and padding one byte too long.
TEST(FramePayload, StreamLengthAndPaddingRules) {
    struct Case {
        const char* name;
        FrameType type;
        std::uint8_t flags;
        std::uint32_t stream;
        std::string payload;
        const char* expected;
    };
    using F = FrameType;
    const std::uint8_t P = flags::kPadded;
    const std::uint8_t PR = flags::kPriority;
    // With PADDED the first byte is the pad length, and the padding must fit in what follows: 02
    // 'a' 'b' 00 00 yields "ab", but 03 'a' 'b' has two bytes left for three of padding. In
    // HEADERS the pad length comes before the five priority bytes, so 00 00000003 is too short:
    // after the pad byte four remain. In 01 00000007 1f 'a' 'b' 00, the dependency is 7, the
    // fragment "ab" and the last byte padding. The top bit of a 32-bit stream field or increment
    // is ignored, so 80000005 reads as 5.
    const Case cases[] = {
        {"data plain", F::DATA, flags::kEndStream, 1, "abc", "data=616263 end"},
        {"data on stream 0", F::DATA, 0, 0, "abc", "DATA frames must not use stream 0 [1]"},
        {"data padded, empty payload", F::DATA, P, 1, "",
         "padded DATA frame was missing padding [1]"},
        {"data pad 0 and one byte", F::DATA, P, 1, unhex("00"), "data="},
        {"data pad fits", F::DATA, P, 1, unhex("02") + "ab" + unhex("0000"), "data=6162"},
        {"data pad equals length", F::DATA, P, 1, unhex("03") + "ab",
         "DATA padding exceeded frame payload [1]"},
        {"headers plain", F::HEADERS, flags::kEndHeaders | flags::kEndStream, 1, "ab",
         "fragment=6162 eoh end"},
        {"headers padded empty", F::HEADERS, P | PR, 1, "",
         "HEADERS frame with PADDED flag had no pad length [1]"},
        {"headers padded, pad == length", F::HEADERS, P, 1, unhex("02") + "a",
         "HEADERS frame padding exceeded payload length [1]"},
        {"headers padded, empty fragment", F::HEADERS, P, 1, unhex("01") + "a", "fragment="},
        {"headers padded", F::HEADERS, P, 1, unhex("01") + "abz", "fragment=6162"},
        {"headers priority only, 5 bytes", F::HEADERS, PR, 1, unhex("8000000310"),
         "fragment= dep=3"},
        {"headers priority short", F::HEADERS, PR, 1, unhex("00000003"),
         "HEADERS frame with PRIORITY flag was too short [1]"},
        {"headers padded+priority short", F::HEADERS, P | PR, 1, unhex("0000000003"),
         "HEADERS frame with PRIORITY flag was too short [1]"},
        {"headers padded+priority pad too long", F::HEADERS, P | PR, 1, unhex("01000000031f"),
         "HEADERS frame padding exceeded payload length [1]"},
        {"headers padded+priority", F::HEADERS, P | PR, 1,
         unhex("01000000071f") + "ab" + unhex("00"), "fragment=6162 dep=7"},
        {"priority", F::PRIORITY, 0, 1, unhex("800000050f"), "dep=5"},
        {"priority on stream 0", F::PRIORITY, 0, 0, unhex("000000050f"),
         "PRIORITY frame must not use stream 0 [1]"},
        {"priority of 4 bytes", F::PRIORITY, 0, 1, unhex("00000005"),
         "PRIORITY payload must be 5 bytes [6]"},
        {"rst stream keeps any code", F::RST_STREAM, 0, 1, unhex("deadbeef"), "code=3735928559"},
        {"rst stream on stream 0", F::RST_STREAM, 0, 0, unhex("00000008"),
         "RST_STREAM frame must not use stream 0 [1]"},
        {"rst stream of 5 bytes", F::RST_STREAM, 0, 1, unhex("0000000800"),
         "RST_STREAM payload must be 4 bytes [6]"},
        {"ping", F::PING, flags::kAck, 0, "12345678", "ping=3132333435363738 ack"},
        {"ping on stream 1", F::PING, 0, 1, "12345678", "PING frame must use stream 0 [1]"},
        {"ping of 7 bytes", F::PING, 0, 0, "1234567", "PING payload must be 8 bytes [6]"},
        {"goaway", F::GOAWAY, 0, 0, unhex("8000000500000002") + "bye", "last=5 code=2 debug=bye"},
        {"goaway of 7 bytes", F::GOAWAY, 0, 0, unhex("00000005000000"), "invalid GOAWAY frame [1]"},
        {"goaway on stream 1", F::GOAWAY, 0, 1, unhex("0000000500000000"),
         "invalid GOAWAY frame [1]"},
        {"window update", F::WINDOW_UPDATE, 0, 0, unhex("80000001"), "increment=1"},
        {"window update zero is the caller's", F::WINDOW_UPDATE, 0, 5, unhex("00000000"),
         "increment=0"},
        {"window update of 3 bytes", F::WINDOW_UPDATE, 0, 0, unhex("000001"),
         "WINDOW_UPDATE payload must be 4 bytes [6]"},
    };
    // EXPECT keeps the loop going after a failure, so one run reports every failing row by name.
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.type, c.flags, c.stream, c.payload), c.expected) << c.name;
    }
}

// Codes print as unsigned decimal even without a named enumerator; 0xffffffff would read -1 if it
// passed through a signed int. The bracketed codes in the payload table depend on this format.
TEST(ErrorCode, DisplaysAsDecimal) {
    EXPECT_EQ(to_string(ErrorCode::REFUSED_STREAM), "7");
    EXPECT_EQ(to_string(ErrorCode::CANCEL), "8");
    EXPECT_EQ(to_string(static_cast<ErrorCode>(0xffffffffu)), "4294967295");
}

}  // namespace
}  // namespace velmor::frame
