/*
 * Steps AcceptedWebSocketState through the close handshake and checks the shutdown deadline and
 * the mapping from errors to close codes that go with it. A close is queued by the server or in
 * answer to the peer, then taken once as frame bytes. Two codes have to be kept apart: the one in
 * the frame, fixed by the first close, and the one in session_status, which a later close may
 * replace. ShutdownDeadline supplies a code and a time limit but does not touch the state, so the
 * caller queues the code itself.
 */
#include "websocket/session/close_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws_test_support.hpp"

namespace velmor::websocket {
namespace {

using namespace std::chrono_literals;

// Gives "none" when no close is pending, so one string can stand for a frame or for its absence.
// Taking has an effect: the same close cannot be taken twice.
std::string take_hex(AcceptedWebSocketState& state) {
    BytesMut frame;
    auto bytes = state.take_pending_close_frame(frame);
    return bytes ? test::hex(bytes->span()) : "none";
}

std::string outcome(const VoidResult& r) {
    return r ? "ok" : r.error().to_string();
}

const std::string invalid_code = "websocket close code is invalid";
const std::string long_reason = "websocket close reason must not exceed 123 bytes";

// RFC 6455 §7.4: the codes a server may send, each range end tested at N and N+1.
TEST(CloseState, ValidCodesAtEveryRangeEnd) {
    struct Case {
        std::uint16_t code;
        bool valid;
    };
    // The neighbours mark the ends of the sendable ranges: 999 and 1000, 1003 and 1004, 1006 and
    // 1007, 1014 and 1015, 2999 and 3000, 4999 and 5000. The last two rows are the ends of the
    // 16-bit type.
    const std::vector<Case> cases = {
        {999, false},  {1000, true}, {1003, true},  {1004, false}, {1005, false},
        {1006, false}, {1007, true}, {1014, true},  {1015, false}, {2999, false},
        {3000, true},  {4999, true}, {5000, false}, {0, false},    {65535, false},
    };
    for (const auto& c : cases) {
        AcceptedWebSocketState state;
        EXPECT_EQ(outcome(state.queue_close_if_open(c.code, {})), c.valid ? "ok" : invalid_code)
            << c.code;
        EXPECT_EQ(state.has_pending_close(), c.valid) << c.code;
        // A refused code leaves no trace: nothing is pending and the code to report stays 0, which
        // session_status turns into 1005 while the state is open.
        EXPECT_EQ(state.code_to_report(), c.valid ? c.code : 0) << c.code;
    }
}

TEST(CloseState, FirstCloseWinsAndOnlyTheReportedCodeMoves) {
    // One call on the state. Queue uses the code, the reason length and the expected result,
    // PeerClose the code alone, and Take the expected frame; fields a step does not use keep their
    // defaults.
    struct Step {
        enum Op { Queue, QueueEmpty, PeerClose, MarkClosed, Take } op;
        std::uint16_t code = 0;
        std::size_t reason_len = 0;
        std::string expect;  // result of Queue, or frame hex of Take
    };
    // The last three fields are compared after the final step, on a state that starts fresh for
    // each row.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        CloseState state;
        CloseInitiator initiator;
        std::uint16_t status;
    };
    // Frame and status are decided separately: with 1000 queued and then 1001, the frame is still
    // 88 02 03e8 while the status says 1001. The two refusals differ as well. An invalid code
    // fails even after a close was sent, whereas a reason of 124 bytes fails only while it would
    // really be sent; behind a queued close it passes, and just the code moves from 4000 to 1000.
    const std::vector<Case> cases = {
        {"normal close",
         {{Step::Queue, 1000, 0, "ok"}, {Step::Take, 0, 0, "880203e8"}, {Step::Take, 0, 0, "none"}},
         CloseState::CloseSent,
         CloseInitiator::Server,
         1000},
        {"second queue keeps the frame, reports the new code",
         {{Step::Queue, 1000, 0, "ok"},
          {Step::Queue, 1001, 0, "ok"},
          {Step::Take, 0, 0, "880203e8"}},
         CloseState::CloseSent,
         CloseInitiator::Server,
         1001},
        {"invalid code refused even after sending",
         {{Step::Queue, 1000, 0, "ok"},
          {Step::Take, 0, 0, "880203e8"},
          {Step::Queue, 1015, 0, invalid_code}},
         CloseState::CloseSent,
         CloseInitiator::Server,
         1000},
        {"long reason refused, nothing queued",
         {{Step::Queue, 1000, 124, long_reason}, {Step::Take, 0, 0, "none"}},
         CloseState::Open,
         CloseInitiator::None,
         1005},
        {"long reason behind a queued close only moves the code",
         {{Step::Queue, 4000, 0, "ok"},
          {Step::Queue, 1000, 124, "ok"},
          {Step::Take, 0, 0, "88020fa0"}},
         CloseState::CloseSent,
         CloseInitiator::Server,
         1000},
        {"empty close",
         {{Step::QueueEmpty}, {Step::Take, 0, 0, "8800"}},
         CloseState::CloseSent,
         CloseInitiator::Peer,
         1005},
        {"peer close is echoed without reason",
         {{Step::PeerClose, 1000}, {Step::Take, 0, 0, "880203e8"}},
         CloseState::CloseSent,
         CloseInitiator::Peer,
         1000},
        {"peer close without code gets the empty close",
         {{Step::PeerClose, 1005}, {Step::Take, 0, 0, "8800"}},
         CloseState::CloseSent,
         CloseInitiator::Peer,
         1005},
        {"peer answering the server's close: no second frame",
         {{Step::Queue, 4001, 0, "ok"},
          {Step::Take, 0, 0, "88020fa1"},
          {Step::PeerClose, 4001},
          {Step::Take, 0, 0, "none"}},
         CloseState::CloseSent,
         CloseInitiator::Server,
         4001},
        {"peer closing while the server's close is queued",
         {{Step::Queue, 1001, 0, "ok"}, {Step::PeerClose, 1000}, {Step::Take, 0, 0, "880203e9"}},
         CloseState::CloseSent,
         CloseInitiator::Server,
         1000},
        {"closed without handshake",
         {{Step::MarkClosed}, {Step::Take, 0, 0, "none"}},
         CloseState::Closed,
         CloseInitiator::None,
         1006},
        {"queue after closed behaves like open",
         {{Step::MarkClosed}, {Step::Queue, 1000, 0, "ok"}, {Step::Take, 0, 0, "880203e8"}},
         CloseState::CloseSent,
         CloseInitiator::Server,
         1000},
        {"nothing decided", {}, CloseState::Open, CloseInitiator::None, 1005},
    };
    for (const auto& c : cases) {
        AcceptedWebSocketState state;
        for (const auto& step : c.steps) {
            // Filler, since the length alone matters: 124 is one above the limit of 123.
            const std::string reason(step.reason_len, 'x');
            const auto bytes =
                std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
            switch (step.op) {
                case Step::Queue:
                    EXPECT_EQ(outcome(state.queue_close_if_open(step.code, bytes)), step.expect)
                        << c.name << " queue " << step.code;
                    break;
                case Step::QueueEmpty:
                    // Counts as the peer's close: the initiator becomes Peer, and the status reads
                    // 1005 because the frame has no code.
                    state.queue_empty_close_if_open();
                    break;
                case Step::PeerClose:
                    // From the open state this queues the echo and names the peer as initiator.
                    // Behind a server close, queued or sent, it changes only the code to report:
                    // with 1001 queued and 1000 from the peer, the frame stays 0x03E9, the status
                    // becomes 1000 and the initiator stays Server.
                    state.on_peer_close(step.code);
                    break;
                case Step::MarkClosed:
                    // The status becomes 1006 and no frame is due, yet a close queued afterwards
                    // is still accepted and sent.
                    state.mark_closed();
                    break;
                case Step::Take:
                    // Taking moves CloseQueued on to CloseSent, so a second Take expects "none".
                    EXPECT_EQ(take_hex(state), step.expect) << c.name;
                    break;
            }
            // Checked after each step, so the flag and the state may not drift apart even for a
            // moment in the middle of a sequence.
            EXPECT_EQ(state.has_pending_close(), state.close_state() == CloseState::CloseQueued)
                << c.name;
        }
        EXPECT_EQ(state.close_state(), c.state) << c.name;
        EXPECT_EQ(state.initiator(), c.initiator) << c.name;
        EXPECT_EQ(state.session_status(), c.status) << c.name;
    }
}

TEST(CloseState, ReasonOf123BytesIsSentWhole) {
    AcceptedWebSocketState state;
    const std::string reason(123, 'r');
    ASSERT_TRUE(state.queue_close_if_open(
        3000, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size())));
    BytesMut frame;
    auto bytes = state.take_pending_close_frame(frame);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 127u);
    // 0x7d is 125, the 2 bytes of code plus 123 of reason and the most a control frame may carry.
    // With the 2 header bytes that makes 127; 0x0bb8 is 3000.
    EXPECT_EQ(test::hex(bytes->span().first(4)), "887d0bb8");
    EXPECT_EQ(bytes->view().substr(4), reason);
}

