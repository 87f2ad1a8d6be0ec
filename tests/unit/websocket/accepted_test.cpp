/*
 * Drives AcceptedSessionCore by hand, without a socket: client bytes go in through push_input,
 * events come out of next_inbound, and frames to be written come out of take_output and are
 * compared as hex. Time is an argument, given as t0 plus an offset, so keepalive and shutdown
 * deadlines are exact and nothing sleeps. Endings can start with the application, the peer, the
 * input or a shutdown, and the table compares the events, the bytes written and the final status
 * for each of them.
 */
#include "websocket/session/accepted.hpp"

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

const SteadyTime t0{std::chrono::seconds(1000)};

// Keepalive is unset unless a test asks for it. The 30s is the graceful limit that the hard stop
// test counts from.
SessionSettings settings(std::optional<SteadyDuration> interval = std::nullopt,
                         std::optional<SteadyDuration> timeout = std::nullopt) {
    return SessionSettings{std::nullopt, interval, timeout, 30s};
}

using Core = AcceptedSessionCore<PerMessageDeflateDisabled>;

void push(Core& core, const ByteVec& bytes) {
    core.push_input(Bytes::copy_from(std::span<const std::uint8_t>(bytes)));
}

// Flattens an event into one comparable string: a close 1000 with reason bye gives "end:1000:bye",
// and an end caused by an error with code 1002 and no reason gives "end:1002::error".
std::string render(const InboundEvent& event) {
    if (auto* m = std::get_if<InboundMessage>(&event)) {
        return std::string(m->kind == WebSocketFrameKind::Text ? "text:" : "binary:") +
               std::string(m->payload.view());
    }
    // std::get throws if the event is something other than a message or an end, so an unexpected
    // kind fails here and is not misread.
    const auto& end = std::get<InboundEnd>(event);
    return "end:" + std::to_string(end.disconnect.code) + ":" +
           std::string(end.disconnect.reason.view()) + (end.error ? ":error" : "");
}

// Pushes the peer's bytes and takes every event they give.
std::vector<std::string> events_after(Core& core, const ByteVec& bytes) {
    push(core, bytes);
    std::vector<std::string> seen;
    while (auto event = core.next_inbound()) {
        seen.push_back(render(*event));
    }
    return seen;
}

std::string out_hex(Core& core) {
    return test::hex(test::written(core.take_output()).span());
}

TEST(AcceptedSession, FullInboundChannelDoesNotStopOutboundWork) {
    Core core(PerMessageDeflateDisabled{}, settings(5s, 60s), t0);
    // 0x81 is the final bit plus the text opcode, so these are three complete messages in a single
    // read.
    push(core, concat({client_frame(0x81, bytes_of("one")), client_frame(0x81, bytes_of("two")),
                       client_frame(0x81, bytes_of("three"))}));
    auto first = core.next_inbound();
    ASSERT_TRUE(first);
    EXPECT_EQ(render(*first), "text:one");
    // The application does not receive: the second message is parked, reading pauses.
    auto second = core.next_inbound();
    ASSERT_TRUE(second);
    core.park(std::get<InboundMessage>(std::move(*second)));
    EXPECT_FALSE(core.wants_input());
    // Meanwhile the application's sends and the keepalive still go out.
    ASSERT_TRUE(core.send_message(WebSocketFrameKind::Text, test::payload_of(bytes_of("hi"))));
    // The interval of 5s is due here while the 60s timeout is far off.
    EXPECT_EQ(core.on_timer(t0 + 5s), TimerOutcome::PingQueued);
    // 81 02 68 69 is the text frame "hi" without a mask key, and 89 00 is an empty ping; they
    // leave in the order they were queued.
    EXPECT_EQ(out_hex(core),
              "81026869"
              "8900");
    // The application receives again: the parked message first, then the rest.
    std::vector<std::string> later;
    while (auto event = core.next_inbound()) {
        later.push_back(render(*event));
    }
    EXPECT_EQ(later, (std::vector<std::string>{"text:two", "text:three"}));
    EXPECT_TRUE(core.wants_input());
    // The counters cover message payload alone: one, two and three make 3 + 3 + 5 = 11 received,
    // hi makes 2 sent, and neither headers nor the ping add to them.
    EXPECT_EQ(core.received_bytes(), 11u);
    EXPECT_EQ(core.sent_bytes(), 2u);
}

