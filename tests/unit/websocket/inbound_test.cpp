/*
 * Feeds masked client frames through a WebSocketCodec into an InboundReader and checks what the
 * session would see. Codec, compression mode, session state and keepalive are passed into each
 * reader call, so the effects of one frame are spread: actions come back from the call, a close
 * answer and status land in the state, a pong changes the keepalive, and the byte count stays in
 * the reader. Bytes must be pushed into the codec before the reader can yield anything from them.
 * Actions are turned into short strings so that the tests compare plain lists.
 */
#include "websocket/session/inbound.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws_test_support.hpp"

namespace velmor::websocket {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::ByteVec;
using test::client_frame;
using test::concat;

// Binary and control payloads become hex, while text and close reasons stay readable. A violation
// keeps just its close code, so the wording of a failure can change without touching the tables.
// std::visit needs an overload for each alternative, so a new kind of action must get its string
// here before this compiles.
std::string render(const InboundAction& action) {
    struct Visitor {
        std::string operator()(const DeliverMessage& m) const {
            return m.kind == WebSocketFrameKind::Text ? "text:" + std::string(m.payload.view())
                                                      : "binary:" + test::hex(m.payload.span());
        }
        std::string operator()(const SendPong& p) const {
            return "pong:" + test::hex(p.payload.span());
        }
        std::string operator()(const PeerClosed& c) const {
            return "closed:" + std::to_string(c.code) + ":" + std::string(c.reason.view());
        }
        std::string operator()(const PeerViolated& v) const {
            return "violated:" + std::to_string(v.failure.close_code());
        }
    };
    return std::visit(Visitor{}, action);
}

// What one feed of the peer's bytes did to the session.
struct Outcome {
    std::vector<std::string> actions;
    std::string close_frame;  // hex of the queued answer, or "none"
    // Stays 1005, the code for "no status received", both when no close happened and when the
    // peer's close carried no code.
    std::uint16_t status = 0;
    // Counts payload bytes of delivered messages. "abc", a four-byte ping and five binary bytes
    // give 3 + 5 = 8, and a rejected message adds nothing.
    std::uint64_t received = 0;
    // run() begins with a ping outstanding, so this is true unless a pong was read.
    bool pong_deadline = false;
    // Compares all the fields, so a split run that differs from the whole run in any effect fails,
    // not just one with different actions.
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Pushes `input` in the given pieces, taking every action after each push, as the loop
// does after each read. The keepalive has a ping awaiting its pong.
Outcome run(const ByteVec& input, const std::vector<std::size_t>& cuts,
            std::optional<std::uint64_t> limit) {
    WebSocketCodec codec(limit);
    PerMessageDeflateDisabled mode;
    AcceptedWebSocketState state;
    const SteadyTime t0{std::chrono::seconds(1)};
    Keepalive keepalive(5s, 5s, t0);
    // Arms the pong deadline; without it the pong case could not show that a pong clears anything.
    keepalive.on_ping_sent(t0);
    InboundReader reader;
    Outcome out;
    std::size_t at = 0;
    // The cuts must add up to no more than the input size, since each one advances the offset by
    // its full length. Draining after each piece means a frame cut in half has to survive between
    // calls.
    for (std::size_t len : cuts) {
        codec.push_segment(Bytes::copy_from(std::span(input.data() + at, len)));
        at += len;
        for (auto& action : reader.drain(codec, mode, state, keepalive)) {
            out.actions.push_back(render(action));
        }
    }
    // The answer is taken after the last piece, so bytes that follow a close frame have had their
    // chance to disturb it.
    BytesMut frame;
    auto close = state.take_pending_close_frame(frame);
    out.close_frame = close ? test::hex(close->span()) : "none";
    out.status = state.session_status();
    out.received = reader.received_bytes();
    out.pong_deadline = keepalive.pong_deadline().has_value();
    return out;
}

TEST(InboundReader, ReactsToEachFrameHoweverTheBytesArrive) {
    struct Case {
        const char* name;
        ByteVec input;
        std::optional<std::uint64_t> limit;
        Outcome expected;
    };
    // A close payload starts with its code in big-endian order: 0x03E8 is 1000, followed by the
    // reason. The echo "880203e8" is a final close frame of length 2 holding the same code.
    const ByteVec close_bye = {0x03, 0xE8, 'b', 'y', 'e'};
    // The first argument of client_frame is the first header byte: 0x81 is a final text frame,
    // 0x01 a text start without the final bit, 0x80 the final continuation. The last two bytes of
    // an expected close frame are its code, as 03ea for 1002, 03ef for 1007 and 03f1 for 1009.
    const std::vector<Case> cases = {
        {"messages in order, counted",
         concat({client_frame(0x81, bytes_of("abc")), client_frame(0x89, bytes_of("ping")),
                 client_frame(0x82, {1, 2, 3, 4, 5})}),
         std::nullopt,
         {{"text:abc", "pong:70696e67", "binary:0102030405"}, "none", 1005, 8, true}},
        {"fragments with a ping between",
         concat({client_frame(0x01, bytes_of("He")), client_frame(0x89, {}),
                 client_frame(0x80, bytes_of("llo"))}),
         std::nullopt,
         {{"pong:", "text:Hello"}, "none", 1005, 5, true}},
        {"pong clears the pong deadline and yields nothing",
         client_frame(0x8A, bytes_of("x")),
         std::nullopt,
         {{}, "none", 1005, 0, false}},
        {"close with reason: echo without reason, frames behind it ignored",
         concat({client_frame(0x88, close_bye), client_frame(0x81, bytes_of("late"))}),
         std::nullopt,
         {{"closed:1000:bye"}, "880203e8", 1000, 0, true}},
        {"close without payload: empty close",
         client_frame(0x88, {}),
         std::nullopt,
         {{"closed:1005:"}, "8800", 1005, 0, true}},
        {"unmasked frame",
         ByteVec{0x81, 0x01, 'a'},
         std::nullopt,
         {{"violated:1002"}, "880203ea", 1002, 0, true}},
        {"text not UTF-8",
         concat({client_frame(0x81, bytes_of("ok")), client_frame(0x81, {0xC0})}),
         std::nullopt,
         {{"text:ok", "violated:1007"}, "880203ef", 1007, 2, true}},
        {"message at the limit",
         client_frame(0x82, ByteVec(10, 7)),
         10,
         {{"binary:07070707070707070707"}, "none", 1005, 10, true}},
        {"message one over the limit",
         client_frame(0x82, ByteVec(11, 7)),
         10,
         {{"violated:1009"}, "880203f1", 1009, 0, true}},
        {"fragmented message over the limit",
         concat({client_frame(0x02, ByteVec(6, 1)), client_frame(0x80, ByteVec(5, 1))}),
         10,
         {{"violated:1009"}, "880203f1", 1009, 0, true}},
        {"close with an invalid code",
         client_frame(0x88, {0x03, 0xED}),
         std::nullopt,
         {{"violated:1002"}, "880203ea", 1002, 0, true}},
        {"close with a reason that is not UTF-8",
         client_frame(0x88, {0x03, 0xE8, 0xFF}),
         std::nullopt,
         {{"violated:1002"}, "880203ea", 1002, 0, true}},
        {"continuation without a start",
         client_frame(0x80, bytes_of("x")),
         std::nullopt,
         {{"violated:1002"}, "880203ea", 1002, 0, true}},
        {"fragmented ping",
         client_frame(0x09, {}),
         std::nullopt,
         {{"violated:1002"}, "880203ea", 1002, 0, true}},
        {"reserved opcode",
         client_frame(0x83, {}),
         std::nullopt,
         {{"violated:1002"}, "880203ea", 1002, 0, true}},
    };
    for (const auto& c : cases) {
        const Outcome whole = run(c.input, {c.input.size()}, c.limit);
        EXPECT_EQ(whole, c.expected) << c.name;
        // Starts at 1 and stops before the size, so both pieces hold at least one byte and each
        // inner boundary is tried, including those inside the header and the mask.
        for (std::size_t split = 1; split < c.input.size(); ++split) {
            EXPECT_EQ(run(c.input, {split, c.input.size() - split}, c.limit), whole)
                << c.name << " split at " << split;
        }
        // The parentheses matter: they build one cut of length 1 per input byte, while braces
        // would build a list of two cuts.
        EXPECT_EQ(run(c.input, std::vector<std::size_t>(c.input.size(), 1), c.limit), whole)
            << c.name << " byte by byte";
    }
}

TEST(InboundReader, ConfiguredLimitZeroMeansNoLimit) {
    struct Case {
        std::uint64_t configured;
        std::size_t message;
        std::string expected;
    };
    // Nonzero limits are tried at the limit and one byte over it, which fixes the limit as
    // inclusive. Zero is tried with an empty message and with 1 MiB.
    const std::vector<Case> cases = {
        {0, 0, "binary:"},       {0, 1 << 20, "delivered"},   {1, 1, "binary:07"},
        {1, 2, "violated:1009"}, {65536, 65536, "delivered"}, {65536, 65537, "violated:1009"},
    };
    for (const auto& c : cases) {
        WebSocketCodec codec(message_size_limit(c.configured));
        PerMessageDeflateDisabled mode;
        AcceptedWebSocketState state;
        Keepalive keepalive(std::nullopt, std::nullopt, SteadyTime{});
        InboundReader reader;
        codec.push_segment(Bytes::copy_from(
            std::span<const std::uint8_t>(client_frame(0x82, ByteVec(c.message, 7)))));
        auto action = reader.next(codec, mode, state, keepalive);
        // Stops here if no action came, because the next line dereferences it.
        ASSERT_TRUE(action) << c.configured << " " << c.message;
        std::string seen = render(*action);
        // Keeps long hex dumps out of the table and the failure output. A violation does not start
        // with "binary:", so it still shows up as itself.
        if (c.message > 16 && seen.starts_with("binary:")) {
            seen = "delivered";
        }
        EXPECT_EQ(seen, c.expected) << c.configured << " " << c.message;
    }
}

TEST(InboundReader, ParkedMessageComesBackFirstAndCountsOnce) {
    WebSocketCodec codec(std::nullopt);
    PerMessageDeflateDisabled mode;
    AcceptedWebSocketState state;
    Keepalive keepalive(std::nullopt, std::nullopt, SteadyTime{});
    InboundReader reader;
    codec.push_segment(Bytes::copy_from(std::span<const std::uint8_t>(
        concat({client_frame(0x81, bytes_of("one")), client_frame(0x81, bytes_of("two"))}))));
    // Takes one action and leaves the second message unread, so the later drain has to merge the
    // parked one with what the codec still holds.
    auto first = reader.next(codec, mode, state, keepalive);
    ASSERT_TRUE(first);
    reader.park(std::move(*first));  // the application's channel is full
    EXPECT_TRUE(reader.has_parked());
    std::vector<std::string> seen;
    for (auto& action : reader.drain(codec, mode, state, keepalive)) {
        seen.push_back(render(action));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"text:one", "text:two"}));
    EXPECT_FALSE(reader.has_parked());
    // Three bytes for each message; counting the parked one again on its return would give 9.
    EXPECT_EQ(reader.received_bytes(), 6u);
}