TEST(ShutdownDeadline, GoingAwayThenAHardStopAtTheGracefulLimit) {
    const SteadyTime t0{std::chrono::seconds(1000)};
    ShutdownDeadline shutdown;
    EXPECT_FALSE(shutdown.begun());
    // Before begin there is no deadline, so even a time more than a year ahead is not due.
    EXPECT_FALSE(shutdown.hard_stop_due(t0 + 10'000h));
    EXPECT_EQ(shutdown.begin(t0, 30s, false), 1001);
    // The deadline itself counts as due; one nanosecond earlier does not.
    EXPECT_FALSE(shutdown.hard_stop_due(t0 + 30s - 1ns));
    EXPECT_TRUE(shutdown.hard_stop_due(t0 + 30s));
    // A restart signalled later keeps the first deadline.
    EXPECT_EQ(shutdown.begin(t0 + 20s, 30s, true), 1012);
    EXPECT_EQ(shutdown.deadline(), t0 + 30s);

    // The session queues the code it was given: the frames of both codes.
    for (auto [restart, hex] : {std::pair{false, "880203e9"}, std::pair{true, "880203f4"}}) {
        ShutdownDeadline s;
        AcceptedWebSocketState state;
        ASSERT_TRUE(state.queue_close_if_open(s.begin(t0, 1s, restart), {}));
        EXPECT_EQ(take_hex(state), hex);
    }
}

TEST(ShutdownDeadline, LimitBeyondTheClockIsThirtyYears) {
    const SteadyTime t0{std::chrono::seconds(5)};
    // Adding the largest duration to a time after the epoch would overflow, so a fixed span is
    // used: 30 * 365 * 86'400 = 946'080'000 seconds.
    EXPECT_EQ(deadline_after(t0, SteadyDuration::max()), t0 + std::chrono::seconds(946'080'000));
    EXPECT_EQ(deadline_after(t0, 2s), t0 + 2s);
}

TEST(CloseCodeForError, ProtocolKindsAre1002OthersAre1011) {
    struct Case {
        const char* name;
        VelmorError error;
        std::uint16_t code;
    };
    // The kind decides, not the type: the first three rows are all WebSocketError, but only the
    // peer's violation gives 1002, while a bad code or reason from the application gives 1011.
    // HTTP/2 protocol errors join the 1002 side.
    const std::vector<Case> cases = {
        {"peer protocol error",
         WebSocketError::protocol_error(WebSocketProtocolError::UnmaskedClientFrame), 1002},
        {"invalid close code from the app",
         WebSocketError::of(WebSocketErrorKind::InvalidCloseCode), 1011},
        {"long reason from the app", WebSocketError::of(WebSocketErrorKind::CloseReasonTooLong),
         1011},
        {"i/o", IoError::custom("broken"), 1011},
        {"join", JoinError{3}, 1011},
        {"h2", H2Error::of(H2ErrorKind::InvalidEnablePush), 1002},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(close_code_for_error(c.error), c.code) << c.name;
    }
}

}  // namespace
}  // namespace velmor::websocket