TEST(AcceptedSession, EndingsAndWhatTheyWrite) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(Core&)> run;  // events seen on the way
        std::vector<std::string> events;
        std::string output;  // hex of everything written after the run
        // Code the session reports once it is over. It is set even when no close was written:
        // input that just ends gives 1005 with empty output.
        std::uint16_t status;
    };
    // In the hex, 88 starts a close frame, the next byte is the payload length and then comes the
    // code in network order: 88 02 03e8 is a close with 0x03E8 = 1000.
    const std::vector<Case> cases = {
        {"application returns: its queued messages, then 1000",
         [](Core& c) {
             EXPECT_TRUE(c.send_message(WebSocketFrameKind::Text, test::payload_of(bytes_of("a"))));
             c.application_returned();
             // Still queued in the channel when the end was seen: goes before the close.
             EXPECT_TRUE(c.send_message(WebSocketFrameKind::Text, test::payload_of(bytes_of("b"))));
             return std::vector<std::string>{};
         },
         {},
         "810161"
         "810162"
         "880203e8",
         1000},
        {"application closes: later sends are dropped",
         [](Core& c) {
             // 0x0FA1 is 4001 and 62 79 65 is "bye", five payload bytes in all. The send after it
             // still returns success although its message is never written, so its result does not
             // tell a caller about the drop.
             EXPECT_TRUE(c.close_from_application(4001, bytes_of("bye")));
             EXPECT_TRUE(
                 c.send_message(WebSocketFrameKind::Text, test::payload_of(bytes_of("late"))));
             return std::vector<std::string>{};
         },
         {},
         "88050fa1627965",
         4001},
        {"refused application close is 1011",
         [](Core& c) {
             // 1005 may not appear in a close frame, so the call fails. The session ends all the
             // same, with 1011 = 0x03F3 in place of the refused code.
             auto r = c.close_from_application(1005, {});
             EXPECT_FALSE(r);
             return std::vector<std::string>{r ? "" : r.error().to_string()};
         },
         {"websocket close code is invalid"},
         "880203f3",
         1011},
        {"peer close is echoed",
         [](Core& c) {
             // The payload is 0x03E8 = 1000 plus a reason; the echo carries the code and leaves
             // the reason out.
             return events_after(c, client_frame(0x88, ByteVec{0x03, 0xE8, 'b', 'y', 'e'}));
         },
         {"end:1000:bye"},
         "880203e8",
         1000},
        {"ping is answered before the close that follows it",
         [](Core& c) {
             // A close without a payload is reported as 1005 and answered with an equally empty
             // close, 88 00. The pong before it returns the ping's payload, 0x70.
             return events_after(
                 c, concat({client_frame(0x89, bytes_of("p")), client_frame(0x88, {})}));
         },
         {"end:1005:"},
         "8a0170"
         "8800",
         1005},
        {"protocol violation closes with its code",
         [](Core& c) { return events_after(c, ByteVec{0x81, 0x01, 'x'}); },
         {"end:1002::error"},
         "880203ea",
         1002},
        {"oversized message closes with 1009",
         [](Core& c) { return events_after(c, client_frame(0x82, ByteVec(101, 0))); },
         {"end:1009::error"},
         "880203f1",
         1009},
        {"input ends without close: 1005, nothing written",
         [](Core& c) {
             // This ending is the return value of the call and not an event, so the row lists its
             // code as plain text.
             auto d = c.on_input_end();
             return std::vector<std::string>{std::to_string(d.code)};
         },
         {"1005"},
         "",
         1005},
        {"shutdown says going away",
         [](Core& c) {
             // false asks for 1001 = 0x03E9, true for the restart code 1012 = 0x03F4.
             auto d = c.on_shutdown(t0, false);
             EXPECT_TRUE(
                 c.send_message(WebSocketFrameKind::Text, test::payload_of(bytes_of("dropped"))));
             return std::vector<std::string>{std::to_string(d.code)};
         },
         {"1001"},
         "880203e9",
         1001},
        {"restart says service restart",
         [](Core& c) {
             return std::vector<std::string>{std::to_string(c.on_shutdown(t0, true).code)};
         },
         {"1012"},
         "880203f4",
         1012},
        {"shutdown after the application closed keeps its close",
         [](Core& c) {
             // The two codes part here: on_shutdown returns 1001 to its caller, while the frame
             // and the session status keep the application's 1000.
             EXPECT_TRUE(c.close_from_application(1000, {}));
             return std::vector<std::string>{std::to_string(c.on_shutdown(t0, false).code)};
         },
         {"1001"},
         "880203e8",
         1000},
    };
    for (const auto& c : cases) {
        SessionSettings s = settings();
        // The oversized case sends 101 bytes, one above this limit; the payloads of the other
        // cases are far below it.
        s.message_size_limit = 100;
        Core core(PerMessageDeflateDisabled{}, s, t0);
        EXPECT_EQ(c.run(core), c.events) << c.name;
        // The output is taken before the phase is checked, because a close that nobody takes
        // leaves the session waiting for its hard stop.
        EXPECT_EQ(out_hex(core), c.output) << c.name;
        EXPECT_EQ(core.phase(), SessionPhase::Ended) << c.name;
        EXPECT_EQ(core.session_status(), c.status) << c.name;
        EXPECT_FALSE(core.has_output()) << c.name;
    }
}

