/*
 * Checks parse_settings in two ways: one table compares the resulting values or error message as
 * text, the other the error code that goes to the peer. Payloads are put together from entry,
 * wrapped in a frame by make_frame and parsed in one call, so rows can show which rule wins when
 * several are broken and which value wins when an identifier repeats.
 */
#include "frame/settings.hpp"

#include <gtest/gtest.h>

#include "frame_test_util.hpp"

namespace velmor::frame {
namespace {

using test::make_frame;
using test::unhex;

// Encodes one setting as 6 bytes, high byte first: a 16-bit identifier and a 32-bit value. Joined
// entries keep their order, which the repeat cases rely on.
std::string entry(std::uint16_t id, std::uint32_t value) {
    std::string e;
    e.push_back(static_cast<char>(id >> 8));
    e.push_back(static_cast<char>(id));
    for (int shift : {24, 16, 8, 0}) {
        e.push_back(static_cast<char>(value >> shift));
    }
    return e;
}

std::string describe(const Result<PeerSettingsUpdate>& r) {
    if (!r) {
        return r.error().to_string();
    }
    // A dash marks a setting the peer did not send, which keeps it apart from an explicit 0.
    auto opt = [](const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "-"; };
    // The frame size is not optional: 0 stands for not sent, which is unambiguous because a
    // received 0 is an error.
    return "table=" + opt(r->header_table_size) + " window=" + opt(r->initial_window_size) +
           " frame=" + std::to_string(r->max_frame_size);
}

TEST(ParseSettings, RulesInOrder) {
    struct Case {
        const char* name;
        std::uint8_t flags;
        std::uint32_t stream;
        std::string payload;
        const char* expected;
    };
    // Entries apply in order and the last one wins: table 100 then 0 gives 0. The window is judged
    // by its final value, so 2^31 followed by 65535 passes, whereas a frame size of 0 fails
    // although a valid one follows. Accepted frame sizes run from 16384 to 2^24 - 1, both
    // included. Push and connect values above 1 are refused, and identifiers such as 7 or 0xffff
    // change nothing.
    const Case cases[] = {
        {"empty", 0, 0, "", "table=- window=- frame=0"},
        {"stream not 0 before anything else", flags::kAck, 1, "x",
         "SETTINGS frame must use stream 0"},
        {"ack with payload", flags::kAck, 0, entry(1, 1),
         "SETTINGS ack frame must have an empty payload"},
        {"empty ack", flags::kAck, 0, "", "table=- window=- frame=0"},
        {"length not a multiple of 6", 0, 0, entry(1, 1) + "x",
         "SETTINGS payload length must be a multiple of 6"},
        {"remembered values, last wins", 0, 0,
         entry(1, 100) + entry(4, 10) + entry(1, 0) + entry(5, 20000) + entry(4, 65535),
         "table=0 window=65535 frame=20000"},
        {"window 2^31 then 65535 passes", 0, 0, entry(4, 0x80000000u) + entry(4, 65535),
         "table=- window=65535 frame=0"},
        {"window above 2^31 - 1", 0, 0, entry(4, 0x80000000u),
         "SETTINGS_INITIAL_WINDOW_SIZE exceeds the protocol limit"},
        {"window at 2^31 - 1", 0, 0, entry(4, 0x7fffffffu), "table=- window=2147483647 frame=0"},
        {"enable push 1", 0, 0, entry(2, 1), "table=- window=- frame=0"},
        {"enable push 2", 0, 0, entry(2, 2), "invalid SETTINGS_ENABLE_PUSH value"},
        {"connect protocol 2", 0, 0, entry(8, 2), "invalid SETTINGS_ENABLE_CONNECT_PROTOCOL value"},
        {"max frame size 0 fails even before a valid one", 0, 0, entry(5, 0) + entry(5, 16384),
         "invalid SETTINGS_MAX_FRAME_SIZE value"},
        {"max frame size 16383", 0, 0, entry(5, 16383),
         "SETTINGS_MAX_FRAME_SIZE is outside the valid range"},
        {"max frame size 2^24", 0, 0, entry(5, 1u << 24),
         "SETTINGS_MAX_FRAME_SIZE is outside the valid range"},
        {"max frame size bounds", 0, 0, entry(5, 16384) + entry(5, (1u << 24) - 1),
         "table=- window=- frame=16777215"},
        {"ignored identifiers", 0, 0,
         entry(0, 5) + entry(3, 0) + entry(6, 1) + entry(7, 9) + entry(9, 9) + entry(0xffff, 1),
         "table=- window=- frame=0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            describe(parse_settings(make_frame(FrameType::SETTINGS, c.flags, c.stream, c.payload))),
            c.expected)
            << c.name;
    }
}

// The frame-level rules answer with their own codes (RFC 9113 §6.5): a misplaced SETTINGS
// is a PROTOCOL_ERROR, a payload of the wrong size a FRAME_SIZE_ERROR, and the stream is
// looked at before the length.
TEST(ParseSettings, FrameRulesCarryTheirWireCode) {
    struct Case {
        const char* name;
        std::uint8_t flags;
        std::uint32_t stream;
        std::string payload;
        ErrorCode code;
    };
    // The first row breaks two rules at once, stream and length, and the code shows which is
    // checked first. The last row has a valid frame but a bad value, which is also a
    // PROTOCOL_ERROR.
    const Case cases[] = {
        {"stream 1 with a bad length", 0, 1, "x", ErrorCode::PROTOCOL_ERROR},
        {"ack with six bytes", flags::kAck, 0, entry(4, 1), ErrorCode::FRAME_SIZE_ERROR},
        {"seven bytes", 0, 0, entry(4, 1) + "x", ErrorCode::FRAME_SIZE_ERROR},
        {"push 2", 0, 0, entry(2, 2), ErrorCode::PROTOCOL_ERROR},
    };
    for (const Case& c : cases) {
        auto r = parse_settings(make_frame(FrameType::SETTINGS, c.flags, c.stream, c.payload));
        // ASSERT leaves the test here, because error() below is only meaningful on a failed
        // result; the same goes for the pointer check before e is used.
        ASSERT_FALSE(r) << c.name;
        const H2Error* e = r.error().get_if<H2Error>();
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->code(), c.code) << c.name;
    }
}

}  // namespace
}  // namespace velmor::frame