TEST(InboundReader, CompressedMessagesAreInflatedAndCountedAfterwards) {
    // RFC 7692 §7.2.3.1: "Hello" compressed, in one frame and in two fragments.
    const ByteVec hello = {0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00};
    // 0xC1 is 0x81 plus RSV1, which marks a compressed message. In the fragmented form RSV1 is set
    // on the first fragment, 0x41, and not on the continuation, so the reader has to remember it
    // until the final fragment arrives.
    const ByteVec input = concat({client_frame(0xC1, hello), client_frame(0x41, {0xF2, 0x48, 0xCD}),
                                  client_frame(0x80, {0xC9, 0xC9, 0x07, 0x00})});
    WebSocketCodec codec(std::nullopt);
    auto mode = test::make_enabled();
    AcceptedWebSocketState state;
    Keepalive keepalive(std::nullopt, std::nullopt, SteadyTime{});
    InboundReader reader;
    codec.push_segment(Bytes::copy_from(std::span<const std::uint8_t>(input)));
    std::vector<std::string> seen;
    for (auto& action : reader.drain(codec, mode, state, keepalive)) {
        seen.push_back(render(action));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"text:Hello", "text:Hello"}));
    // Two inflated messages of five bytes each. Counting the compressed bytes would give 14.
    EXPECT_EQ(reader.received_bytes(), 10u);
}

}  // namespace
}  // namespace velmor::websocket
