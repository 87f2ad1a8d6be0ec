/*
 * Feeds HEADERS and CONTINUATION frames through routing and the header-block handlers and compares
 * the outcome as text. Conn owns what lasts between frames: the stream table, the HPACK decoder
 * shared by all streams, the block still being collected, and the account its bytes are charged
 * to. The handlers report a new stream without opening it, so Conn's feed adds the record itself,
 * and later frames on that id depend on this. Many tests turn on one rule: a block whose stream is
 * refused or reset must still be decoded, or the decoder would no longer match the client's
 * encoder. The last test skips Conn and passes decoded request heads straight to
 * classify_new_stream.
 */
#include "h2/header_block.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "h2_test_util.hpp"

namespace velmor::h2 {
namespace {

using namespace test;
using FT = FrameType;

// The default time of a frame. The deadline test adds seconds to it.
const Instant kT0 = Instant{} + std::chrono::hours(1);

// END_HEADERS is not implied: a caller passing a fragment leaves it out and goes on with
// continuation frames.
frame::Frame headers(std::uint32_t id, const std::string& block, std::uint8_t flags) {
    return make_frame(FT::HEADERS, flags, id, block);
}
// END_STREAM has no place here; whether the request has a body is settled by the flags of the
// HEADERS frame that began the block.
frame::Frame continuation(std::uint32_t id, const std::string& block, bool end) {
    return make_frame(FT::CONTINUATION, end ? fl::kEndHeaders : 0, id, block);
}
constexpr std::uint8_t kEH = fl::kEndHeaders;
constexpr std::uint8_t kES = fl::kEndStream;

// A connection past its first SETTINGS with no streams yet, so a goaway before the first accepted
// id names stream 0.
struct Conn {
    StreamTable streams;
    FloodGuard flood;
    bool settings_received = true;
    GracefulShutdown graceful = GracefulShutdown::NotDraining;
    // Mark makes a malformed field a fault of its stream and not a decoding error, so the rest of
    // the block is still read and the dynamic table stays right.
    hpack::Decoder decoder{hpack::kDefaultTableSize, hpack::MalformedFields::Mark};
    // Holds a value from a HEADERS frame without END_HEADERS until its block is complete or fails.
    // Routing is told whether it does, and rejects other frames meanwhile.
    std::optional<OpenHeaderBlock> block;
    HeaderBlockLimits limits;
    ResponseHeaders answer_headers{ResponseHeader::from_static("server", "velmor")};
    // Shared with the code that holds block bytes. Tests read held() to see that what was charged
    // is given back.
    std::shared_ptr<HeldAccount> held = std::make_shared<HeldAccount>();

    explicit Conn(std::uint32_t max_streams = 100) : streams(max_streams) {}

