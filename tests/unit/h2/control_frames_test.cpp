/*
 * Feeds single HTTP/2 control frames to route_frame and handle_control_frame and compares the
 * outcome, turned into one line of text, with the expected line. Conn stands for one connection:
 * its feed routes the frame first and calls the control handler only when the route is Control;
 * the other routes come back as plain words. The context built for a frame refers to Conn's
 * fields, so what one frame changes (settings_received, graceful, the flood counts, the stream
 * table) is there for the next. Tables of independent cases go through run, which makes a new Conn
 * for each row, while tests about accumulated state keep one Conn across many frames.
 */
#include "h2/control_frames.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "h2_test_util.hpp"

namespace velmor::h2 {
namespace {

using namespace test;
using FT = FrameType;

// feed passes this time unless told otherwise, and no test here tells it otherwise. All the frames
// of a flood test therefore arrive at one instant, and the counting window cannot roll over
// halfway through a loop.
const Instant kT0 = Instant{} + std::chrono::hours(1);

// A connection past its first SETTINGS, with streams 1 (Open) and 3 (HalfClosedRemote).
struct Conn {
    StreamTable streams{100};
    FloodGuard flood;
    // Set by the handling of the first SETTINGS frame, through the context. Tests of the start of
    // a connection clear it beforehand.
    bool settings_received = true;
    GracefulShutdown graceful = GracefulShutdown::NotDraining;
    bool header_block_open = false;
    // Null means that no PINGs of the server's own are known, so a PING ACK counts against the
    // limit as any PING does. A test that sets it keeps the OwnPings object alive itself.
    OwnPings* own_pings = nullptr;

