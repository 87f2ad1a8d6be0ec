#include "h2/connection_core.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "h2_test_util.hpp"

namespace velmor::h2 {
namespace {

using namespace test;
using FT = FrameType;
using Lines = std::vector<std::string>;

const Instant kT0 = Instant{} + std::chrono::hours(1);
constexpr std::uint8_t kEH = fl::kEndHeaders;
constexpr std::uint8_t kES = fl::kEndStream;

frame::Frame headers(std::uint32_t id, const std::string& block, std::uint8_t flags) {
    return make_frame(FT::HEADERS, flags, id, block);
}
frame::Frame data(std::uint32_t id, const std::string& payload, std::uint8_t flags = 0) {
    return make_frame(FT::DATA, flags, id, payload);
}

// How the application of a started stream behaves.
enum class App : std::uint8_t {
    Respond,         // a complete response "ok" as soon as the stream starts
    RespondAndEnd,   // the same, and its task ends at once
    Wait,            // nothing yet
    RefuseAdmission  // none: the stream is answered 503 before it starts
};

// A connection past its preface: the client's first SETTINGS is sent and answered.
struct Client {
    ConnectionCore core;
    FrameLog log;
    App app = App::Respond;
    std::vector<std::uint32_t> started;
    // Every stream whose ingress hand-overs the connection was told to drop.
    std::vector<std::uint32_t> dropped;
    bool ended = false;

    explicit Client(ConnectionLimits limits = {}, App app_mode = App::Respond)
        : core(limits), app(app_mode) {
        core.set_answer_headers({ResponseHeader::from_static("server", "velmor")});
        core.write_preface();
        (void)read();
        send(make_frame(FT::SETTINGS, 0, 0, ""));
        EXPECT_EQ(read(), Lines{"SETTINGS ack"});
    }