    // Feeds the frame through the routing and the header rules. A new stream is opened
    // as the spawner would (a record with a consumer) and reported as "open <id> <path>".
    std::string feed(const frame::Frame& f, Instant now = kT0) {
        // Whether a block is open is read before the frame is handled, so routing judges the frame
        // by the state its predecessor left.
        ControlContext control{streams, flood, settings_received, graceful, block.has_value()};
        HeadersContext ctx{control, decoder, block, limits, answer_headers, held};
        FrameOutcome routed;
        HeadersOutcome out;
        switch (route_frame(control, f, routed)) {
            case FrameRoute::Fail:
                return describe(routed);
            case FrameRoute::Headers:
                out = handle_headers_frame(ctx, f, now);
                break;
            case FrameRoute::Continuation:
                out = handle_continuation_frame(ctx, f, now);
                break;
            case FrameRoute::Ignore:
            case FrameRoute::Data:
            case FrameRoute::Control:
                return "not a header frame";
        }
        // Joined in a fixed order: commands and failure, then a complete answer, then the new
        // stream. An answer such as "headers 1 431 end" stands for a response sent without running
        // an application.
        std::string s = describe(out.frame);
        if (out.answer) {
            s += (s.empty() ? "" : "; ") + std::string("headers ") +
                 std::to_string(out.answer->stream_id) + " " + std::to_string(out.answer->status) +
                 " end";
        }
        if (out.new_stream) {
            const NewStream& n = *out.new_stream;
            s += (s.empty() ? "" : "; ") + std::string("open ") + std::to_string(n.stream_id) +
                 " " + std::string(n.head.target.path_and_query().view()) +
                 (n.end_stream ? " end" : "");
            // The record follows END_STREAM. With it the stream starts half closed and has no
            // consumer, as no body will come; without it the consumer waits for data. The declared
            // length is kept so that the end of the body can be checked against it.
            InboundStream record;
            record.receive_state =
                n.end_stream ? ReceiveState::HalfClosedRemote : ReceiveState::Open;
            record.has_consumer = !n.end_stream;
            record.content_length = n.head.meta.content_length;
            streams.open(n.stream_id, std::move(record));
        }
        return s;
    }
};

// RFC 9113 §5.1.1 and §5.1.
TEST(HeaderBlockTest, StreamIdRules) {
    // The steps of a case share one connection. In the last case stream 1 still has its record,
    // half closed, so a second HEADERS on it resets just that stream with code 5 (STREAM_CLOSED).
    // Without the record the same frame ends the whole connection, as the check after the loop
    // shows.
    struct Case {
        const char* name;
        std::vector<std::pair<frame::Frame, std::string>> steps;
    } cases[] = {
        {"stream 0",
         {{headers(0, block_of(get()), kEH | kES), "goaway 0 1 invalid request stream id"}}},
        {"even stream",
         {{headers(2, block_of(get()), kEH | kES), "goaway 0 1 invalid request stream id"}}},
        {"ids must increase",
         {{headers(1, block_of(get("/a")), kEH | kES), "open 1 /a end"},
          {headers(5, block_of(get("/b")), kEH | kES), "open 5 /b end"},
          {headers(3, block_of(get("/c")), kEH | kES),
           "goaway 5 1 client stream ids must be strictly increasing"}}},
        {"a closed stream is a connection error",
         {{headers(1, block_of(get()), kEH | kES), "open 1 / end"},
          {headers(1, block_of(get()), kEH | kES), "rst 1 5"}}},
    };
    for (const Case& c : cases) {
        Conn conn;
        for (const auto& [f, expected] : c.steps) {
            EXPECT_EQ(conn.feed(f), expected) << c.name;
        }
    }
    // Stream 5's record gone: HEADERS on it again is on a closed stream.
    Conn conn;
    conn.feed(headers(5, block_of(get()), kEH | kES));
    conn.streams.remove_stream(5);
    EXPECT_EQ(conn.feed(headers(5, block_of(get()), kEH | kES)),
              "goaway 5 5 received HEADERS on a closed stream");
}

// RFC 9113 §5.1.2: refused over the limit; the refused id counts as seen.
TEST(HeaderBlockTest, ConcurrencyLimitRefusesAndTheIdIsSpent) {
    // With a limit of one, stream 3 is refused with code 7 (REFUSED_STREAM), which tells a client
    // that it may retry. The id is spent all the same: the goaway names 3 as the last stream, and
    // HEADERS on 3 again finds a closed stream.
    Conn conn(1);
    EXPECT_EQ(conn.feed(headers(1, block_of(get()), kEH)), "open 1 /");
    EXPECT_EQ(conn.feed(headers(3, block_of(get()), kEH)), "rst 3 7");
    EXPECT_EQ(conn.feed(headers(3, block_of(get()), kEH)),
              "goaway 3 5 received HEADERS on a closed stream");
    // Stream 1's second block is its trailers.
    EXPECT_EQ(conn.feed(headers(1, block_of({{"x-t", "1"}}), kEH | kES)), "");
    EXPECT_EQ(conn.streams.find(1)->receive_state, ReceiveState::HalfClosedRemote);
    // The trailers end the body, so the consumer finds one End item waiting although no DATA ever
    // arrived.
    ASSERT_EQ(conn.streams.find(1)->pending.size(), 1u);
    EXPECT_EQ(conn.streams.find(1)->pending.back().kind, StreamInput::Kind::End);
}

// Rapid reset: a reset stream whose application still runs keeps its slot.
TEST(HeaderBlockTest, ResetStreamsWithRunningTasksStillFillTheLimit) {
    Conn conn(2);
    EXPECT_EQ(conn.feed(headers(1, block_of(get()), kEH | kES)), "open 1 / end");
    EXPECT_EQ(conn.feed(headers(3, block_of(get()), kEH | kES)), "open 3 / end");
    // Removing the records does not free the slots: both tasks still run, so stream 5 is refused
    // at a limit of 2. When the task of stream 1 ends, one slot is free and stream 7 opens while 3
    // still runs. The test moves on to 7 because id 5 was spent by its refusal.
    conn.streams.remove_stream(1);
    conn.streams.remove_stream(3);
    EXPECT_EQ(conn.feed(headers(5, block_of(get()), kEH | kES)), "rst 5 7");
    conn.streams.task_ended(1);
    EXPECT_EQ(conn.feed(headers(7, block_of(get()), kEH | kES)), "open 7 / end");
}

// RFC 6.8: after a GOAWAY new streams are refused and the id is not counted.
TEST(HeaderBlockTest, DrainingRefusesNewStreamsWithoutCountingThem) {
    // Unlike a refusal at the concurrency limit, this one leaves the highest id at 0, so a later
    // GOAWAY would not claim that stream 9 had been seen.
    Conn conn;
    conn.graceful = GracefulShutdown::Draining;
    EXPECT_EQ(conn.feed(headers(9, block_of(get()), kEH | kES)), "rst 9 7");
    EXPECT_EQ(conn.streams.highest_client_stream_id(), 0u);
}

// RFC 7541 §2.2: refused, reset and oversized blocks are still decoded, so an entry they
// insert into the dynamic table can be referenced by the next block. Without that the next
// block would end the connection with COMPRESSION_ERROR.
TEST(HeaderBlockTest, BlocksOfRefusedStreamsKeepTheDecoderInStep) {
    // The shared field is put first because block_of indexes only the first field. That places a
    // regular field before the pseudo-headers, which does not matter here, since no case opens a
    // stream from this block.
    const std::string indexed = block_of(with(Fields{{"x-shared", "v"}}, get()), true);
    // The pseudo-headers, then 0xbe: the newest dynamic entry (index 62).
    const std::string next = block_of(get("/next")) + std::string("\xbe", 1);
    // Each case refuses the same block for a different reason. A limit of 0 streams refuses the
    // first one, and a block_limit of 0 means none is set. The five bytes before the block in the
    // self-dependency case are the priority fields: the exclusive flag, stream 1 and a weight.
    // With a limit of 8, the pieces of 5 and 5 bytes pass it at the second frame, yet the third
    // must still be collected and decoded.
    struct Case {
        const char* name;
        std::uint32_t max_streams;
        GracefulShutdown graceful;
        std::uint64_t block_limit;
        std::vector<frame::Frame> refused;
        std::string refused_answer;
    } cases[] = {
        {"over the concurrency limit",
         0,
         GracefulShutdown::NotDraining,
         0,
         {headers(1, indexed, kEH)},
         "rst 1 7"},
        {"while draining",
         100,
         GracefulShutdown::Deadline,
         0,
         {headers(1, indexed, kEH)},
         "rst 1 7"},
        {"depends on itself",
         100,
         GracefulShutdown::NotDraining,
         0,
         {headers(1, std::string("\x80\x00\x00\x01\x10", 5) + indexed, kEH | fl::kPriority)},
         "rst 1 1"},
        {"refused, spanning CONTINUATION",
         0,
         GracefulShutdown::NotDraining,
         0,
         {headers(1, indexed.substr(0, 5), 0), continuation(1, indexed.substr(5), true)},
         "rst 1 7"},
        {"over h2_max_header_block_size",
         100,
         GracefulShutdown::NotDraining,
         8,
         {headers(1, indexed.substr(0, 5), 0), continuation(1, indexed.substr(5, 5), false),
          continuation(1, indexed.substr(10), true)},
         "rst 1 1"},
    };
    for (const Case& c : cases) {
        Conn conn(c.max_streams);
        conn.graceful = c.graceful;
        conn.limits.max_header_block_size = c.block_limit;
        std::string answers;
        for (const frame::Frame& f : c.refused) {
            const std::string a = conn.feed(f);
            // The answers of all the frames are run together, so a refused block in several pieces
            // must be answered exactly once, at whichever frame that happens.
            answers += a.empty() ? "" : a;
        }
        EXPECT_EQ(answers, c.refused_answer) << c.name;
        EXPECT_FALSE(conn.block.has_value()) << c.name;
        // One live entry shows that the refused block was decoded to the point where x-shared was
        // inserted.
        EXPECT_EQ(conn.decoder.table().live_count(), 1u) << c.name;
        // Replaces what refused the block and keeps the decoder, so the next block can succeed
        // only if the table has the entry. The 8-byte limit of the last case stays in force but
        // does not matter, as a complete HEADERS frame is not measured against it.
        conn.streams = StreamTable(100);
        conn.graceful = GracefulShutdown::NotDraining;
        EXPECT_EQ(conn.feed(headers(3, next, kEH | kES)), "open 3 /next end") << c.name;
    }
}

TEST(HeaderBlockTest, ContinuationAssembly) {
    // A cut at 7 bytes falls inside the name ":method", which takes bytes 2 to 8, so the pieces
    // must be joined before decoding. The first case has END_STREAM on its HEADERS frame and opens
    // with "end"; the second has not. An empty CONTINUATION in the middle is allowed.
    const std::string b = block_of(get("/split"));
    struct Case {
        const char* name;
        std::vector<std::pair<frame::Frame, std::string>> steps;
    } cases[] = {
        {"two pieces",
         {{headers(1, b.substr(0, 7), kES), ""},
          {continuation(1, b.substr(7), true), "open 1 /split end"}}},
        {"many pieces, END_STREAM from the HEADERS frame",
         {{headers(1, b.substr(0, 1), 0), ""},
          {continuation(1, b.substr(1, 1), false), ""},
          {continuation(1, "", false), ""},
          {continuation(1, b.substr(2), true), "open 1 /split"}}},
        {"CONTINUATION without a block",
         {{continuation(1, b, true), "goaway 0 1 unexpected CONTINUATION frame"}}},
        {"CONTINUATION of another stream",
         {{headers(1, b.substr(0, 7), 0), ""},
          {continuation(3, b.substr(7), true),
           "goaway 1 1 CONTINUATION stream id did not match the open header block"}}},
        {"DATA inside a block",
         {{headers(1, b.substr(0, 7), 0), ""},
          {make_frame(FT::DATA, 0, 1, "x"),
           "goaway 1 1 received a non-CONTINUATION frame while a header block was open"}}},
    };
    for (const Case& c : cases) {
        Conn conn;
        for (const auto& [f, expected] : c.steps) {
            EXPECT_EQ(conn.feed(f), expected) << c.name;
        }
    }
}

// The configured limit resets the stream; a single HEADERS frame is not measured against
// it (the frame size bounds it).
TEST(HeaderBlockTest, ConfiguredBlockSizeLimit) {
    // The block is 158 bytes: 50 for the four pseudo-headers and 108 for x-pad. Against a limit of
    // 100 it passes when it comes in one frame.
    const std::string big = block_of(with(get(), {{"x-pad", std::string(100, 'p')}}));
    Conn conn;
    conn.limits.max_header_block_size = 100;
    EXPECT_EQ(conn.feed(headers(1, big, kEH | kES)), "open 1 / end");
    // 90 bytes are within the limit, and the next 20 make 110, so the reset comes with that
    // CONTINUATION. The rest must still arrive and be decoded, this time without an answer.
    EXPECT_EQ(conn.feed(headers(3, big.substr(0, 90), 0)), "");
    EXPECT_EQ(conn.feed(continuation(3, big.substr(90, 20), false)), "rst 3 1");
    EXPECT_EQ(conn.feed(continuation(3, big.substr(110), true)), "") << "decoded, not opened";
    // A HEADERS frame without END_HEADERS is measured at once: 101 bytes are one too many before
    // any CONTINUATION has come.
    EXPECT_EQ(conn.feed(headers(5, big.substr(0, 101), 0)), "rst 5 1");
    EXPECT_EQ(conn.feed(continuation(5, big.substr(101), true)), "");
    EXPECT_EQ(conn.streams.size(), 1u);
}

// CONTINUATION flood: bounded in bytes and in frames with no limit configured.
TEST(HeaderBlockTest, HardCapsOnBlocksWithoutConfiguredLimit) {
    {
        // The zero bytes are never decoded, because no frame here ends the block; only their
        // number counts.
        Conn conn;
        EXPECT_EQ(conn.feed(headers(1, std::string(16384, '\0'), 0)), "");
        std::size_t total = 16384;
        const std::string piece(16384, '\0');
        while (total + piece.size() <= kHeaderBlockHardCap) {
            ASSERT_EQ(conn.feed(continuation(1, piece, false)), "") << total;
            total += piece.size();
        }
        // The byte cap has to be a multiple of 16384 for the loop to land on it exactly. The next
        // single byte is then the first one over, which tests the boundary itself.
        ASSERT_EQ(total, kHeaderBlockHardCap);
        EXPECT_EQ(conn.feed(continuation(1, "x", false)),
                  "goaway 1 11 request header block too large");
        EXPECT_FALSE(conn.block.has_value());
    }
    {
        Conn conn;
        EXPECT_EQ(conn.feed(headers(1, "", 0)), "");
        // Starts at 1 because the HEADERS frame is the first frame of the block. After the loop
        // the block has exactly kMaxHeaderBlockFrames frames, all of them empty, so the byte cap
        // cannot be what ends it.
        for (std::size_t frames = 1; frames < kMaxHeaderBlockFrames; ++frames) {
            ASSERT_EQ(conn.feed(continuation(1, "", false)), "") << frames;
        }
        EXPECT_EQ(conn.feed(continuation(1, "", false)),
                  "goaway 1 11 request header block split into too many frames");
    }
}

// The time limit runs from the block's first frame: trickled CONTINUATIONs do not renew it.
TEST(HeaderBlockTest, BlockDeadlineRunsFromTheFirstFrame) {
    Conn conn;
    const auto timeout = std::chrono::seconds(5);
    // With no block open there is no deadline to wait for.
    EXPECT_FALSE(header_block_deadline(conn.block, timeout));
    conn.feed(headers(1, "", 0), kT0);
    // Arriving 4 seconds in, this piece leaves the deadline at 5 seconds after the first frame.
    // Counting from the latest piece would give 9.
    conn.feed(continuation(1, "", false), kT0 + std::chrono::seconds(4));
    EXPECT_EQ(header_block_deadline(conn.block, timeout), kT0 + timeout);
    // The contexts are built by hand because feed starts from a frame, while expiry is called when
    // none has arrived. Expiring the block ends the connection and clears it.
    ControlContext control{conn.streams, conn.flood, conn.settings_received, conn.graceful, true};
    HeadersContext ctx{control, conn.decoder, conn.block, conn.limits, conn.answer_headers};
    EXPECT_EQ(describe(expire_header_block(ctx)), "goaway 1 11 request header block timed out");
    EXPECT_FALSE(conn.block.has_value());
}

// The bytes of an open block are charged to the connection's account until the block is
// over, however it ends: decoded into a stream, decoded for the table alone (its stream
// refused), or dropped with the connection.
TEST(HeaderBlockTest, AnOpenBlockIsChargedUntilItEnds) {
    // The block is 361 bytes, cut into 100, 100 and 161. The account therefore reads 100, then
    // 200, and returns to 0 when the last piece completes the block.
    const std::string block = block_of(with(get("/x"), {{"x-pad", std::string(300, 'p')}}));
    const std::string a = block.substr(0, 100);
    const std::string b = block.substr(100, 100);
    const std::string c = block.substr(200);
    {
        Conn conn;
        EXPECT_EQ(conn.feed(headers(1, a, 0)), "");
        EXPECT_EQ(conn.held->held(), a.size());
        EXPECT_EQ(conn.feed(continuation(1, b, false)), "");
        EXPECT_EQ(conn.held->held(), a.size() + b.size());
        EXPECT_EQ(conn.feed(continuation(1, c, true)), "open 1 /x");
        EXPECT_EQ(conn.held->held(), 0u);
    }
    {
        Conn conn(1);  // refused at the stream limit: decoded for the table only
        EXPECT_EQ(conn.feed(headers(1, block_of(get()), kEH)), "open 1 /");
        // The refusal is sent at the first piece, but its bytes stay charged, because the block is
        // kept until it can be decoded for the table.
        EXPECT_EQ(conn.feed(headers(3, a, 0)), "rst 3 7");
        EXPECT_EQ(conn.held->held(), a.size());
        EXPECT_EQ(conn.feed(continuation(3, b + c, true)), "");
        EXPECT_EQ(conn.held->held(), 0u);
    }
    {
        // The second piece alone is as large as the cap, so with the 100 bytes already held it
        // goes over. The failure must release the earlier charge too.
        Conn conn;
        EXPECT_EQ(conn.feed(headers(1, a, 0)), "");
        EXPECT_EQ(conn.feed(continuation(1, std::string(kHeaderBlockHardCap, 'x'), false)),
                  "goaway 1 11 request header block too large");
        EXPECT_EQ(conn.held->held(), 0u);
    }
    {
        // Nothing but the destruction of the open block gives the bytes back here, so the charge
        // has to be tied to the lifetime of that object.
        Conn conn;
        EXPECT_EQ(conn.feed(headers(1, a, 0)), "");
        conn.block.reset();  // the connection went with it
        EXPECT_EQ(conn.held->held(), 0u);
    }
}

TEST(HeaderBlockTest, RequestHeadVerdicts) {
    Conn base;
    // Three kinds of result appear. A malformed request resets its stream, a decoding error ends
    // the connection with code 9 (COMPRESSION_ERROR), and an oversized header list is answered
    // with status 431. The bytes ff 10 encode index 127 + 16 = 143, past the 61 static entries
    // while the dynamic table is empty. A declared length of 5 cannot be met once END_STREAM is
    // set; a length of 0 can.
    struct Case {
        const char* name;
        frame::Frame frame;
        std::string expected;
    } cases[] = {
        {"END_STREAM with content-length 5",
         headers(1, block_of(with(get(), {{"content-length", "5"}})), kEH | kES), "rst 1 1"},
        {"END_STREAM with content-length 0",
         headers(1, block_of(with(get(), {{"content-length", "0"}})), kEH | kES), "open 1 / end"},
        {"connection-specific field", headers(1, block_of(with(get(), {{"connection", "x"}})), kEH),
         "rst 1 1"},
        {"missing :path", headers(1, block_of({{":method", "GET"}, {":scheme", "http"}}), kEH),
         "rst 1 1"},
        {"HPACK index out of range", headers(1, "\xff\x10", kEH),
         "goaway 1 9 HPACK decode error: InvalidTableIndex"},
        {"header list over the limit",
         headers(1, block_of(with(get(), {{"x-big", std::string(400, 'b')}})), kEH),
         "headers 1 431 end"},
    };
    for (const Case& c : cases) {
        Conn conn;
        // The x-big field alone has a 5-byte name and a 400-byte value, which puts it over this
        // limit; the other rows stay well below.
        conn.limits.max_header_list_size = 400;
        EXPECT_EQ(conn.feed(c.frame), c.expected) << c.name;
    }
}

// RFC 9113 §8.2.1: malformed fields are stream errors, not COMPRESSION_ERROR, and the
// decoder stays in step: an entry such a block inserts is there for the next block.
TEST(HeaderBlockTest, MalformedFieldsResetOnlyTheirStream) {
    // The bad fields follow a complete and valid request, so they are the sole reason for the
    // reset. The value with NUL is built with an explicit length, since a plain literal would end
    // at the NUL.
    struct Case {
        const char* name;
        Fields bad;
    } cases[] = {
        {"upper-case name", {{"X-Upper", "1"}}},
        {"name with a space", {{"x y", "1"}}},
        {"value with NUL", {{"x", std::string("a\0b", 3)}}},
        {"value with CR", {{"x", "a\rb"}}},
        {"unknown pseudo-header", {{":foo", "1"}}},
        {":status in a request", {{":status", "200"}}},
        {"connection-specific field", {{"keep-alive", "1"}}},
        {"TE other than trailers", {{"te", "gzip"}}},
    };
    for (const Case& c : cases) {
        Conn conn;
        const std::string bad = block_of(with(get(), {{"x-kept", "k"}}), true) + block_of(c.bad);
        // block_of indexes the first field (":method GET"): the next block refers to it.
        EXPECT_EQ(conn.feed(headers(1, bad, kEH | kES)), "rst 1 1") << c.name;
        // The request spells out three pseudo-headers and takes :method from dynamic entry 62. If
        // the malformed block had not been decoded, this index would not exist and the connection
        // would end.
        const std::string next =
            std::string("\xbe", 1) +
            block_of({{":scheme", "http"}, {":path", "/n"}, {":authority", "a"}});
        EXPECT_EQ(conn.feed(headers(3, next, kEH | kES)), "open 3 /n end") << c.name;
    }
}

// RFC 9113 §8.1: trailers end the body like END_STREAM on DATA.
TEST(HeaderBlockTest, Trailers) {
    // The flag ended tells whether the body must be over afterwards. Trailers that break a rule
    // yield a reset to send, but the handler leaves the record in place and Open.
    struct Case {
        const char* name;
        frame::Frame frame;
        std::string expected;
        bool ended;
    } cases[] = {
        {"END_STREAM and END_HEADERS", headers(1, block_of({{"x-t", "1"}}), kEH | kES), "", true},
        {"without END_STREAM", headers(1, block_of({{"x-t", "1"}}), kEH), "rst 1 1", false},
        {"with a pseudo-header", headers(1, block_of({{":path", "/"}}), kEH | kES), "rst 1 1",
         false},
    };
    for (const Case& c : cases) {
        Conn conn;
        // A request without END_STREAM, so the next HEADERS on stream 1 is taken as its trailers.
        conn.feed(headers(1, block_of(get()), kEH));
        EXPECT_EQ(conn.feed(c.frame), c.expected) << c.name;
        ASSERT_NE(conn.streams.find(1), nullptr) << c.name;
        EXPECT_EQ(conn.streams.find(1)->receive_state,
                  c.ended ? ReceiveState::HalfClosedRemote : ReceiveState::Open)
            << c.name;
    }
    // A declared length not met when the trailers end the body: reset, record gone, and the
    // consumer released without an End item.
    Conn conn;
    // Three bytes were declared and no DATA came, so the trailers end the body too early. Here the
    // handler removes the record itself. No departure is pending and the consumer is already on
    // the released list, so it ends without being told that the body was complete.
    conn.feed(headers(1, block_of(with(get(), {{"content-length", "3"}})), kEH));
    EXPECT_EQ(conn.feed(headers(1, block_of({{"x-t", "1"}}), kEH | kES)), "rst 1 1");
    EXPECT_EQ(conn.streams.find(1), nullptr);
    EXPECT_EQ(conn.streams.departures(), 0u);
    EXPECT_EQ(conn.streams.take_released_consumers(), std::vector<std::uint32_t>{1});
}

TEST(HeaderBlockTest, ClassifyNewStream) {
    const Fields ws = {{":method", "CONNECT"},
                       {":protocol", "websocket"},
                       {":scheme", "http"},
                       {":path", "/ws"},
                       {":authority", "a"}};
    // A body_limit of 0 means no limit; otherwise a declared length is refused only when it is
    // greater, so 10 passes a limit of 10 and 11 does not. That check comes before the WebSocket
    // ones, so 413 is the answer even where the version is wrong.
    struct Case {
        const char* name;
        Fields fields;
        std::uint64_t body_limit;
        std::string expected;
    } cases[] = {
        {"GET", get(), 0, "http"},
        {"WebSocket, version 13", with(ws, {{"sec-websocket-version", "13"}}), 0, "websocket"},
        {"WebSocket without version 13", ws, 0, "426 sec-websocket-version=13"},
        {"WebSocket with version 8", with(ws, {{"sec-websocket-version", "8"}}), 0,
         "426 sec-websocket-version=13"},
        {"413 wins over 426", with(ws, {{"content-length", "11"}}), 10, "413"},
        {"413 wins over an accepted WebSocket",
         with(ws, {{"sec-websocket-version", "13"}, {"content-length", "11"}}), 10, "413"},
        {"length equal to the limit passes", with(get(), {{"content-length", "10"}}), 10, "http"},
        {"no limit", with(get(), {{"content-length", "99999999"}}), 0, "http"},
        {"plain CONNECT", {{":method", "CONNECT"}, {":authority", "a:443"}}, 0, "501"},
        {"extended CONNECT, other letter case",
         {{":method", "CONNECT"},
          {":protocol", "WebSocket"},
          {":scheme", "http"},
          {":path", "/ws"},
          {":authority", "a"},
          {"sec-websocket-version", "13"}},
         0,
         "501"},
    };
    for (const Case& c : cases) {
        // A new decoder for each case, so no table entries carry over.
        hpack::Decoder decoder;
        auto head = decode_request_head(decoder, Bytes::copy_from(block_of(c.fields)), 0);
        // All the heads must decode, plain CONNECT without :scheme and :path included. Refusing
        // them is the job of the classification and not of the decoder.
        ASSERT_TRUE(head.has_value()) << c.name;
        StreamOpening o = classify_new_stream(*head, c.body_limit);
        std::string got;
        switch (o.kind) {
            case StreamOpening::Kind::Http:
                got = "http";
                break;
            case StreamOpening::Kind::WebSocket:
                got = "websocket";
                break;
            case StreamOpening::Kind::Answer:
                // The answer's own headers are part of the text: a 426 must name version 13, the
                // one a client should offer instead. The protocol name is compared exactly, so
                // "WebSocket" with capitals gets 501 like a plain CONNECT.
                got = std::to_string(o.status);
                for (const ResponseHeader& h : o.headers) {
                    got += " " + std::string(h.name.view()) + "=" + std::string(h.value.view());
                }
                break;
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace velmor::h2