TEST(AcceptedSession, KeepaliveEndsASilentPeerWithoutAClose) {
    Core core(PerMessageDeflateDisabled{}, settings(5s, 2s), t0);
    EXPECT_EQ(core.next_deadline(), t0 + 5s);
    EXPECT_EQ(core.on_timer(t0 + 4s), TimerOutcome::Nothing);
    EXPECT_EQ(core.on_timer(t0 + 5s), TimerOutcome::PingQueued);
    EXPECT_EQ(out_hex(core), "8900");
    // Once the ping is out, the deadline is no longer the next interval but the pong's: 5s + 2s =
    // 7s.
    EXPECT_EQ(core.next_deadline(), t0 + 7s);
    // A missed pong ends the session on the spot: 1006 is reported and no close is queued.
    EXPECT_EQ(core.on_timer(t0 + 7s), TimerOutcome::PongMissed);
    EXPECT_EQ(core.phase(), SessionPhase::Ended);
    EXPECT_EQ(core.session_status(), 1006);
    EXPECT_FALSE(core.has_output());

    // A pong in time keeps the session.
    Core alive(PerMessageDeflateDisabled{}, settings(5s, 2s), t0);
    EXPECT_EQ(alive.on_timer(t0 + 5s), TimerOutcome::PingQueued);
    push(alive, client_frame(0x8A, {}));
    EXPECT_FALSE(alive.next_inbound());
    // The same moment that ended the first session passes quietly, because the pong has settled
    // the outstanding ping.
    EXPECT_EQ(alive.on_timer(t0 + 7s), TimerOutcome::Nothing);
    EXPECT_EQ(alive.phase(), SessionPhase::Running);
}

TEST(AcceptedSession, ShutdownHardStopsAtTheGracefulLimit) {
    Core core(PerMessageDeflateDisabled{}, settings(5s, 2s), t0);
    core.on_shutdown(t0 + 1s, false);
    // Closing: the keepalive no longer counts, only the hard stop.
    EXPECT_EQ(core.next_deadline(), t0 + 31s);
    EXPECT_EQ(core.on_timer(t0 + 30s), TimerOutcome::Nothing);
    // The close never got written (the peer does not read): dropped at the limit.
    EXPECT_EQ(core.on_timer(t0 + 31s), TimerOutcome::HardStop);
    EXPECT_EQ(core.phase(), SessionPhase::Ended);
}

TEST(AcceptedSession, DeflateModeCompressesAndInflates) {
    auto mode = test::make_enabled();
    AcceptedSessionCore<PerMessageDeflateEnabled> core(std::move(mode), settings(), t0);
    // RFC 7692 §7.2.3.1: "Hello" compressed.
    core.push_input(Bytes::copy_from(std::span<const std::uint8_t>(
        client_frame(0xC1, ByteVec{0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}))));
    auto hello = core.next_inbound();
    ASSERT_TRUE(hello);
    EXPECT_EQ(render(*hello), "text:Hello");
    ASSERT_TRUE(core.send_message(WebSocketFrameKind::Text,
                                  test::payload_of(bytes_of(std::string(200, 'z')))));
    const Bytes out = test::written(core.take_output());
    ASSERT_GE(out.size(), 2u);
    // 0xC1 is the final bit, RSV1 and the text opcode; RSV1 marks the message as compressed.
    EXPECT_EQ(out[0], 0xC1);
    EXPECT_LT(out.size(), 50u);
    // Both counters measure uncompressed payload: 200 bytes sent although the frame is shorter
    // than 50, and 5 received although the compressed frame carried 7.
    EXPECT_EQ(core.sent_bytes(), 200u);
    EXPECT_EQ(core.received_bytes(), 5u);
}

}  // namespace
}  // namespace velmor::websocket
