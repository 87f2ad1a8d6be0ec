#include "h2/writer_core.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h2_test_util.hpp"

namespace velmor::h2 {
namespace {

using namespace test;
using frame::ErrorCode;

PayloadBytes body(std::size_t n, char fill = 'b') {
    return PayloadBytes(Bytes::copy_from(std::string(n, fill)));
}
ResponseHeaders hdrs() {
    return {ResponseHeader::from_static("content-type", "text/plain")};
}

// A writer and a peer that reads back what it writes.
struct Peer {
    WriterState w;
    FrameLog log;

    WriteStep run(WriterCommand c) { return w.process(std::move(c)); }
    // The frames written since the last call.
    std::vector<std::string> frames() { return log.lines(w.output()); }
};

using Lines = std::vector<std::string>;

TEST(WriterStateTest, SmallFinalResponseIsHeadersAndOneDataWithoutStreamState) {
    Peer p;
    p.w.open_stream(1);
    p.run(cmd::SendFinalResponse{200, 1, hdrs(), body(10)});
    EXPECT_EQ(p.frames(), (Lines{"HEADERS 1 :status=200 content-type=text/plain", "DATA 1 10 es"}));
    EXPECT_EQ(p.w.connection_window(), kDefaultPeerWindow - 10);
    EXPECT_EQ(p.w.stream(1), nullptr);
    EXPECT_EQ(p.w.take_closed(), (std::vector<ClosedStream>{{1, std::nullopt}}));
}

TEST(WriterStateTest, FinalResponsesThatDoNotFitOneFrameGoUnderFlowControl) {
    struct Case {
        const char* name;
        std::size_t length;
        std::uint32_t initial_window;  // peer SETTINGS_INITIAL_WINDOW_SIZE
        Lines first;
    } cases[] = {
        {"empty body", 0, 65535, {"HEADERS 1 es :status=204"}},
        {"larger than the stream window", 20000, 10000, {"HEADERS 1 :status=204"}},
        {"larger than a frame", 16385, 65535, {"HEADERS 1 :status=204"}},
    };
    for (const Case& c : cases) {
        Peer p;
        p.w.apply_peer_settings(PeerSettingsUpdate{std::nullopt, c.initial_window, 0});
        p.w.open_stream(1);
        p.run(cmd::SendFinalResponse{204, 1, {}, body(c.length)});
        EXPECT_EQ(p.frames(), c.first) << c.name;
        p.w.flush_pending();
        std::size_t written = 0;
        for (const std::string& f : p.frames()) {
            written += std::stoul(f.substr(7));
        }
        EXPECT_EQ(written, std::min<std::size_t>(c.length, c.initial_window)) << c.name;
    }
}

// Wrong-phase commands reset the stream with INTERNAL_ERROR and write nothing else for it.
TEST(WriterStateTest, CommandsInTheWrongPhaseResetTheStream) {
    struct Case {
        const char* name;
        std::vector<WriterCommand> commands;
        Lines expected;
    } cases[] = {
        {"DATA before the head", {cmd::SendData{false, 1, body(3)}}, {"RST 1 2"}},
        {"trailers before the head", {cmd::SendTrailers{1, hdrs()}}, {"RST 1 2"}},
        {"second head",
         {cmd::SendHeaders{false, 200, 1, {}}, cmd::SendHeaders{false, 200, 1, {}}},
         {"HEADERS 1 :status=200", "RST 1 2"}},
        {"second trailers",
         {cmd::SendHeaders{false, 200, 1, {}}, cmd::SendTrailers{1, hdrs()},
          cmd::SendTrailers{1, hdrs()}},
         {"HEADERS 1 :status=200", "RST 1 2"}},
        {"status outside 100..999", {cmd::SendHeaders{true, 1000, 1, {}}}, {"RST 1 2"}},
    };
    for (const Case& c : cases) {
        Peer p;
        p.w.open_stream(1);
        for (const WriterCommand& cmd : c.commands) {
            p.run(cmd);
        }
        p.w.flush_pending();
        EXPECT_EQ(p.frames(), c.expected) << c.name;
        EXPECT_EQ(p.w.stream(1), nullptr) << c.name;
    }
}

// After END_STREAM or RST_STREAM the stream has no write state: nothing more is written for
// it and a WINDOW_UPDATE for it creates nothing.
TEST(WriterStateTest, NothingIsWrittenForAStreamAfterItsEnd) {
    for (const WriterCommand& end :
         {WriterCommand(cmd::ResetStream{ErrorCode::CANCEL, 1}),
          WriterCommand(cmd::SendHeaders{true, 200, 1, {}}), WriterCommand(cmd::ForgetStream{1})}) {
        Peer p;
        p.w.open_stream(1);
        p.run(end);
        p.frames();
        p.run(cmd::SendHeaders{false, 200, 1, {}});
        p.run(cmd::SendData{true, 1, body(5)});
        p.run(cmd::SendFinalResponse{200, 1, {}, body(5)});
        p.run(cmd::GrantSendWindow{1, 100});
        p.w.flush_pending();
        EXPECT_EQ(p.frames(), Lines{});
        EXPECT_EQ(p.w.stream_count(), 0u);
    }
    Peer p;
    p.run(cmd::SendData{true, 9, body(5)});
    EXPECT_EQ(p.frames(), Lines{}) << "never opened";
}

TEST(WriterStateTest, SendWindowOverflow) {
    {
        Peer p;
        WriteStep ok = p.run(cmd::GrantSendWindow{0, 0x7fffffff - 65535});
        EXPECT_FALSE(ok.error);
        EXPECT_EQ(p.w.connection_window(), 0x7fffffff);
        WriteStep over = p.run(cmd::GrantSendWindow{0, 1});
        ASSERT_TRUE(over.error);
        EXPECT_EQ(over.error->code(), ErrorCode::FLOW_CONTROL_ERROR);
        EXPECT_EQ(over.error->to_string(), "connection flow-control window overflow");
    }
    {
        Peer p;
        p.w.apply_peer_settings(PeerSettingsUpdate{std::nullopt, 1, 0});
        p.w.open_stream(5);
        p.run(cmd::GrantSendWindow{5, 0x7fffffff - 1});
        EXPECT_EQ(p.frames(), Lines{});
        p.run(cmd::GrantSendWindow{5, 1});
        EXPECT_EQ(p.frames(), Lines{"RST 5 3"});
        EXPECT_EQ(p.w.stream(5), nullptr);
        EXPECT_EQ(p.w.take_closed(),
                  (std::vector<ClosedStream>{{5, ErrorCode::FLOW_CONTROL_ERROR}}));
    }
}

// RFC 9113 §6.9.2: a new initial window changes every open stream's window by the delta.
TEST(WriterStateTest, InitialWindowChangesApplyToOpenStreams) {
    Peer p;
    p.w.open_stream(1);
    p.run(cmd::SendHeaders{false, 200, 1, {}});
    p.run(cmd::SendData{false, 1, body(1000)});
    p.w.flush_pending();
    EXPECT_EQ(p.w.stream(1)->send_window, 64535);
    p.run(cmd::UpdatePeerSettings{{std::nullopt, 0u, 0}});
    EXPECT_EQ(p.w.stream(1)->send_window, -1000);
    p.run(cmd::UpdatePeerSettings{{std::nullopt, 65535u, 0}});
    EXPECT_EQ(p.w.stream(1)->send_window, 64535);
    // Past 2^31 - 1 for a stream: a connection FLOW_CONTROL_ERROR.
    p.run(cmd::GrantSendWindow{1, 0x7fffffff - 64535});
    WriteStep over = p.run(cmd::UpdatePeerSettings{{std::nullopt, 65536u, 0}});
    ASSERT_TRUE(over.error);
    EXPECT_EQ(over.error->code(), ErrorCode::FLOW_CONTROL_ERROR);
    EXPECT_EQ(p.w.stream(1)->send_window, 0x7fffffff) << "nothing applied";
}

// A stream stopped by its own window resumes when the initial window grows, without
// waiting for a WINDOW_UPDATE.
TEST(WriterStateTest, BlockedStreamsResumeWhenTheInitialWindowGrows) {
    Peer p;
    p.run(cmd::GrantSendWindow{0, 1'000'000});
    p.w.apply_peer_settings(PeerSettingsUpdate{std::nullopt, 100u, 0});
    p.w.open_stream(1);
    p.run(cmd::SendHeaders{false, 200, 1, {}});
    p.run(cmd::SendData{true, 1, body(300)});
    p.w.flush_pending();
    EXPECT_EQ(p.frames(), (Lines{"HEADERS 1 :status=200", "DATA 1 100"}));
    EXPECT_FALSE(p.w.wants_flush());
    p.run(cmd::UpdatePeerSettings{{std::nullopt, 300u, 0}});
    EXPECT_TRUE(p.w.wants_flush());
    p.w.flush_pending();
    EXPECT_EQ(p.frames(), (Lines{"DATA 1 200 es"}));
}

TEST(WriterStateTest, PeerSettingsOfTheEncoderAndFrameSize) {
    Peer p;
    p.run(cmd::UpdatePeerSettings{{65536u, std::nullopt, 0}});
    EXPECT_EQ(p.w.encoder().current_size(), hpack::kEncoderMaxTableSize)
        << "the table never exceeds the encoder's own maximum";
    p.run(cmd::UpdatePeerSettings{{0u, std::nullopt, 0}});
    EXPECT_EQ(p.w.encoder().current_size(), 0u);
    // A max frame size of 1 MiB still gives DATA frames of at most 64 KiB; an absent one
    // (0) changes nothing.
    p.run(cmd::UpdatePeerSettings{{std::nullopt, 0x7fffffffu, 1u << 20}});
    p.run(cmd::UpdatePeerSettings{{std::nullopt, std::nullopt, 0}});
    p.run(cmd::GrantSendWindow{0, 1'000'000});
    p.w.open_stream(1);
    p.run(cmd::SendHeaders{false, 200, 1, {}});
    p.run(cmd::SendData{true, 1, body(70000)});
    p.w.flush_pending();
    p.w.flush_pending();
    EXPECT_EQ(p.frames(), (Lines{"HEADERS 1 :status=200", "DATA 1 65536", "DATA 1 4464 es"}));
}

// Round robin: a turn writes at most 64 KiB of one stream, then the next stream's turn.
TEST(WriterStateTest, StreamsTakeTurnsWithAByteBudget) {
    Peer p;
    p.run(cmd::GrantSendWindow{0, 10'000'000});
    p.w.apply_peer_settings(PeerSettingsUpdate{std::nullopt, 1'000'000u, 0});
    for (std::uint32_t id : {1u, 3u}) {
        p.w.open_stream(id);
        p.run(cmd::SendHeaders{false, 200, id, {}});
        p.run(cmd::SendData{true, id, body(200'000)});
    }
    p.frames();
    const Lines turn = {"DATA 1 16384", "DATA 1 16384", "DATA 1 16384", "DATA 1 16384",
                        "DATA 3 16384", "DATA 3 16384", "DATA 3 16384", "DATA 3 16384"};
    p.w.flush_pending();
    EXPECT_EQ(p.frames(), turn);
    p.w.flush_pending();
    EXPECT_EQ(p.frames(), turn);
}

// The connection window at 0: the stream waits at the front, and no pass is wanted until a
// connection WINDOW_UPDATE (no busy loop). A stream's own window at 0: it leaves the queue
// until its WINDOW_UPDATE.
TEST(WriterStateTest, BlockedStreamsWaitWithoutSpinning) {
    {
        Peer p;
        p.w.apply_peer_settings(PeerSettingsUpdate{std::nullopt, 1'000'000u, 0});
        p.w.open_stream(1);
        p.run(cmd::SendHeaders{false, 200, 1, {}});
        p.run(cmd::SendData{true, 1, body(70000)});
        p.w.flush_pending();
        EXPECT_EQ(p.w.connection_window(), 0);
        EXPECT_FALSE(p.w.wants_flush());
        p.frames();
        p.w.flush_pending();
        EXPECT_EQ(p.frames(), Lines{}) << "a pass while blocked writes nothing";
        p.run(cmd::GrantSendWindow{0, 10});
        EXPECT_TRUE(p.w.wants_flush());
        p.w.flush_pending();
        EXPECT_EQ(p.frames(), Lines{"DATA 1 10"});
        EXPECT_FALSE(p.w.wants_flush());
    }
    {
        Peer p;
        p.run(cmd::GrantSendWindow{0, 1'000'000});
        p.w.apply_peer_settings(PeerSettingsUpdate{std::nullopt, 10u, 0});
        p.w.open_stream(1);
        p.run(cmd::SendHeaders{false, 200, 1, {}});
        p.run(cmd::SendData{true, 1, body(30)});
        p.w.flush_pending();
        EXPECT_EQ(p.frames(), (Lines{"HEADERS 1 :status=200", "DATA 1 10"}));
        EXPECT_FALSE(p.w.wants_flush());
        p.run(cmd::GrantSendWindow{1, 20});
        p.w.flush_pending();
        EXPECT_EQ(p.frames(), (Lines{"DATA 1 20 es"}));
    }
}

// A body the application sent stays charged to its response's send backlog while it waits
// in the stream's queue for window, and until its last byte is written (so its send() does
// not return before it is written); a reset drops it with its charge.
TEST(WriterStateTest, AChargedBodyIsChargedUntilItIsWrittenOrDropped) {
    const std::size_t kCharged = 100'000 + kSendPieceCost;
    for (const bool reset : {false, true}) {
        auto backlog = std::make_shared<SendBacklog>();
        Peer p;
        p.run(cmd::GrantSendWindow{0, 1'000'000});
        p.w.apply_peer_settings(PeerSettingsUpdate{std::nullopt, 0u, 0});
        p.w.open_stream(1);
        p.run(cmd::SendHeaders{false, 200, 1, {}});
        p.run(cmd::SendData{false, 1, charge_to_backlog(body(100'000), backlog)});
        p.w.flush_pending();
        EXPECT_EQ(p.frames(), Lines{"HEADERS 1 :status=200"});
        EXPECT_EQ(backlog->bytes(), kCharged) << "queued, waiting for window";
        if (reset) {
            p.run(cmd::ResetStream{ErrorCode::CANCEL, 1});
            EXPECT_EQ(backlog->bytes(), 0u) << "dropped with the stream";
            continue;
        }
        p.run(cmd::GrantSendWindow{1, 95'000});
        while (p.w.wants_flush()) {
            p.w.flush_pending();
        }
        p.frames();  // written, and the output let go of it
        EXPECT_EQ(backlog->bytes(), kCharged) << "5,000 bytes are still to be written";
        p.run(cmd::GrantSendWindow{1, 5'000});
        p.w.flush_pending();
        EXPECT_EQ(backlog->bytes(), kCharged) << "the output refers to it until it is written";
        EXPECT_EQ(p.frames(), Lines{"DATA 1 5000"});
        EXPECT_EQ(backlog->bytes(), 0u);
    }
}

// A stream without a window of its own is reported paused by its client (opened so, or
// once its DATA used its window up), and no longer once a grant reopens it or it ends; the
// connection's window running out pauses no stream. Each change is reported once.
TEST(WriterStateTest, StreamsWithoutAWindowOfTheirOwnAreReportedPaused) {
    using Changes = std::vector<std::pair<std::uint32_t, bool>>;
    Peer p;
    p.w.apply_peer_settings(PeerSettingsUpdate{std::nullopt, 100u, 0});
    p.w.open_stream(1);
    EXPECT_EQ(p.w.take_parked_changes(), Changes{});
    p.run(cmd::SendHeaders{false, 200, 1, {}});
    p.run(cmd::SendData{false, 1, body(150)});
    p.w.flush_pending();
    EXPECT_EQ(p.w.take_parked_changes(), (Changes{{1, true}})) << "its 100 bytes written";
    EXPECT_EQ(p.w.take_parked_changes(), Changes{}) << "once";
    p.run(cmd::GrantSendWindow{1, 50});
    EXPECT_EQ(p.w.take_parked_changes(), (Changes{{1, false}}));
    p.w.flush_pending();
    EXPECT_EQ(p.w.take_parked_changes(), (Changes{{1, true}})) << "the rest used the grant up";
    // Opened without a window: paused from the start.
    p.w.apply_peer_settings(PeerSettingsUpdate{std::nullopt, 0u, 0});
    p.w.open_stream(3);
    EXPECT_EQ(p.w.take_parked_changes(), (Changes{{3, true}}));
    // Ended while paused: reported no longer paused.
    p.run(cmd::ResetStream{ErrorCode::CANCEL, 1});
    EXPECT_EQ(p.w.take_parked_changes(), (Changes{{1, false}}));
    // The connection's window pauses nobody.
    Peer q;
    q.w.apply_peer_settings(PeerSettingsUpdate{std::nullopt, 1'000'000u, 0});
    q.w.open_stream(1);
    q.run(cmd::SendHeaders{false, 200, 1, {}});
    q.run(cmd::SendData{false, 1, body(100'000)});
    while (q.w.wants_flush()) {
        q.w.flush_pending();
    }
    EXPECT_GT(q.w.queued_bytes(1), 0u) << "waiting for the connection's window";
    EXPECT_EQ(q.w.take_parked_changes(), Changes{});
}

TEST(WriterStateTest, ChunkRules) {
    struct Case {
        const char* name;
        std::vector<WriterCommand> commands;
        Lines expected;
    } cases[] = {
        {"empty end needs no window",
         {cmd::UpdatePeerSettings{{std::nullopt, 0u, 0}}, cmd::SendHeaders{false, 200, 1, {}},
          cmd::SendData{true, 1, body(0)}},
         {"HEADERS 1 :status=200", "DATA 1 0 es"}},
        {"chunks after the end are dropped",
         {cmd::SendHeaders{false, 200, 1, {}}, cmd::SendData{true, 1, body(3)},
          cmd::SendData{false, 1, body(4)}},
         {"HEADERS 1 :status=200", "DATA 1 3 es"}},
        {"trailers wait for the body",
         {cmd::SendHeaders{false, 200, 1, {}}, cmd::SendData{false, 1, body(3)},
          cmd::SendTrailers{1, hdrs()}, cmd::SendData{false, 1, body(4)}},
         {"HEADERS 1 :status=200", "DATA 1 3", "DATA 1 4", "HEADERS 1 es content-type=text/plain"}},
    };
    for (const Case& c : cases) {
        Peer p;
        p.w.open_stream(1);
        for (const WriterCommand& cmd : c.commands) {
            p.run(cmd);
        }
        p.w.flush_pending();
        p.w.flush_pending();
        EXPECT_EQ(p.frames(), c.expected) << c.name;
        EXPECT_EQ(p.w.stream(1), nullptr) << c.name << ": the state ends at END_STREAM";
    }
}

// One output for a batch of commands from several streams and the connection; large payloads
// are referenced from the application's buffer, small ones copied.
TEST(WriterStateTest, ABatchBecomesOneOutput) {
    Peer p;
    p.run(cmd::GrantSendWindow{0, 1'000'000});
    p.w.open_stream(1);
    p.w.open_stream(3);
    const PayloadBytes big = body(kCopyThreshold);
    p.run(cmd::SendSettingsAck{});
    p.run(cmd::SendFinalResponse{200, 1, {}, body(5)});
    p.run(cmd::SendFinalResponse{200, 3, {}, big});
    p.run(cmd::SendPingAck{{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}});
    p.run(cmd::SendWindowUpdate{0, 77});
    WriteStep flush = p.run(cmd::FlushPending{});
    EXPECT_TRUE(flush.flush);
    std::vector<WriterOutput::Segment> segments = p.w.output().take();
    ASSERT_EQ(segments.size(), 3u) << "own buffer, the big payload, own buffer";
    EXPECT_EQ(segments[1].data, big.data());
    for (const auto& s : segments) {
        p.w.output().buffer().append(s.span());
    }
    EXPECT_EQ(p.frames(), (Lines{"SETTINGS ack", "HEADERS 1 :status=200", "DATA 1 5 es",
                                 "HEADERS 3 :status=200", "DATA 3 4096 es", "PING ack abcdefgh",
                                 "WINDOW_UPDATE 0 77"}));
    p.run(cmd::SendGoAway{true, 7, ErrorCode::PROTOCOL_ERROR, Bytes::copy_from("bye")});
    EXPECT_EQ(p.frames(), Lines{"GOAWAY 7 1 bye"});
}

// Backpressure: a stream with more than the limit queued is reported writable once a flush
// brings it below.
TEST(WriterStateTest, QueuedBodyBelowTheLimitWakesTheSender) {
    Peer p;
    p.run(cmd::GrantSendWindow{0, 10'000'000});
    p.w.apply_peer_settings(PeerSettingsUpdate{std::nullopt, 10'000'000u, 0});
    p.w.open_stream(1);
    p.run(cmd::SendHeaders{false, 200, 1, {}});
    p.run(cmd::SendData{false, 1, body(kStreamSendBufferLimit)});
    EXPECT_EQ(p.w.queued_bytes(1), kStreamSendBufferLimit);
    EXPECT_TRUE(p.w.take_writable().empty());
    p.w.flush_pending();
    EXPECT_EQ(p.w.queued_bytes(1), kStreamSendBufferLimit - kTurnBudget);
    EXPECT_EQ(p.w.take_writable(), std::vector<std::uint32_t>{1});
    // A reset with a full queue wakes the sender too (to fail).
    p.run(cmd::SendData{false, 1, body(kStreamSendBufferLimit)});
    p.run(cmd::ResetStream{ErrorCode::CANCEL, 1});
    EXPECT_EQ(p.w.take_writable(), std::vector<std::uint32_t>{1});
}

TEST(WriterStateTest, AnswersNeedNoStreamState) {
    Peer p;
    p.w.write_answer(3, 431, hdrs());
    EXPECT_EQ(p.frames(), Lines{"HEADERS 3 es :status=431 content-type=text/plain"});
    p.run(cmd::ResetStream{ErrorCode::REFUSED_STREAM, 5});
    EXPECT_EQ(p.frames(), Lines{"RST 5 7"});
}

}  // namespace
}  // namespace velmor::h2