    // Stream 3 is the highest id opened, which is why the failures expected below read "goaway 3".
    // Ids above 3 are idle, and id 2, though never opened, counts as closed because it lies below
    // 3. Stream 1 has a consumer and one parked item, so a reset has something to queue behind;
    // stream 3 is given no consumer.
    Conn() {
        InboundStream a;
        a.opened_at = kT0;
        a.has_consumer = true;
        a.park(StreamInput::of_data(Bytes::copy_from("queued")));
        streams.open(1, std::move(a));
        InboundStream b;
        b.opened_at = kT0;
        b.receive_state = ReceiveState::HalfClosedRemote;
        streams.open(3, std::move(b));
    }
    // Built again for each frame, so that header_block_open and own_pings are read as the test
    // last set them.
    ControlContext ctx() {
        return ControlContext{streams,           flood, settings_received, graceful,
                              header_block_open, 0,     own_pings};
    }
    // Returns the outcome as text. An empty string means that the frame was accepted and nothing
    // is to be sent or changed in the writer.
    std::string feed(const frame::Frame& f, Instant now = kT0) {
        ControlContext c = ctx();
        FrameOutcome out;
        // Routing has to come first: it rejects frames that are wrong for the state of the
        // connection whatever their content, and it fills out when it answers Fail. The control
        // handler returns an outcome of its own.
        switch (route_frame(c, f, out)) {
            case FrameRoute::Fail:
                return describe(out);
            case FrameRoute::Ignore:
                return "ignored";
            case FrameRoute::Data:
                return "to data";
            case FrameRoute::Headers:
                return "to headers";
            case FrameRoute::Continuation:
                return "to continuation";
            case FrameRoute::Control:
                return describe(handle_control_frame(c, f, now));
        }
        // Reached only if route_frame returned a value outside the enumerators; each of them
        // returns above.
        return "?";
    }
};

// One frame and the text that feed must return for it. In "goaway 3 6 ..." the numbers are the
// last stream id and the error code, here 6 for FRAME_SIZE_ERROR; in "rst 9 1" they are the stream
// reset and its code, 1 for PROTOCOL_ERROR.
struct Row {
    const char* name;
    frame::Frame frame;
    std::string expected;
};

// Each row gets its own Conn, so rows can be added or reordered freely: no flood count, drain
// state or closed stream carries over. The two flags replace the usual state, which is SETTINGS
// received and no header block open.
void run(std::vector<Row> rows, bool settings_received = true, bool block_open = false) {
    for (const Row& r : rows) {
        Conn c;
        c.settings_received = settings_received;
        c.header_block_open = block_open;
        EXPECT_EQ(c.feed(r.frame), r.expected) << r.name;
    }
}

// Exactly the 8 bytes a PING payload must have; the 7 and 9 byte rows below fail on length alone.
const std::string kPing8 = "abcdefgh";

// RFC 9113 §3.4: the client preface ends with a SETTINGS frame.
TEST(ControlFramesTest, FirstFrameMustBeSettingsWithoutAck) {
    // The final false starts each row before any SETTINGS. An unknown frame type, normally
    // ignored, is an error at this point, and an ACK does not count as the client's first
    // SETTINGS. An accepted empty SETTINGS still yields two commands, the ACK and an update
    // without values.
    run(
        {
            {"PING first", make_frame(FT::PING, 0, 0, kPing8),
             "goaway 3 1 first client frame after the preface must be SETTINGS"},
            {"unknown type first", make_frame(static_cast<FT>(0x20), 0, 0, ""),
             "goaway 3 1 first client frame after the preface must be SETTINGS"},
            {"SETTINGS ACK first", make_frame(FT::SETTINGS, fl::kAck, 0, ""),
             "goaway 3 1 first client SETTINGS frame must not be an ACK"},
            {"SETTINGS first", make_frame(FT::SETTINGS, 0, 0, ""), "settings-ack; update"},
        },
        false);
    // The same Conn sees both frames: once SETTINGS has been taken, type 0x20, which failed in the
    // table above, is ignored.
    Conn c;
    c.settings_received = false;
    c.feed(make_frame(FT::SETTINGS, 0, 0, ""));
    EXPECT_TRUE(c.settings_received);
    EXPECT_EQ(c.feed(make_frame(static_cast<FT>(0x20), 0, 0, "x")), "ignored");
}

// RFC 9113 §6.10: nothing but CONTINUATION of the same block while one is open.
TEST(ControlFramesTest, OnlyContinuationWhileAHeaderBlockIsOpen) {
    const std::string msg =
        "goaway 3 1 received a non-CONTINUATION frame while a header block was open";
    // The last two arguments mean SETTINGS received and a header block open. The CONTINUATION on
    // stream 5 passes because the context tells routing only that a block is open, not on which
    // stream; the ids are compared later, by handle_continuation_frame.
    run(
        {
            {"PING", make_frame(FT::PING, 0, 0, kPing8), msg},
            {"unknown type", make_frame(static_cast<FT>(0x20), 0, 0, ""), msg},
            {"DATA", make_frame(FT::DATA, 0, 1, "x"), msg},
            {"CONTINUATION", make_frame(FT::CONTINUATION, fl::kEndHeaders, 5, ""),
             "to continuation"},
        },
        true, true);
}

// RFC 9113 §6.5.
TEST(ControlFramesTest, Settings) {
    // The rows bracket the limits of the values: 16383 is one below the smallest frame size, 2^14,
    // and 0x80000000 is one above the largest window. An oversized window has its own code, 3
    // (FLOW_CONTROL_ERROR), while other bad values give 1. In the first row table=0 is printed
    // because a table size of zero is a real setting and not a missing one. The payload "abc" on
    // stream 1 breaks two rules, and the stream rule is reported.
    run({
        {"values",
         make_frame(FT::SETTINGS, 0, 0, setting(1, 0) + setting(4, 100) + setting(5, 20000)),
         "settings-ack; update table=0 window=100 frame=20000"},
        {"ack is not answered", make_frame(FT::SETTINGS, fl::kAck, 0, ""), ""},
        {"unknown identifier ignored", make_frame(FT::SETTINGS, 0, 0, setting(0x99, 7)),
         "settings-ack; update"},
        {"on stream 1, checked before the length", make_frame(FT::SETTINGS, 0, 1, "abc"),
         "goaway 3 1 SETTINGS frame must use stream 0"},
        {"ack with payload", make_frame(FT::SETTINGS, fl::kAck, 0, setting(1, 0)),
         "goaway 3 6 SETTINGS ack frame must have an empty payload"},
        {"length not a multiple of 6", make_frame(FT::SETTINGS, 0, 0, "abcde"),
         "goaway 3 6 SETTINGS payload length must be a multiple of 6"},
        {"enable push 2", make_frame(FT::SETTINGS, 0, 0, setting(2, 2)),
         "goaway 3 1 invalid peer SETTINGS frame: invalid SETTINGS_ENABLE_PUSH value"},
        {"max frame size below 2^14", make_frame(FT::SETTINGS, 0, 0, setting(5, 16383)),
         "goaway 3 1 invalid peer SETTINGS frame: SETTINGS_MAX_FRAME_SIZE is outside the valid "
         "range"},
        {"initial window 2^31 - 1", make_frame(FT::SETTINGS, 0, 0, setting(4, 0x7fffffff)),
         "settings-ack; update window=2147483647"},
        {"initial window 2^31 is a flow-control error",
         make_frame(FT::SETTINGS, 0, 0, setting(4, 0x80000000)),
         "goaway 3 3 invalid peer SETTINGS frame: SETTINGS_INITIAL_WINDOW_SIZE exceeds the "
         "protocol limit"},
    });
}

// RFC 9113 §6.7.
TEST(ControlFramesTest, Ping) {
    // An ACK gives an empty outcome, since answering it would set off an endless exchange. A wrong
    // length ends the connection with code 6, a wrong stream with code 1.
    run({
        {"answered with the same bytes", make_frame(FT::PING, 0, 0, kPing8), "ping-ack abcdefgh"},
        {"ack not answered", make_frame(FT::PING, fl::kAck, 0, kPing8), ""},
        {"on a stream", make_frame(FT::PING, 0, 1, kPing8),
         "goaway 3 1 PING frame must use stream 0"},
        {"7 bytes", make_frame(FT::PING, 0, 0, "abcdefg"),
         "goaway 3 6 PING payload must be 8 bytes"},
        {"9 bytes", make_frame(FT::PING, 0, 0, "abcdefghi"),
         "goaway 3 6 PING payload must be 8 bytes"},
    });
}

// The ACKs of the server's own PINGs are the server's doing: as many as it sent are taken
// whatever the client's PINGs have used of the limit. Any other ACK counts as before, and
// so does one that carries the server's bytes beyond the PINGs it sent.
TEST(ControlFramesTest, AcksOfTheServersOwnPingsAreNotCountedAgainstTheLimit) {
    Conn c;
    OwnPings own;
    // Three PINGs sent and not yet answered; each ACK with the server's payload takes one off
    // until the count is zero.
    own.unanswered = 3;
    c.own_pings = &own;
    const std::string ours(OwnPings::kPayload.begin(), OwnPings::kPayload.end());
    // ACKs with foreign bytes use up the whole limit first. If the server's own ACKs were counted
    // too, the first one in the next loop would already end the connection.
    for (std::uint32_t i = 0; i < kMaxPingsPerWindow; ++i) {
        ASSERT_EQ(c.feed(make_frame(FT::PING, fl::kAck, 0, kPing8)), "") << i;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.feed(make_frame(FT::PING, fl::kAck, 0, ours)), "") << i;
    }
    // With no PING left to answer, the next ACK counts like any other although its bytes match,
    // and it is the one over the limit.
    EXPECT_EQ(own.unanswered, 0u);
    EXPECT_EQ(c.feed(make_frame(FT::PING, fl::kAck, 0, ours)), "goaway 3 11 too many PING frames");
}

// RFC 9113 §6.8.
TEST(ControlFramesTest, GoawayStartsDrainingOnce) {
    // A GOAWAY payload is the last stream id and the error code, 4 bytes each, then optional debug
    // bytes. The first frame moves the connection from NotDraining to Draining.
    Conn c;
    EXPECT_EQ(c.feed(make_frame(FT::GOAWAY, 0, 0, be32(0) + be32(0))), "");
    EXPECT_EQ(c.graceful, GracefulShutdown::Draining);
    // Set by hand to stand for a shutdown that has gone further. A second GOAWAY must not take it
    // back to Draining, which would lose the deadline.
    c.graceful = GracefulShutdown::Deadline;
    EXPECT_EQ(c.feed(make_frame(FT::GOAWAY, 0, 0, be32(1) + be32(2) + "debug")), "");
    EXPECT_EQ(c.graceful, GracefulShutdown::Deadline) << "a deadline stays";
    run({
        {"7 bytes", make_frame(FT::GOAWAY, 0, 0, "1234567"), "goaway 3 1 invalid GOAWAY frame"},
        {"on a stream", make_frame(FT::GOAWAY, 0, 1, be32(0) + be32(0)),
         "goaway 3 1 invalid GOAWAY frame"},
    });
}

// RFC 9113 §6.9.
TEST(ControlFramesTest, WindowUpdate) {
    // The order of the checks shows on stream 5, which is idle: an increment of zero resets that
    // stream, while an increment of 1 gets as far as the idle check and ends the connection. On
    // stream 0 a zero has no stream to reset and is a connection error. 0x80000001 without its top
    // bit is an increment of 1.
    run({
        {"connection", make_frame(FT::WINDOW_UPDATE, 0, 0, be32(1000)), "grant 0 1000"},
        {"reserved bit ignored", make_frame(FT::WINDOW_UPDATE, 0, 1, be32(0x80000001)),
         "grant 1 1"},
        {"closed even stream is passed to the writer", make_frame(FT::WINDOW_UPDATE, 0, 2, be32(5)),
         "grant 2 5"},
        {"zero on the connection", make_frame(FT::WINDOW_UPDATE, 0, 0, be32(0)),
         "goaway 3 1 WINDOW_UPDATE increment must be greater than zero"},
        {"zero on an idle stream resets it", make_frame(FT::WINDOW_UPDATE, 0, 5, be32(0)),
         "rst 5 1"},
        {"idle stream", make_frame(FT::WINDOW_UPDATE, 0, 5, be32(1)),
         "goaway 3 1 received WINDOW_UPDATE on an idle stream"},
        {"3 bytes", make_frame(FT::WINDOW_UPDATE, 0, 0, "abc"),
         "goaway 3 6 WINDOW_UPDATE payload must be 4 bytes"},
    });
}

// RFC 9113 §6.4.
TEST(ControlFramesTest, RstStreamChecks) {
    // Stream 7 is above the highest id opened, 3, so it is idle and a reset of it is a connection
    // error. Stream 2 is below 3 and counts as closed: the frame is accepted, and the writer is
    // still told to forget the id.
    run({
        {"stream 0", make_frame(FT::RST_STREAM, 0, 0, be32(8)),
         "goaway 3 1 RST_STREAM frame must not use stream 0"},
        {"5 bytes", make_frame(FT::RST_STREAM, 0, 1, "abcde"),
         "goaway 3 6 RST_STREAM payload must be 4 bytes"},
        {"idle stream", make_frame(FT::RST_STREAM, 0, 7, be32(8)),
         "goaway 3 1 received RST_STREAM on an idle stream"},
        {"closed stream: forgotten, no answer", make_frame(FT::RST_STREAM, 0, 2, be32(8)),
         "forget 2"},
    });
}

TEST(ControlFramesTest, RstStreamTellsTheConsumerAfterWhatArrivedBefore) {
    Conn c;
    ControlContext ctx = c.ctx();
    // Calls the handler without feed, because the test also needs drop_ingress_stream, which the
    // text form leaves out.
    FrameOutcome out = handle_control_frame(ctx, make_frame(FT::RST_STREAM, 0, 1, be32(8)), kT0);
    EXPECT_EQ(describe(out), "forget 1");
    EXPECT_EQ(out.drop_ingress_stream, 1u);
    // The record can no longer be found by id, yet for_each_delivery below still visits it, marked
    // as departing, so that its consumer gets what is parked.
    EXPECT_EQ(c.streams.find(1), nullptr);
    EXPECT_EQ(c.streams.receive_state(1), ReceiveState::Closed);
    std::vector<StreamInput> delivered;
    c.streams.for_each_delivery([&](std::uint32_t id, InboundStream& s, bool departing) {
        EXPECT_EQ(id, 1u);
        EXPECT_TRUE(departing);
        while (!s.pending.empty()) {
            delivered.push_back(s.take_parked());
        }
    });
    ASSERT_EQ(delivered.size(), 2u);
    // The item parked before the reset comes out first, then the Reset carrying the peer's code, 8
    // (CANCEL).
    EXPECT_EQ(delivered[0].data, "queued");
    EXPECT_EQ(delivered[1].kind, StreamInput::Kind::Reset);
    EXPECT_EQ(delivered[1].code, frame::ErrorCode::CANCEL);
    // The consumer is released once the departure is confirmed, after its items were taken. Taking
    // the list of released consumers also empties it, as the last check shows.
    c.streams.departed(1);
    EXPECT_EQ(c.streams.take_released_consumers(), std::vector<std::uint32_t>{1});
    // A stream without a consumer is released at once, with nothing to deliver.
    handle_control_frame(ctx, make_frame(FT::RST_STREAM, 0, 3, be32(8)), kT0);
    EXPECT_EQ(c.streams.departures(), 0u);
    EXPECT_TRUE(c.streams.take_released_consumers().empty());
}

// RFC 9113 §6.3, §5.3.1, §8.4.
TEST(ControlFramesTest, PriorityAndPushPromise) {
    // PRIORITY is accepted on stream 9 although that stream is idle. The "w" is the weight byte
    // that brings the payload to 5 bytes. In 0x80000009 the top bit is the exclusive flag and the
    // rest is 9, the stream itself, so that stream alone is reset.
    run({
        {"well-formed, ignored", make_frame(FT::PRIORITY, 0, 9, be32(1) + "w"), ""},
        {"depends on itself", make_frame(FT::PRIORITY, 0, 9, be32(0x80000009) + "w"), "rst 9 1"},
        {"stream 0", make_frame(FT::PRIORITY, 0, 0, be32(1) + "w"),
         "goaway 3 1 PRIORITY frame must not use stream 0"},
        {"4 bytes", make_frame(FT::PRIORITY, 0, 1, be32(3)),
         "goaway 3 6 PRIORITY payload must be 5 bytes"},
        {"push promise", make_frame(FT::PUSH_PROMISE, fl::kEndHeaders, 1, be32(2)),
         "goaway 3 1 client sent an unexpected PUSH_PROMISE frame"},
    });
}

// Each limit is the number of frames still accepted within one window: the loop sends exactly that
// many, and the frame after them must end the connection with code 11 (ENHANCE_YOUR_CALM).
TEST(ControlFramesTest, FloodsEndTheConnectionWithEnhanceYourCalm) {
    struct Case {
        const char* name;
        frame::Frame frame;
        std::uint32_t limit;
        std::string last;
    } cases[] = {
        {"SETTINGS", make_frame(FT::SETTINGS, 0, 0, ""), kMaxSettingsPerWindow,
         "goaway 3 11 too many SETTINGS frames"},
        {"PING", make_frame(FT::PING, 0, 0, kPing8), kMaxPingsPerWindow,
         "goaway 3 11 too many PING frames"},
        {"PING ACK", make_frame(FT::PING, fl::kAck, 0, kPing8), kMaxPingsPerWindow,
         "goaway 3 11 too many PING frames"},
        {"PRIORITY", make_frame(FT::PRIORITY, 0, 9, be32(1) + "w"), kMaxPrioritiesPerWindow,
         "goaway 3 11 too many PRIORITY frames"},
        // No DATA was written: none of these was earned.
        {"WINDOW_UPDATE", make_frame(FT::WINDOW_UPDATE, 0, 0, be32(1)),
         kMaxUnearnedWindowUpdatesPerWindow, "goaway 3 11 too many WINDOW_UPDATE frames"},
        // The first acknowledges the server's SETTINGS.
        {"SETTINGS ACK", make_frame(FT::SETTINGS, fl::kAck, 0, ""), kMaxInertFramesPerWindow + 1,
         "goaway 3 11 too many frames without effect"},
        {"GOAWAY", make_frame(FT::GOAWAY, 0, 0, be32(0) + be32(0)), kMaxInertFramesPerWindow,
         "goaway 3 11 too many frames without effect"},
    };
    for (const Case& c : cases) {
        Conn conn;
        for (std::uint32_t i = 0; i < c.limit; ++i) {
            // Accepted frames have different answers, such as "settings-ack; update" or nothing at
            // all, so the check is only that none of them is a goaway.
            ASSERT_EQ(conn.feed(c.frame).find("goaway"), std::string::npos) << c.name << " #" << i;
        }
        EXPECT_EQ(conn.feed(c.frame), c.last) << c.name;
    }
}

// Rapid reset: streams the peer cancels as soon as it opened them count; a reset of a
// stream already gone does not (it cost nothing).
TEST(ControlFramesTest, ResetFloodCountsOnlyStreamsThatWereRunning) {
    Conn c;
    // Three times the limit on stream 2, which is already closed. If these were counted, the
    // streams reset below would fail much too early.
    for (std::uint32_t i = 0; i < 3 * kMaxResetsPerWindow; ++i) {
        ASSERT_EQ(c.feed(make_frame(FT::RST_STREAM, 0, 2, be32(8))), "forget 2");
    }
    std::uint32_t id = 5;
    // Opened at the same instant that feed passes, so the stream is cancelled at age zero.
    auto opened = [] {
        InboundStream s;
        s.opened_at = kT0;
        return s;
    };
    // The loop resets one stream fewer than the limit, and stream 1 fills the last place. The
    // reset after that is the first one over.
    for (std::uint32_t i = 0; i + 1 < kMaxResetsPerWindow; ++i, id += 2) {  // stream 1 is one
        c.streams.open(id, opened());
        ASSERT_EQ(c.feed(make_frame(FT::RST_STREAM, 0, id, be32(8))),
                  "forget " + std::to_string(id));
        // A reset stream holds its slot until its task has ended, so this gives the slot back
        // before the next stream is opened.
        c.streams.task_ended(id);
    }
    EXPECT_EQ(c.feed(make_frame(FT::RST_STREAM, 0, 1, be32(8))), "forget 1");
    c.streams.open(id, opened());
    // The stream's own command still comes before the failure, and the goaway names the newest id
    // as the last stream.
    EXPECT_EQ(c.feed(make_frame(FT::RST_STREAM, 0, id, be32(8))),
              "forget " + std::to_string(id) + "; goaway " + std::to_string(id) +
                  " 11 too many streams reset");
}

}  // namespace
}  // namespace velmor::h2