    void send(const frame::Frame& f, Instant now = kT0) {
        FrameResult r = core.on_frame(f, now);
        if (r.connection_error) {
            ended = true;
        }
        if (r.drop_ingress_stream) {
            dropped.push_back(*r.drop_ingress_stream);
        }
        if (r.start) {
            const std::uint32_t id = r.start->stream.stream_id;
            if (app == App::RefuseAdmission) {
                core.answer_stream(id, 503, {}, r.start->stream.end_stream);
                core.egress();
                return;
            }
            core.start_stream(*r.start, !r.start->stream.end_stream, now);
            started.push_back(id);
            if (app == App::Respond || app == App::RespondAndEnd) {
                (void)core.execute(
                    cmd::SendFinalResponse{200, id, {}, PayloadBytes::from_static("ok")});
            }
            if (app == App::RespondAndEnd) {
                core.stream_task_ended(id);
            }
        }
        core.egress();
    }
    Lines read() { return log.lines(core.output()); }
};

struct Row {
    const char* name;
    std::vector<frame::Frame> frames;
    Lines expected;
    bool connection_ends;
};

void run_rows(const std::vector<Row>& rows, ConnectionLimits limits = {}) {
    for (const Row& r : rows) {
        Client c(limits);
        for (const frame::Frame& f : r.frames) {
            c.send(f);
        }
        EXPECT_EQ(c.read(), r.expected) << r.name;
        EXPECT_EQ(c.ended, r.connection_ends) << r.name;
    }
}

const std::string kGet = block_of(get());
const Lines kOk = {"HEADERS 1 :status=200", "DATA 1 2 es"};
const std::string kWebSocketConnect = block_of({{":method", "CONNECT"},
                                                {":protocol", "websocket"},
                                                {":scheme", "http"},
                                                {":path", "/ws"},
                                                {":authority", "a"},
                                                {"sec-websocket-version", "13"}});

// Each row: frames the client sends after its first SETTINGS, what the server writes.
TEST(ConnectionConformance, StreamStatesAndIds) {  // RFC 9113 §5.1, §5.1.1, §5.1.2
    run_rows({
        {"request and response", {headers(1, kGet, kEH | kES)}, kOk, false},
        {"even stream id",
         {headers(2, kGet, kEH | kES)},
         {"GOAWAY 0 1 invalid request stream id"},
         true},
        {"decreasing stream id",
         {headers(3, kGet, kEH | kES), headers(1, kGet, kEH | kES)},
         {"HEADERS 3 :status=200", "DATA 3 2 es",
          "GOAWAY 3 1 client stream ids must be strictly increasing"},
         true},
        {"HEADERS on a closed stream",
         {headers(1, kGet, kEH | kES), headers(1, kGet, kEH | kES)},
         {"HEADERS 1 :status=200", "DATA 1 2 es", "GOAWAY 1 5 received HEADERS on a closed stream"},
         true},
        {"DATA on an idle stream",
         {data(1, "x")},
         {"GOAWAY 0 1 received DATA on an idle stream"},
         true},
        {"DATA on a closed stream",
         {headers(1, kGet, kEH | kES), data(1, "x")},
         {"HEADERS 1 :status=200", "DATA 1 2 es", "RST 1 5"},
         false},
        {"RST_STREAM on an idle stream",
         {make_frame(FT::RST_STREAM, 0, 1, be32(8))},
         {"GOAWAY 0 1 received RST_STREAM on an idle stream"},
         true},
        {"WINDOW_UPDATE on an idle stream",
         {make_frame(FT::WINDOW_UPDATE, 0, 1, be32(1))},
         {"GOAWAY 0 1 received WINDOW_UPDATE on an idle stream"},
         true},
        {"PRIORITY on an idle stream is fine",
         {make_frame(FT::PRIORITY, 0, 5, be32(1) + "w")},
         {},
         false},
        {"unknown frame type ignored", {make_frame(static_cast<FT>(0xfa), 0, 0, "x")}, {}, false},
    });
}

TEST(ConnectionConformance, ConcurrencyLimit) {  // RFC 9113 §5.1.2
    ConnectionLimits limits;
    limits.max_concurrent_streams = 1;
    Client c(limits, App::Wait);
    c.send(headers(1, kGet, kEH | kES));
    c.send(headers(3, kGet, kEH | kES));
    EXPECT_EQ(c.read(), Lines{"RST 3 7"});
    // The client's reset closes the stream for the client: its slot is free at once,
    // though its application may still run.
    c.send(make_frame(FT::RST_STREAM, 0, 1, be32(8)));
    c.send(headers(5, kGet, kEH | kES));
    EXPECT_EQ(c.read(), Lines{});
    // A stream the server resets keeps its slot while its task runs.
    c.send(make_frame(FT::WINDOW_UPDATE, 0, 5, be32(0x7fffffff)));
    c.send(headers(7, kGet, kEH | kES));
    EXPECT_EQ(c.read(), (Lines{"RST 5 3", "RST 7 7"}));
    c.core.stream_task_ended(5);
    c.send(headers(9, kGet, kEH | kES));
    EXPECT_EQ(c.started, (std::vector<std::uint32_t>{1, 5, 9}));
}

TEST(ConnectionConformance, FrameDefinitions) {  // RFC 9113 §6
    run_rows({
        {"DATA padding too long",
         {headers(1, kGet, kEH), data(1,
                                      "\x05"
                                      "abc",
                                      fl::kPadded)},
         {"HEADERS 1 :status=200", "DATA 1 2 es", "GOAWAY 1 1 DATA padding exceeded frame payload"},
         true},
        {"HEADERS depending on itself",
         {headers(1, std::string("\x00\x00\x00\x01\x10", 5) + kGet, kEH | kES | fl::kPriority)},
         {"RST 1 1"},
         false},
        {"PRIORITY of 4 bytes",
         {make_frame(FT::PRIORITY, 0, 1, be32(3))},
         {"GOAWAY 0 6 PRIORITY payload must be 5 bytes"},
         true},
        {"RST_STREAM of 3 bytes",
         {make_frame(FT::RST_STREAM, 0, 1, "abc")},
         {"GOAWAY 0 6 RST_STREAM payload must be 4 bytes"},
         true},
        {"SETTINGS ack with payload",
         {make_frame(FT::SETTINGS, fl::kAck, 0, setting(1, 1))},
         {"GOAWAY 0 6 SETTINGS ack frame must have an empty payload"},
         true},
        {"SETTINGS initial window over 2^31-1",
         {make_frame(FT::SETTINGS, 0, 0, setting(4, 0x80000000))},
         {"GOAWAY 0 3 invalid peer SETTINGS frame: SETTINGS_INITIAL_WINDOW_SIZE exceeds the "
          "protocol limit"},
         true},
        {"SETTINGS enable push 2",
         {make_frame(FT::SETTINGS, 0, 0, setting(2, 2))},
         {"GOAWAY 0 1 invalid peer SETTINGS frame: invalid SETTINGS_ENABLE_PUSH value"},
         true},
        {"PUSH_PROMISE from a client",
         {make_frame(FT::PUSH_PROMISE, kEH, 1, be32(2))},
         {"GOAWAY 0 1 client sent an unexpected PUSH_PROMISE frame"},
         true},
        {"PING", {make_frame(FT::PING, 0, 0, "12345678")}, {"PING ack 12345678"}, false},
        {"PING of 9 bytes",
         {make_frame(FT::PING, 0, 0, "123456789")},
         {"GOAWAY 0 6 PING payload must be 8 bytes"},
         true},
        {"GOAWAY of 7 bytes",
         {make_frame(FT::GOAWAY, 0, 0, "1234567")},
         {"GOAWAY 0 1 invalid GOAWAY frame"},
         true},
        {"WINDOW_UPDATE zero on the connection",
         {make_frame(FT::WINDOW_UPDATE, 0, 0, be32(0))},
         {"GOAWAY 0 1 WINDOW_UPDATE increment must be greater than zero"},
         true},
        {"connection window overflow",
         {make_frame(FT::WINDOW_UPDATE, 0, 0, be32(0x7fffffff))},
         {"GOAWAY 0 3 connection flow-control window overflow"},
         true},
        {"CONTINUATION without HEADERS",
         {make_frame(FT::CONTINUATION, kEH, 1, kGet)},
         {"GOAWAY 0 1 unexpected CONTINUATION frame"},
         true},
        {"HEADERS then CONTINUATION",
         {headers(1, kGet.substr(0, 4), kES), make_frame(FT::CONTINUATION, kEH, 1, kGet.substr(4))},
         kOk,
         false},
        {"PING inside a header block",
         {headers(1, kGet.substr(0, 4), kES), make_frame(FT::PING, 0, 0, "12345678")},
         {"GOAWAY 1 1 received a non-CONTINUATION frame while a header block was open"},
         true},
    });
}

TEST(ConnectionCoreTest, NothingFollowsTheGoawayThatEndedTheConnection) {
    Client c({}, App::Wait);
    c.send(headers(1, kGet, kEH | kES));
    (void)c.core.execute(cmd::SendHeaders{false, 200, 1, {}});
    (void)c.core.execute(cmd::SendData{true, 1, PayloadBytes::from_static("queued")});
    c.send(make_frame(FT::PING, 0, 0, "1234567"));
    ASSERT_TRUE(c.ended);
    (void)c.core.execute(cmd::SendFinalResponse{200, 1, {}, PayloadBytes::from_static("ok")});
    c.send(make_frame(FT::PING, 0, 0, "12345678"));
    c.core.egress();
    EXPECT_EQ(c.read(),
              (Lines{"HEADERS 1 :status=200", "GOAWAY 1 6 PING payload must be 8 bytes"}));
}

TEST(ConnectionConformance, StreamWindowOverflowResetsTheStream) {  // RFC 9113 §6.9.1
    Client c({}, App::Wait);
    c.send(headers(1, kGet, kEH | kES));
    c.send(make_frame(FT::WINDOW_UPDATE, 0, 1, be32(0x7fffffff)));
    EXPECT_EQ(c.read(), Lines{"RST 1 3"});
    EXPECT_FALSE(c.ended);
    // Whatever the application still sends for the stream is not written.
    (void)c.core.execute(cmd::SendFinalResponse{200, 1, {}, PayloadBytes::from_static("ok")});
    c.core.egress();
    EXPECT_EQ(c.read(), Lines{});
}

TEST(ConnectionConformance, HttpMessageRules) {  // RFC 9113 §8, RFC 7541
    run_rows({
        {"upper-case field name",
         {headers(1, block_of(with(get(), {{"X-A", "1"}})), kEH | kES)},
         {"RST 1 1"},
         false},
        {"connection header",
         {headers(1, block_of(with(get(), {{"connection", "close"}})), kEH | kES)},
         {"RST 1 1"},
         false},
        {"pseudo-header after a field",
         {headers(1, block_of({{":method", "GET"}, {"x", "1"}, {":path", "/"}}), kEH | kES)},
         {"RST 1 1"},
         false},
        {"END_STREAM with content-length 3",
         {headers(1, block_of(with(get(), {{"content-length", "3"}})), kEH | kES)},
         {"RST 1 1"},
         false},
        {"body shorter than content-length",
         {headers(1, block_of(with(get(), {{"content-length", "3"}})), kEH), data(1, "ab", kES)},
         {"HEADERS 1 :status=200", "DATA 1 2 es", "RST 1 1"},
         false},
        {"HPACK index out of range",
         {headers(1, "\xff\x10", kEH | kES)},
         {"GOAWAY 1 9 HPACK decode error: InvalidTableIndex"},
         true},
        {"plain CONNECT",
         {headers(1, block_of({{":method", "CONNECT"}, {":authority", "a:1"}}), kEH)},
         {"HEADERS 1 es :status=501 server=velmor", "RST 1 0"},
         false},
    });
}

TEST(ConnectionConformance, AnswersAndBodyLimits) {
    ConnectionLimits limits;
    limits.max_request_body_size = 4;
    limits.header_block.max_header_list_size = 300;
    run_rows(
        {
            {"declared body over the limit",
             {headers(1, block_of(with(get(), {{"content-length", "5"}})), kEH)},
             {"HEADERS 1 es :status=413 server=velmor", "RST 1 0"},
             false},
            {"header list over the limit",
             {headers(1, block_of(with(get(), {{"x", std::string(400, 'x')}})), kEH | kES)},
             {"HEADERS 1 es :status=431 server=velmor"},
             false},
            {"streamed body over the limit",
             {headers(1, kGet, kEH), data(1, "12345")},
             {"HEADERS 1 :status=200", "DATA 1 2 es", "RST 1 1"},
             false},
            {"WebSocket stream past the body limit",
             {headers(1, kWebSocketConnect, kEH), data(1, "12345"), data(1, "12345")},
             kOk,
             false},
        },
        limits);
}

// The application finished while the body still arrives: RST_STREAM NO_ERROR once its task
// is gone; a body that already ended gets no reset.
TEST(ConnectionCoreTest, NoErrorResetOnlyWhileTheBodyStillArrives) {
    struct Case {
        const char* name;
        std::uint8_t headers_flags;
        Lines expected;
    } cases[] = {
        {"body still arriving", kEH, {"HEADERS 1 :status=200", "DATA 1 2 es", "RST 1 0"}},
        {"body complete", kEH | kES, {"HEADERS 1 :status=200", "DATA 1 2 es"}},
    };
    for (const Case& c : cases) {
        Client client;
        client.send(headers(1, kGet, c.headers_flags));
        client.core.stream_task_ended(1);
        client.core.egress();
        EXPECT_EQ(client.read(), c.expected) << c.name;
        EXPECT_TRUE(client.core.streams().empty()) << c.name;
        EXPECT_EQ(client.core.streams().occupancy(), 0u) << c.name;
    }
}

// The task may end while its last DATA still waits in the writer: the reset follows once
// the END_STREAM is written.
TEST(ConnectionCoreTest, NoErrorResetFollowsAnEndWrittenAfterTheTask) {
    Client c({}, App::Wait);
    c.send(headers(1, kWebSocketConnect, kEH));
    (void)c.core.execute(cmd::SendHeaders{false, 200, 1, {}});
    (void)c.core.execute(cmd::SendData{true, 1, PayloadBytes()});
    c.core.stream_task_ended(1);
    c.core.egress();
    EXPECT_EQ(c.read(), (Lines{"HEADERS 1 :status=200", "DATA 1 0 es", "RST 1 0"}));
    EXPECT_TRUE(c.core.streams().empty());
}

// A task that ends without having handed over its response's end (it failed part-way, as a
// file that ended early does) leaves nothing open: the client gets RST_STREAM
// INTERNAL_ERROR instead of waiting for the rest. An end still queued behind the client's
// window is not cut.
TEST(ConnectionCoreTest, TaskEndingWithItsResponseUnfinishedResetsTheStream) {
    struct Case {
        const char* name;
        std::vector<WriterCommand> commands;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {"nothing sent", {}, {"RST 1 2"}},
        {"head only", {cmd::SendHeaders{false, 200, 1, {}}}, {"HEADERS 1 :status=200", "RST 1 2"}},
        // Body bytes still queued go with the stream: the reset is what matters.
        {"part of the body",
         {cmd::SendHeaders{false, 200, 1, {}},
          cmd::SendData{false, 1, PayloadBytes::from_static("ab")}},
         {"HEADERS 1 :status=200", "RST 1 2"}},
        {"body ended", {cmd::SendFinalResponse{200, 1, {}, PayloadBytes::from_static("ok")}}, kOk},
    };
    for (const Case& c : cases) {
        Client client({}, App::Wait);
        client.send(headers(1, kGet, kEH | kES));
        for (const WriterCommand& command : c.commands) {
            (void)client.core.execute(command);
        }
        client.core.stream_task_ended(1);
        client.core.egress();
        EXPECT_EQ(client.read(), c.expected) << c.name;
        EXPECT_TRUE(client.core.streams().empty()) << c.name;
    }
    // The end waits for window: it goes out once granted, and nothing resets the stream.
    Client client({}, App::Wait);
    client.send(make_frame(FT::SETTINGS, 0, 0, setting(4, 0)));
    client.send(headers(1, kGet, kEH | kES));
    (void)client.core.execute(cmd::SendHeaders{false, 200, 1, {}});
    (void)client.core.execute(cmd::SendData{true, 1, PayloadBytes::from_static("ab")});
    client.core.stream_task_ended(1);
    client.core.egress();
    EXPECT_EQ(client.read(), (Lines{"SETTINGS ack", "HEADERS 1 :status=200"}));
    client.send(make_frame(FT::WINDOW_UPDATE, 0, 1, be32(2)));
    EXPECT_EQ(client.read(), Lines{"DATA 1 2 es"});
}

// A server reset ends the body with a Reset item for the consumer and removes the record.
TEST(ConnectionCoreTest, ServerResetEndsTheBodyWithAReset) {
    Client c({}, App::Wait);
    c.send(headers(1, kGet, kEH));
    c.send(data(1, "abc"));
    (void)c.core.execute(cmd::ResetStream{frame::ErrorCode::INTERNAL_ERROR, 1});
    c.core.egress();
    EXPECT_EQ(c.read(), Lines{"RST 1 2"});
    EXPECT_EQ(c.core.streams().find(1), nullptr);
    std::vector<StreamInput::Kind> got;
    c.core.streams().for_each_delivery([&](std::uint32_t, InboundStream& s, bool departing) {
        EXPECT_TRUE(departing);
        while (!s.pending.empty()) {
            got.push_back(s.take_parked().kind);
        }
    });
    EXPECT_EQ(got,
              (std::vector<StreamInput::Kind>{StreamInput::Kind::Data, StreamInput::Kind::Reset}));
    // DATA the client had sent before it saw the reset is ignored (RFC 9113 §5.1).
    c.send(data(1, "late"));
    EXPECT_EQ(c.read(), Lines{});
}

// RFC 9113 §5.1: what the client sent before it saw our RST_STREAM is ignored, not
// answered; the connection goes on. Each case: how the server came to reset stream 3, then
// the frames that were in flight.
TEST(ConnectionCoreTest, FramesAfterOurResetAreIgnored) {
    const std::string trailers = block_of({{"x-checksum", "1"}});
    const std::string over_limit = block_of(with(get(), {{"content-length", "5000"}}));
    const std::string declares_one = block_of(with(get(), {{"content-length", "1"}}));
    struct Case {
        const char* name;
        std::uint32_t max_streams;
        bool draining;
        std::vector<frame::Frame> setup;
        Lines reset;
    } cases[] = {
        {"refused over the stream limit",
         1,
         false,
         {headers(1, kGet, kEH), headers(3, kGet, kEH)},
         {"HEADERS 1 :status=200", "DATA 1 2 es", "RST 3 7"}},
        {"answered 413 before its body",
         100,
         false,
         {headers(3, over_limit, kEH)},
         {"HEADERS 3 es :status=413 server=velmor", "RST 3 0"}},
        {"body longer than declared",
         100,
         false,
         {headers(3, declares_one, kEH), data(3, "xx")},
         {}},
        {"refused while draining", 100, true, {headers(3, kGet, kEH)}, {"GOAWAY 0 0 ", "RST 3 7"}},
    };
    for (const Case& c : cases) {
        ConnectionLimits limits;
        limits.max_concurrent_streams = c.max_streams;
        limits.max_request_body_size = 1000;
        Client client(limits);
        if (c.draining) {
            client.core.begin_shutdown();
        }
        for (const frame::Frame& f : c.setup) {
            client.send(f);
        }
        Lines got = client.read();
        if (!c.reset.empty()) {
            EXPECT_EQ(got, c.reset) << c.name;
        } else {
            EXPECT_EQ(got.back(), "RST 3 1") << c.name;
        }
        client.send(data(3, "late"));
        client.send(data(3, std::string(20'000, 'd')));
        client.send(make_frame(FT::WINDOW_UPDATE, 0, 3, be32(0)));
        client.send(make_frame(FT::PRIORITY, 0, 3, be32(0x80000003) + "w"));
        client.send(make_frame(FT::RST_STREAM, 0, 3, be32(8)));
        client.send(headers(3, trailers, kEH | kES));
        // The connection window is credited for the ignored DATA, and nothing else is said.
        EXPECT_EQ(client.read(), Lines{}) << c.name;
        EXPECT_FALSE(client.ended) << c.name;
        client.core.egress();
        // A trailer block split in two is still decoded to its end.
        client.send(make_frame(FT::HEADERS, kES, 3, trailers.substr(0, 2)));
        client.send(make_frame(FT::CONTINUATION, kEH, 3, trailers.substr(2)));
        EXPECT_EQ(client.read(), Lines{}) << c.name;
        EXPECT_FALSE(client.ended) << c.name;
        if (!c.draining) {
            if (c.max_streams == 1) {
                client.send(data(1, "", kES));  // frees the only slot
            }
            client.send(headers(5, kGet, kEH | kES));
            EXPECT_EQ(client.read(), (Lines{"HEADERS 5 :status=200", "DATA 5 2 es"})) << c.name;
        }
    }
}

// A client that had ended its side cannot have frames in flight: after our reset its frames
// on the stream keep the answers of a closed stream.
TEST(ConnectionCoreTest, FramesAfterOurResetOfAFinishedRequestAreAnswered) {
    ConnectionLimits limits;
    limits.max_concurrent_streams = 1;
    Client c(limits, App::Wait);
    c.send(headers(1, kGet, kEH | kES));
    c.send(headers(3, kGet, kEH | kES));
    EXPECT_EQ(c.read(), Lines{"RST 3 7"});
    c.send(data(3, "x"));
    EXPECT_EQ(c.read(), Lines{"RST 3 5"});
    c.send(headers(3, kGet, kEH | kES));
    EXPECT_EQ(c.read(), Lines{"GOAWAY 3 5 received HEADERS on a closed stream"});
}

TEST(ConnectionCoreTest, GracefulShutdownRefusesNewStreamsAndDrains) {
    Client c({}, App::Wait);
    c.send(headers(1, kGet, kEH | kES));
    c.core.begin_shutdown();
    EXPECT_EQ(c.read(), Lines{"GOAWAY 1 0 "});
    c.send(headers(3, kGet, kEH | kES));
    EXPECT_EQ(c.read(), Lines{"RST 3 7"});
    EXPECT_FALSE(c.core.drained());
    (void)c.core.execute(cmd::SendFinalResponse{200, 1, {}, PayloadBytes::from_static("ok")});
    c.core.stream_task_ended(1);
    c.core.egress();
    EXPECT_EQ(c.read(), kOk);
    EXPECT_TRUE(c.core.drained());
}

// An upload larger than the windows: the consumer's credit comes back as it reads, so the
// upload never stalls.
TEST(ConnectionCoreTest, LargeUploadGetsCreditAsTheConsumerReads) {
    Client c({}, App::Wait);
    c.send(headers(1, kGet, kEH));
    const std::string chunk(16384, 'u');
    std::size_t received = 0;
    for (int i = 0; i < 3 * 1024; ++i) {  // 48 MiB: three times the stream window
        c.send(data(1, chunk));
        ASSERT_FALSE(c.ended) << i;
        c.core.streams().for_each_delivery([&](std::uint32_t, InboundStream& s, bool) {
            while (!s.pending.empty()) {
                received += s.take_parked().data.size();
            }
        });
        c.core.egress();
    }
    EXPECT_EQ(received, 3u * 1024 * 16384);
    std::size_t stream_updates = 0;
    for (const std::string& l : c.read()) {
        stream_updates += l.rfind("WINDOW_UPDATE 1 ", 0) == 0 ? 1 : 0;
    }
    EXPECT_GE(stream_updates, 4u);
}

// Request-input timers: the header block's runs from its first frame; a body's from its
// last DATA; WebSocket streams and finished bodies have none.
TEST(ConnectionCoreTest, RequestInputDeadlines) {
    using std::chrono::seconds;
    using Kind = RequestInputDeadline::Kind;
    const auto header_timeout = seconds(10);
    const auto idle = seconds(30);
    {
        Client c({}, App::Wait);
        EXPECT_FALSE(c.core.request_input_deadline(header_timeout, idle));
        EXPECT_TRUE(c.core.idle());
        c.send(headers(1, kGet, kEH), kT0);        // body arriving
        c.send(headers(3, kGet, kEH | kES), kT0);  // body complete
        c.send(data(1, "x"), kT0 + seconds(5));
        auto d = c.core.request_input_deadline(header_timeout, idle);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->kind, Kind::BodyIdle);
        EXPECT_EQ(d->stream_id, 1u);
        EXPECT_EQ(d->at, kT0 + seconds(35));
        EXPECT_FALSE(c.core.request_input_deadline(header_timeout, seconds(0))) << "disabled";
        // A block opened later but due earlier wins; CONTINUATION does not renew it.
        c.send(headers(5, kGet.substr(0, 3), 0), kT0 + seconds(20));
        c.send(make_frame(FT::CONTINUATION, 0, 5, kGet.substr(3, 1)), kT0 + seconds(29));
        d = c.core.request_input_deadline(header_timeout, idle);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->kind, Kind::HeaderBlock);
        EXPECT_EQ(d->at, kT0 + seconds(30));
        c.read();
        FrameResult r = c.core.on_request_input_timeout(*d, idle, d->at);
        ASSERT_TRUE(r.connection_error);
        EXPECT_EQ(c.read(), Lines{"GOAWAY 5 11 request header block timed out"});
    }
    {
        Client c({}, App::Wait);
        c.send(headers(1, kGet, kEH), kT0);
        auto d = c.core.request_input_deadline(header_timeout, idle);
        ASSERT_TRUE(d);
        c.send(data(1, "x"), kT0 + seconds(20));
        c.read();
        EXPECT_FALSE(c.core.on_request_input_timeout(*d, idle, d->at).drop_ingress_stream)
            << "DATA came meanwhile";
        EXPECT_EQ(c.read(), Lines{});
        d = c.core.request_input_deadline(header_timeout, idle);
        FrameResult r = c.core.on_request_input_timeout(*d, idle, d->at);
        EXPECT_EQ(r.drop_ingress_stream, 1u);
        EXPECT_EQ(c.read(), Lines{"RST 1 8"});
        EXPECT_EQ(c.core.streams().find(1), nullptr);
    }
    {
        // A WebSocket stream's body is never idle.
        Client c({}, App::Wait);
        c.send(headers(1, kWebSocketConnect, kEH), kT0);
        ASSERT_EQ(c.started, std::vector<std::uint32_t>{1});
        EXPECT_FALSE(c.core.request_input_deadline(header_timeout, idle));
    }
}

// h2c: the upgrading request is stream 1; the client's HTTP2-Settings apply to the writer
// before its first frame, and stream 1 can never be opened again.
TEST(ConnectionCoreTest, UpgradedConnectionStartsWithStreamOne) {
    ConnectionCore core({});
    FrameLog log;
    core.begin_upgraded(PeerSettingsUpdate{std::nullopt, 1u, 0});
    hpack::Decoder decoder;
    auto head = decode_request_head(decoder, Bytes::copy_from(kGet), 0);
    ASSERT_TRUE(head);
    core.start_stream(StreamStart{NewStream{1, true, std::move(*head)}, false}, false, kT0);
    (void)core.execute(cmd::SendFinalResponse{200, 1, {}, PayloadBytes::from_static("ok")});
    core.egress();
    EXPECT_EQ(log.lines(core.output()), (Lines{"HEADERS 1 :status=200", "DATA 1 1"}))
        << "one byte of window for the stream";
    EXPECT_TRUE(core.on_frame(make_frame(FT::PING, 0, 0, "12345678"), kT0).connection_error)
        << "the client's first frame must still be SETTINGS";
    ConnectionCore again({});
    again.begin_upgraded({});
    ASSERT_FALSE(again.on_frame(make_frame(FT::SETTINGS, 0, 0, ""), kT0).connection_error);
    FrameResult r = again.on_frame(headers(1, kGet, kEH | kES), kT0);
    ASSERT_TRUE(r.connection_error);
    EXPECT_EQ(r.connection_error->kind, H2ErrorKind::HeadersOnClosedStream);
}

// HPACK bomb: a few bytes on the wire that repeat a large table entry are answered 431
// before the decoded list grows past its built-in bound, with no limit configured.
TEST(ConnectionCoreTest, HpackBombIsAnsweredWithoutBuildingTheList) {
    Client c;
    std::string block = block_of(get());
    block += block_of({{"x-bomb", std::string(4000, 'b')}}, true);
    for (int i = 0; i < 200; ++i) {
        block.push_back('\xbe');  // the 4 KiB entry again: 200 x 4 KiB > 256 KiB
    }
    c.send(headers(1, block, kEH | kES));
    EXPECT_EQ(c.read(), Lines{"HEADERS 1 es :status=431 server=velmor"});
    EXPECT_TRUE(c.started.empty());
    c.send(headers(3, kGet, kEH | kES));
    EXPECT_EQ(c.read(), (Lines{"HEADERS 3 :status=200", "DATA 3 2 es"}));
}

// Ways to make the server reset a stream it never ran (or whose task ended at once), one
// stream per call: `id` is the stream's, `now` the instant to send at.
struct Refusal {
    const char* name;
    ConnectionLimits limits;
    App app;
    std::vector<frame::Frame> setup;
    std::function<void(Client&, std::uint32_t id, Instant now)> send;
    std::string rst_code;  // of the RST_STREAM each call ends with
};

std::vector<Refusal> refusals() {
    ConnectionLimits one_stream;
    one_stream.max_concurrent_streams = 1;
    const std::string malformed = block_of(with(get(), {{"", "x"}}));
    return {
        {"malformed request (empty field name)",
         {},
         App::Wait,
         {},
         [=](Client& c, std::uint32_t id, Instant now) {
             c.send(headers(id, malformed, kEH | kES), now);
         },
         "1"},
        {"malformed request, its body still to come",
         {},
         App::Wait,
         {},
         [=](Client& c, std::uint32_t id, Instant now) {
             c.send(headers(id, malformed, kEH), now);
         },
         "1"},
        {"over the concurrency limit, acknowledged",
         one_stream,
         App::Wait,
         {make_frame(FT::SETTINGS, fl::kAck, 0, ""), headers(1, kGet, kEH | kES)},
         [](Client& c, std::uint32_t id, Instant now) {
             c.send(headers(id, kGet, kEH | kES), now);
         },
         "7"},
        {"opened after the client's GOAWAY",
         {},
         App::Wait,
         {make_frame(FT::GOAWAY, 0, 0, be32(0) + be32(0))},
         [](Client& c, std::uint32_t id, Instant now) {
             c.send(headers(id, kGet, kEH | kES), now);
         },
         "7"},
        {"PRIORITY on itself",
         {},
         App::Wait,
         {},
         [](Client& c, std::uint32_t id, Instant now) {
             c.send(make_frame(FT::PRIORITY, 0, id, be32(id) + "w"), now);
         },
         "1"},
        {"DATA after the request ended",
         {},
         App::RespondAndEnd,
         {},
         [](Client& c, std::uint32_t id, Instant now) {
             c.send(headers(id, kGet, kEH | kES), now);
             c.send(data(id, "x"), now);
         },
         "5"},
        {"stream window overflow",
         {},
         App::Wait,
         {},
         [](Client& c, std::uint32_t id, Instant now) {
             c.send(headers(id, kGet, kEH | kES), now);
             c.send(make_frame(FT::WINDOW_UPDATE, 0, id, be32(0x7fffffff)), now);
             c.core.stream_task_ended(id);  // the application saw the reset
         },
         "3"},
    };
}

// A client that makes the server reset its streams is flooding as much as one that resets
// them itself: each way counts, in the window of the client's own resets, and the stream
// one past the limit ends the connection with GOAWAY ENHANCE_YOUR_CALM.
TEST(ConnectionCoreTest, StreamsTheServerResetsCountAgainstTheResetLimit) {
    for (const Refusal& r : refusals()) {
        Client c(r.limits, r.app);
        for (const frame::Frame& f : r.setup) {
            c.send(f);
        }
        c.read();
        std::uint32_t id = 3;
        for (std::uint32_t i = 0; i < kMaxResetsPerWindow; ++i, id += 2) {
            r.send(c, id, kT0);
            const Lines got = c.read();
            ASSERT_FALSE(got.empty()) << r.name << " #" << i;
            ASSERT_EQ(got.back(), "RST " + std::to_string(id) + " " + r.rst_code)
                << r.name << " #" << i;
        }
        r.send(c, id, kT0 + kFloodWindow / 2);
        EXPECT_TRUE(c.ended) << r.name;
        const Lines got = c.read();
        ASSERT_FALSE(got.empty()) << r.name;
        // Its last-stream-id is the highest stream opened, which not every way raises.
        EXPECT_TRUE(got.back().starts_with("GOAWAY ") &&
                    got.back().ends_with(" 11 too many streams reset"))
            << r.name << ": " << got.back();
        // The next window starts afresh.
        Client later(r.limits, r.app);
        for (const frame::Frame& f : r.setup) {
            later.send(f);
        }
        id = 3;
        for (std::uint32_t i = 0; i < 2 * kMaxResetsPerWindow; ++i, id += 2) {
            r.send(later, id, i < kMaxResetsPerWindow ? kT0 : kT0 + kFloodWindow);
        }
        EXPECT_FALSE(later.ended) << r.name;
    }
}

// The client's resets and the server's refusals fill one window together.
TEST(ConnectionCoreTest, ClientResetsAndRefusalsShareOneWindow) {
    Client c({}, App::Wait);
    std::uint32_t id = 1;
    for (std::uint32_t i = 0; i < kMaxResetsPerWindow; ++i, id += 2) {
        if (i % 2 == 0) {
            c.send(headers(id, kGet, kEH));
            c.send(make_frame(FT::RST_STREAM, 0, id, be32(8)));
            c.core.stream_task_ended(id);
        } else {
            c.send(headers(id, block_of(with(get(), {{"", "x"}})), kEH | kES));
        }
        ASSERT_FALSE(c.ended) << i;
    }
    c.send(headers(id, block_of(with(get(), {{"", "x"}})), kEH | kES));
    EXPECT_TRUE(c.ended);
    EXPECT_EQ(c.read().back(), "GOAWAY " + std::to_string(id) + " 11 too many streams reset");
}

// Answers are responses, not refusals, even with RST_STREAM NO_ERROR behind them because
// the body had not arrived; so is the NO_ERROR reset after a response that did not need the
// body. A client may cause any number of them.
TEST(ConnectionCoreTest, AnswersAreNotCountedAsRefusals) {
    ConnectionLimits limits;
    limits.max_request_body_size = 4;
    limits.header_block.max_header_list_size = 300;
    const std::string over_limit = block_of(with(get(), {{"content-length", "5"}}));
    const std::string long_list = block_of(with(get(), {{"x", std::string(400, 'x')}}));
    struct Case {
        const char* name;
        App app;
        std::string block;  // of a request whose body is still to come
    } cases[] = {
        {"413 before the body", App::Wait, over_limit},
        {"431 before the body", App::Wait, long_list},
        {"503 at admission before the body", App::RefuseAdmission, kGet},
        {"response without reading the body", App::RespondAndEnd, kGet},
    };
    for (const Case& k : cases) {
        Client c(limits, k.app);
        std::uint32_t id = 1;
        for (std::uint32_t i = 0; i < 5 * kMaxResetsPerWindow; ++i, id += 2) {
            c.send(headers(id, k.block, kEH));
            const Lines got = c.read();
            ASSERT_FALSE(got.empty()) << k.name;
            ASSERT_EQ(got.back(), "RST " + std::to_string(id) + " 0") << k.name << " #" << i;
        }
        EXPECT_FALSE(c.ended) << k.name;
    }
}

// Streams the server refuses without a task leave nothing behind: no record in the stream
// table or the writer, and nothing for the ingress to drop (a dropped stream is kept there
// until its task ends, which a refused stream never has). Far more refusals than any ring
// holds, within the reset limit (each second of them under it).
TEST(ConnectionCoreTest, RefusedStreamsLeaveNoRecordBehind) {
    for (const Refusal& r : refusals()) {
        Client c(r.limits, r.app);
        for (const frame::Frame& f : r.setup) {
            c.send(f);
        }
        const std::size_t held = c.core.streams().size();  // the setup's running stream
        std::uint32_t id = 3;
        Instant now = kT0;
        for (std::uint32_t i = 0; i < 100 * kRememberedResets; ++i, id += 2) {
            if (i % (kMaxResetsPerWindow / 2) == 0) {
                now += kFloodWindow;
            }
            r.send(c, id, now);
            c.read();
        }
        ASSERT_FALSE(c.ended) << r.name;
        EXPECT_EQ(c.dropped, std::vector<std::uint32_t>{}) << r.name;
        const StreamTable& t = c.core.streams();
        EXPECT_EQ(t.size(), held) << r.name;
        EXPECT_EQ(t.occupancy(), held) << r.name;
        EXPECT_EQ(t.finishing_tasks(), 0u) << r.name;
        EXPECT_EQ(t.departures(), 0u) << r.name;
        EXPECT_EQ(c.core.writer().stream_count(), held) << r.name;
    }
    // A stream the server resets while its task runs is dropped from the ingress, once.
    Client c({}, App::Wait);
    c.send(headers(1, kGet, kEH | kES));
    c.send(headers(1, kGet, kEH | kES));  // HEADERS on a half-closed stream
    EXPECT_EQ(c.read(), Lines{"RST 1 5"});
    EXPECT_EQ(c.dropped, std::vector<std::uint32_t>{1});
    c.core.stream_task_ended(1);
    EXPECT_EQ(c.core.streams().occupancy(), 0u);
}

TEST(ConnectionCoreTest, ServerPreface) {
    ConnectionLimits limits;
    limits.max_concurrent_streams = 50;
    limits.max_inbound_frame_size = 32768;
    limits.header_block.max_header_list_size = 8192;
    ConnectionCore core(limits);
    core.write_preface();
    BytesMut bytes;
    for (const WriterOutput::Segment& s : core.output().take()) {
        bytes.append(s.span());
    }
    const std::string expected =
        frame::test::wire(FT::SETTINGS, 0, 0,
                          setting(1, 4096) + setting(2, 0) + setting(3, 50) + setting(4, 1048576) +
                              setting(5, 32768) + setting(6, 8192) + setting(8, 1)) +
        frame::test::wire(FT::WINDOW_UPDATE, 0, 0, be32(16711681));
    EXPECT_EQ(frame::test::hex(std::string(bytes.view())), frame::test::hex(expected));
}

// Connections granting at the same moment on other threads share the room: while another
// holds a claim on most of it, a new connection's preface grants only what is left.
TEST(ConnectionCoreTest, ThePrefaceGrantsOnlyTheRoomOthersHaveNotClaimed) {
    const std::size_t left = 3 * 1024 * 1024;
    std::optional<HeldRoomClaim> other(std::in_place, kHeldInputBound - held_input_total() - left);
    ASSERT_EQ(held_input_room(), left);
    ConnectionCore core(ConnectionLimits{});
    core.write_preface();
    std::string out;
    for (const WriterOutput::Segment& s : core.output().take()) {
        out.append(reinterpret_cast<const char*>(s.data), s.size);
    }
    const std::size_t at = out.size() - 4;  // the WINDOW_UPDATE's increment ends the preface
    ASSERT_EQ(static_cast<std::uint8_t>(out[at - 6]), 0x8) << "no WINDOW_UPDATE";
    const std::uint32_t increment =
        (static_cast<std::uint32_t>(static_cast<std::uint8_t>(out[at])) << 24) |
        (static_cast<std::uint32_t>(static_cast<std::uint8_t>(out[at + 1])) << 16) |
        (static_cast<std::uint32_t>(static_cast<std::uint8_t>(out[at + 2])) << 8) |
        static_cast<std::uint32_t>(static_cast<std::uint8_t>(out[at + 3]));
    EXPECT_EQ(increment, left);
    other.reset();
    EXPECT_EQ(held_input_room(), kHeldInputBound - held_input_total());
}

// A WebSocket stream's session hears when the connection window is shut (the client can
// send nothing, its pongs included) and when it opens again; a window shut by the client's
// own sending over a process with no room stays so until there is room.
TEST(ConnectionCoreTest, WebSocketStreamsHearWhetherTheConnectionWindowIsShut) {
    std::optional<HeldBytes> hog(std::in_place, std::make_shared<HeldAccount>(),
                                 kHeldInputFloor + kHeldInputBound);
    Client c({}, App::Wait);
    c.send(headers(1, kWebSocketConnect, kEH));
    const std::shared_ptr<HeldAccount> account = c.core.streams().find(1)->account.shared();
    ASSERT_NE(account, nullptr);
    EXPECT_FALSE(account->withheld()) << "the protocol's window is open";
    c.send(data(1, std::string(static_cast<std::size_t>(kInitialConnectionWindow) - 100, 'x')));
    EXPECT_TRUE(account->withheld()) << "no room for more credit";
    hog.reset();
    c.core.egress();
    EXPECT_FALSE(account->withheld()) << "credit came with the room";
    EXPECT_TRUE(c.read().back().starts_with("WINDOW_UPDATE 0 ")) << "the credit is written";
}

// A client may open more streams than the limit before it has seen the server's SETTINGS
// (RFC 9113 §6.5.2: the limit is unlimited until then). Those over it are refused without
// counting as resets, and those admitted are served. Once the client has acknowledged the
// limit, going over it counts.
TEST(ConnectionCoreTest, AFirstFlightOverTheLimitIsRefusedWithoutCounting) {
    Client c({}, App::Wait);
    const std::uint32_t limit = c.core.streams().max_concurrent_streams();
    const std::uint32_t over = 2 * kMaxResetsPerWindow;
    std::uint32_t id = 1;
    std::size_t refused = 0;
    for (std::uint32_t i = 0; i < limit + over; ++i, id += 2) {
        c.send(headers(id, kGet, kEH | kES));
        for (const std::string& line : c.read()) {
            ASSERT_EQ(line, "RST " + std::to_string(id) + " 7") << i;
            ++refused;
        }
    }
    EXPECT_FALSE(c.ended);
    EXPECT_EQ(refused, over);
    ASSERT_EQ(c.started.size(), limit);
    for (std::uint32_t started : c.started) {
        (void)c.core.execute(
            cmd::SendFinalResponse{200, started, {}, PayloadBytes::from_static("ok")});
    }
    c.core.egress();
    EXPECT_EQ(c.read().size(), 2 * limit) << "every admitted stream answered";

    c.send(make_frame(FT::SETTINGS, fl::kAck, 0, ""));
    for (std::uint32_t i = 0; i < limit; ++i, id += 2) {
        c.send(headers(id, kGet, kEH | kES));
    }
    ASSERT_EQ(c.started.size(), 2 * limit);
    for (std::uint32_t i = 0; i < kMaxResetsPerWindow; ++i, id += 2) {
        c.send(headers(id, kGet, kEH | kES));
        ASSERT_FALSE(c.ended) << i;
    }
    c.send(headers(id, kGet, kEH | kES));
    EXPECT_TRUE(c.ended);
    EXPECT_EQ(c.read().back(), "GOAWAY " + std::to_string(id) + " 11 too many streams reset");
}

// A stream the client cancels frees its slot at once (RFC 9113 §5.1.2) while its task
// ends: a page left with its requests pending is followed by the next page's, in full.
// Such cancels count as resets only when they come early (rapid reset). The tasks of
// each page end before the next page after it (as they do once the loop has taken their
// starts).
TEST(ConnectionCoreTest, ClientCancelsFreeTheirSlotsAndCountOnlyWhenEarly) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds age;  // of each stream when the client cancels it
        bool counted;
    } cases[] = {
        {"cancelled at once", std::chrono::nanoseconds(0), true},
        {"cancelled just before the age", kEarlyCancelAge - std::chrono::nanoseconds(1), true},
        {"cancelled at the age", kEarlyCancelAge, false},
    };
    for (const Case& k : cases) {
        Client c({}, App::Wait);
        c.send(make_frame(FT::SETTINGS, fl::kAck, 0, ""));
        const std::uint32_t limit = c.core.streams().max_concurrent_streams();
        const std::uint32_t rounds = 2 * kMaxResetsPerWindow / limit + 1;
        std::uint32_t id = 1;
        for (std::uint32_t round = 0; round < rounds && !c.ended; ++round) {
            const std::uint32_t first = id;
            for (std::uint32_t i = 0; i < limit; ++i, id += 2) {
                c.send(headers(id, kGet, kEH | kES), kT0);
            }
            for (std::uint32_t cancel = first; cancel < id && !c.ended; cancel += 2) {
                c.send(make_frame(FT::RST_STREAM, 0, cancel, be32(8)), kT0 + k.age);
            }
            if (round == 0) {
                // The next page opens while these tasks' ends are still on their way.
                continue;
            }
            for (std::uint32_t ended = first - 2 * limit; ended < first; ended += 2) {
                c.core.stream_task_ended(ended);
            }
        }
        for (const std::string& line : c.read()) {
            EXPECT_FALSE(line.starts_with("RST")) << k.name << ": " << line;
        }
        EXPECT_EQ(c.ended, k.counted) << k.name;
        if (k.counted) {
            continue;
        }
        const StreamTable& t = c.core.streams();
        EXPECT_EQ(c.started.size(), rounds * limit) << k.name;
        EXPECT_EQ(t.occupancy(), 0u) << k.name;
        EXPECT_EQ(t.cancelled_tasks(), limit) << k.name << ": the last page's";
    }
}

// Cancelled tasks take no slot, but those that have not ended (their applications' starts
// still wait in the loop's queue) count with the finishing ones towards a second limit's
// worth: a client that resets its streams faster than the loop takes their starts is
// refused streams until it catches up, instead of queueing starts without end.
TEST(ConnectionCoreTest, CancelledTasksThatHaveNotEndedBoundNewStreams) {
    Client c({}, App::Wait);
    c.send(make_frame(FT::SETTINGS, fl::kAck, 0, ""));
    const std::uint32_t limit = c.core.streams().max_concurrent_streams();
    std::uint32_t id = 1;
    for (int round = 0; round < 2; ++round) {
        for (std::uint32_t i = 0; i < limit; ++i, id += 2) {
            c.send(headers(id, kGet, kEH | kES), kT0);
            c.send(make_frame(FT::RST_STREAM, 0, id, be32(8)), kT0 + kEarlyCancelAge);
        }
    }
    ASSERT_EQ(c.started.size(), 2 * limit);
    EXPECT_TRUE(c.read().empty());
    c.send(headers(id, kGet, kEH | kES), kT0 + kEarlyCancelAge);
    EXPECT_EQ(c.read(), Lines{"RST " + std::to_string(id) + " 7"});
    EXPECT_EQ(c.started.size(), 2 * limit);
    id += 2;
    c.core.stream_task_ended(1);
    c.send(headers(id, kGet, kEH | kES), kT0 + kEarlyCancelAge);
    EXPECT_TRUE(c.read().empty());
    EXPECT_EQ(c.started.size(), 2 * limit + 1) << "admitted once a task ended";
    EXPECT_FALSE(c.ended);
}

}  // namespace
}  // namespace velmor::h2
