/*
 * Feeds DATA frames to the receive flow-control code and compares its answers, rendered as short
 * strings by describe(), with exact expected text. Conn holds the state that lasts from frame to
 * frame: stream table, flood guard and connection window. A test usually calls feed(), which
 * charges windows and parks input on a stream, then drain(), which takes that input as a consumer
 * would, then asks for credit through collect_stream_credits() or take_connection_credit(). The
 * order matters, because undrained bytes hold back stream credit and count against the
 * connection's allowance. Later tables set window and account figures directly, to check the
 * credit arithmetic without any traffic.
 */
#include "h2/receive_flow.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "h2_test_util.hpp"

namespace velmor::h2 {
namespace {

using namespace test;
using FT = FrameType;

// The default arrival time in feed(). All frames of a test arrive at this one instant, so no time
// passes between them and the empty-frame counts of the flood test add up.
const Instant kT0 = Instant{} + std::chrono::hours(1);

// The payload is the raw frame body. A padded frame must therefore carry its own pad length byte
// first and its padding last, and the caller must also pass fl::kPadded.
frame::Frame data(std::uint32_t id, const std::string& payload, std::uint8_t flags = 0) {
    return make_frame(FT::DATA, flags, id, payload);
}

// Stream 1 is open with a consumer; stream 3 was refused (no record); highest id 3.
struct Conn {
    StreamTable streams{100};
    FloodGuard flood;
    bool settings_received = true;
    // The expected goaway strings depend on this table: their first number is the highest client
    // stream seen, here 3, and the second is the HTTP/2 error code.
    GracefulShutdown graceful = GracefulShutdown::NotDraining;
    ConnectionReceiveWindow window;

    // After the preface's WINDOW_UPDATE on a quiet server.
    explicit Conn(std::optional<std::uint64_t> content_length = std::nullopt,
                  std::optional<std::uint64_t> body_limit = std::nullopt) {
        InboundStream s;
        s.has_consumer = true;
        s.content_length = content_length;
        s.body_limit = body_limit;
        streams.open(1, std::move(s));
        // Raises the highest client stream id to 3 without leaving a record. DATA on 3 then meets
        // a closed stream and gets a reset, while DATA on 7 is above the highest id and counts as
        // idle, which ends the connection.
        streams.note_client_stream(3);
        window.window = kReceiveWindow;
    }
    // Charges the bodies parked or handed over for consumers to an account of the
    // connection, as the connection core does, with stream 1's consumer (and `more`'s).
    void hold_bodies(std::initializer_list<std::uint32_t> more = {}) {
        // A borrowed pointer: bodies keeps ownership, so a test that wants another account must
        // replace bodies before it calls this method.
        window.held = bodies.get();
        // Each stream gets an account of its own with bodies as parent, so what a stream holds
        // also shows in bodies->held(), the figure the connection's credit is computed from.
        streams.find(1)->hold_for_consumer(std::make_shared<HeldAccount>(bodies));
        for (std::uint32_t id : more) {
            InboundStream s;
            s.has_consumer = true;
            s.hold_for_consumer(std::make_shared<HeldAccount>(bodies));
            streams.open(id, std::move(s));
        }
    }
    std::shared_ptr<HeldAccount> bodies = std::make_shared<HeldAccount>();

    // Runs one frame through the handler and returns the answer as text, empty when there is
    // nothing to send. The context is rebuilt on every call, but changes to streams, flood and
    // window stay in Conn and carry over to the next frame.
    std::string feed(const frame::Frame& f, Instant now = kT0) {
        ControlContext ctx{streams, flood, settings_received, graceful, false};
        return describe(handle_data_frame(ctx, window, f, now));
    }
    // What the consumer of `id` would read now, taken off the record or its departure.
    std::string drain(std::uint32_t id) {
        std::string s;
        // Goes through the deliveries instead of calling find(id), because a stream that was reset
        // has no record left while its parked input can still be waiting in a departure.
        streams.for_each_delivery([&](std::uint32_t sid, InboundStream& rec, bool) {
            if (sid != id) {
                return;
            }
            while (!rec.pending.empty()) {
                // Taking an item removes it from the queue and, once it goes out of scope, gives
                // its bytes back to the held accounts. Data parked by several frames can come out
                // as one item, so brackets mark items taken and not frames received.
                StreamInput in = rec.take_parked();
                switch (in.kind) {
                    case StreamInput::Kind::Data:
                        s += "[" + std::string(in.data.view()) + "]";
                        break;
                    case StreamInput::Kind::End:
                        s += "end";
                        break;
                    case StreamInput::Kind::Reset:
                        s += "reset " + frame::to_string(in.code);
                        break;
                }
            }
        });
        return s;
    }
};

// RFC 9113 §6.1.
TEST(ReceiveFlowTest, DataFrameRules) {
    struct Case {
        const char* name;
        frame::Frame frame;
        std::string answer;
        // Flow control counts the whole payload, padding and pad length byte included: "\x02xyPP"
        // uses 5 bytes though the consumer reads only "xy". Frames that end the connection are
        // expected to use 0.
        std::int64_t connection_window_used;
        // In an answer such as "rst 3 5" the numbers are the stream and the error code, 5 being
        // STREAM_CLOSED and 1 PROTOCOL_ERROR. A refused stream still uses 4 bytes of the
        // connection window, because the sender has counted them too and the two sides would
        // otherwise disagree about what is left.
        std::string consumer;
    } cases[] = {
        {"plain", data(1, "abc"), "", 3, "[abc]"},
        {"padded, pad length 0, one byte", data(1, std::string("\0", 1), fl::kPadded), "", 1, ""},
        {"padded: data between pad length and padding",
         data(1, std::string("\x02xyPP"), fl::kPadded), "", 5, "[xy]"},
        {"pad length equal to the payload", data(1, std::string("\x02P"), fl::kPadded),
         "goaway 3 1 DATA padding exceeded frame payload", 0, ""},
        {"padded and empty", data(1, "", fl::kPadded),
         "goaway 3 1 padded DATA frame was missing padding", 0, ""},
        {"stream 0", data(0, "abc"), "goaway 3 1 DATA frames must not use stream 0", 0, ""},
        {"idle stream", data(7, "abc"), "goaway 3 1 received DATA on an idle stream", 0, ""},
        {"refused stream: reset, window still charged", data(3, "abcd"), "rst 3 5", 4, ""},
        {"even stream", data(2, "abcd"), "rst 2 5", 4, ""},
        {"END_STREAM", data(1, "abc", fl::kEndStream), "", 3, "[abc]end"},
    };
    for (const Case& c : cases) {
        // A new connection for each row, since a reset or an ended body would change the answer to
        // the next frame.
        Conn conn;
        EXPECT_EQ(conn.feed(c.frame), c.answer) << c.name;
        EXPECT_EQ(kReceiveWindow - conn.window.window, c.connection_window_used) << c.name;
        EXPECT_EQ(conn.drain(1), c.consumer) << c.name;
    }
}

TEST(ReceiveFlowTest, DataAfterTheBodyEndedResetsTheStreamAndKeepsWhatWasParked) {
    Conn conn;
    EXPECT_EQ(conn.feed(data(1, "abc", fl::kEndStream)), "");
    EXPECT_EQ(conn.feed(data(1, "late")), "rst 1 5");
    // The reset removes the record at once, yet the body that had ended properly before the late
    // frame must still reach its consumer, which the drain below shows.
    EXPECT_EQ(conn.streams.find(1), nullptr);
    EXPECT_EQ(conn.drain(1), "[abc]end");
}

// RFC 9113 §8.1.1: the body must match content-length; the body limit acts the same way.
TEST(ReceiveFlowTest, BodyLengthRules) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> content_length;
        std::optional<std::uint64_t> body_limit;
        std::vector<frame::Frame> frames;
        // Only the answer to the last frame is compared. The frames before it build up the body
        // length.
        std::string last_answer;
        // With a content-length of 10, two frames of 6 bytes make 12: the first 6 stay readable,
        // the second frame is dropped and a reset follows. With a limit of 4, 2 + 3 = 5 fails in
        // the same way, while 2 + 2 = 4 is accepted, so the limit itself is allowed.
        std::string consumer;
        bool released;  // the consumer's channel is closed by the connection
    } cases[] = {
        {"over content-length",
         10,
         std::nullopt,
         {data(1, "123456"), data(1, "789012")},
         "rst 1 1",
         "[123456]reset 1",
         false},
        {"short of content-length at END_STREAM",
         10,
         std::nullopt,
         {data(1, "12345678", fl::kEndStream)},
         "rst 1 1",
         "",
         true},
        {"content-length met",
         10,
         std::nullopt,
         {data(1, "12345"), data(1, "67890", fl::kEndStream)},
         "",
         "[1234567890]end",  // parked together, handed over as one
         false},
        {"over the body limit",
         std::nullopt,
         4,
         {data(1, "12"), data(1, "345")},
         "rst 1 1",
         "[12]reset 1",
         false},
        {"at the body limit",
         std::nullopt,
         4,
         {data(1, "12"), data(1, "34", fl::kEndStream)},
         "",
         "[1234]end",
         false},
    };
    for (const Case& c : cases) {
        Conn conn(c.content_length, c.body_limit);
        std::string answer;
        for (const frame::Frame& f : c.frames) {
            answer = conn.feed(f);
        }
        EXPECT_EQ(answer, c.last_answer) << c.name;
        EXPECT_EQ(conn.drain(1), c.consumer) << c.name;
        const std::vector<std::uint32_t> released = conn.streams.take_released_consumers();
        // Checked after the drain, so departures still waiting to be read do not count. Only the
        // short body expects true: its single frame brought 8 of 10 bytes with END_STREAM, nothing
        // was handed over, and the consumer is released with no departure left behind.
        EXPECT_EQ(!released.empty() && conn.streams.departures() == 0, c.released) << c.name;
    }
}

TEST(ReceiveFlowTest, WindowUnderflowIsAConnectionError) {
    {
        Conn conn;
        // A window may be used down to exactly 0: "abc" fits into 3 bytes, and the next single
        // byte is the underflow. Code 3 is FLOW_CONTROL_ERROR.
        conn.window.window = 3;
        EXPECT_EQ(conn.feed(data(1, "abc")), "");
        EXPECT_EQ(conn.feed(data(1, "d")), "goaway 3 3 receive flow-control window underflow");
    }
    {
        Conn conn;
        // Here the connection window is ample and only the stream's is exceeded, by 4 bytes
        // against 3. The answer is still a goaway for the whole connection, not a reset of the
        // stream.
        conn.streams.find(1)->recv_window = 3;
        EXPECT_EQ(conn.feed(data(1, "abcd")), "goaway 3 3 receive flow-control window underflow");
    }
}

// A quiet process: room for anything, a stream receiving.
CreditOutlook quiet(const Conn& conn) {
    CreditOutlook o;
    // The account includes the window granted to the client, so it is at least the window. Tests
    // in which bodies are held as well overwrite this with window plus bodies.
    o.account_held = static_cast<std::size_t>(conn.window.window);
    o.process_room = kHeldInputBound;
    o.limit_room = kHeldInputLimit;
    o.receiving = true;
    return o;
}

// Not a mere query: when credit is due, take_connection_credit() also raises conn.window, so a
// second call in a row sees the window already refilled.
std::string credit(Conn& conn, const CreditOutlook& o) {
    CreditDecision d = take_connection_credit(conn.window, o);
    return d.update ? describe(WriterCommand(*d.update)) : "none";
}

// On a quiet process the connection credit goes back in steps of half its window, and a
// stream's in steps of half its own once its consumer has taken everything parked.
TEST(ReceiveFlowTest, CreditIsReturnedInHalfWindowStepsAndHeldBackForASlowConsumer) {
    const std::string chunk(16384, 'x');
    constexpr int kStreamHalf = kStreamReceiveWindow / 2 / 16384;
    // With a window of 16777216 bytes this is 8388608 / 16384 = 512 chunks. The counts come out
    // exact only because the chunk size divides half the window.
    constexpr int kConnectionHalf = kReceiveWindow / 2 / 16384;
    Conn conn;
    for (int i = 1; i <= kStreamHalf; ++i) {
        ASSERT_EQ(conn.feed(data(1, chunk)), "") << i;
    }
    // Half the stream's window is used, which would be enough for credit, but the consumer has
    // taken nothing yet, so the stream gets none.
    EXPECT_TRUE(collect_stream_credits(conn.streams).empty()) << "items still parked";
    EXPECT_EQ(conn.streams.find(1)->pending_bytes, kStreamReceiveWindow / 2);
    conn.drain(1);
    std::vector<cmd::SendWindowUpdate> credits = collect_stream_credits(conn.streams);
    ASSERT_EQ(credits.size(), 1u);
    EXPECT_EQ(describe(WriterCommand(credits[0])),
              "window-update 1 " + std::to_string(kStreamReceiveWindow / 2));
    EXPECT_EQ(conn.streams.find(1)->recv_window, kStreamReceiveWindow);
    EXPECT_TRUE(collect_stream_credits(conn.streams).empty()) << "credited once";
    // A consumer that keeps taking keeps its stream credited, and the connection's credit
    // comes once half its window is used.
    for (int i = kStreamHalf + 1; i < kConnectionHalf; ++i) {
        ASSERT_EQ(conn.feed(data(1, chunk)), "") << i;
        if (i % kStreamHalf == 0) {
            conn.drain(1);
            ASSERT_EQ(collect_stream_credits(conn.streams).size(), 1u) << i;
        }
    }
    // After 511 chunks 8372224 bytes are used and 8404992 are left, just above half. The next
    // chunk leaves exactly 8388608, and that is enough to trigger the credit.
    EXPECT_EQ(credit(conn, quiet(conn)), "none") << "more than half the window left";
    EXPECT_EQ(conn.feed(data(1, chunk)), "");
    EXPECT_EQ(credit(conn, quiet(conn)), "window-update 0 8388608");
    EXPECT_EQ(conn.window.window, kReceiveWindow);
}

TEST(ReceiveFlowTest, DataForAGoneConsumerIsDroppedButCredited) {
    const std::string chunk(16384, 'x');
    constexpr int kStreamHalf = kStreamReceiveWindow / 2 / 16384;
    Conn conn;
    // The record stays in the table without a consumer. Its DATA is not parked, so no drain is
    // needed before the stream can be credited.
    conn.streams.consumer_gone(1);
    for (int i = 1; i < kStreamHalf; ++i) {
        ASSERT_EQ(conn.feed(data(1, chunk)), "") << i;
    }
    // The stream's credit comes back as the answer to the frame itself, not through
    // collect_stream_credits(). Without it, the client could not finish a body that nobody reads.
    EXPECT_EQ(conn.feed(data(1, chunk)),
              "window-update 1 " + std::to_string(kStreamReceiveWindow / 2));
    EXPECT_TRUE(conn.streams.find(1)->pending.empty());
    // Fills up to 512 chunks in total, half the connection window. The answers are ignored because
    // some of them carry further stream credits.
    for (int i = kStreamHalf + 1; i <= kReceiveWindow / 2 / 16384; ++i) {
        (void)conn.feed(data(1, chunk));
    }
    EXPECT_TRUE(conn.streams.find(1)->pending.empty());
    EXPECT_EQ(credit(conn, quiet(conn)), "window-update 0 8388608");
}

// The connection credit under the process's bound and limit: a table of what the process
// and the connection hold, and what the client gets back.
TEST(ReceiveFlowTest, ConnectionCreditFollowsTheRoomUnderTheBound) {
    constexpr std::int64_t kHalf = kReceiveWindow / 2;
    // Ordinary credit is cut to the room left, but may still fill the account up to the floor:
    // with 1000 bytes held and no room, 65535 - 1000 = 64535. A starving connection with an empty
    // window gets 524288 even over the bound, unless limit_room is 0 too.
    struct Case {
        const char* name;
        std::int64_t window;
        std::size_t account_held;  // 0: the window itself
        std::size_t process_room;
        std::size_t limit_room;
        bool receiving;
        bool starving;
        // The allowance caps the window on its own: it may reach kReceiveWindow plus the allowance
        // minus the bodies held. With the allowance and half a window held, half a window remains,
        // hence 8388608.
        std::size_t bodies_held;
        std::string credit;
        bool wants_more;
        // Tells why credit is short. It is true when the process lacks room and false when the
        // connection's own allowance is used up, although wants_more can be true in both cases.
        bool room_limited;
    } cases[] = {
        {"quiet, half the window used", kHalf, 0, kHeldInputBound, kHeldInputLimit, true, false, 0,
         "window-update 0 8388608", false, false},
        {"quiet, less than half used", kHalf + 1, 0, kHeldInputBound, kHeldInputLimit, true, false,
         0, "none", false, false},
        {"nothing to receive", 0, 0, kHeldInputBound, kHeldInputLimit, false, false, 0, "none",
         false, false},
        {"over the bound, over the floor", 0, kHeldInputFloor, 0, kHeldInputLimit, true, false,
         kHeldInputFloor, "none", true, true},
        {"over the bound, under the floor: up to the floor", 0, 1000, 0, kHeldInputLimit, true,
         false, 1000, "window-update 0 64535", true, true},
        {"a little room: all of it", 1000, kHeldInputFloor + 1000, 5000, kHeldInputLimit, true,
         false, 0, "window-update 0 5000", true, true},
        {"the allowance used up", 0, kReceiveWindow + kConnectionHeldAllowance, kHeldInputBound,
         kHeldInputLimit, true, false, kReceiveWindow + kConnectionHeldAllowance, "none", true,
         false},
        {"half the allowance's ceiling", 0, 0, kHeldInputBound, kHeldInputLimit, true, false,
         kConnectionHeldAllowance + kHalf, "window-update 0 8388608", false, false},
        {"starving over the bound", 0, 2 * kHeldInputFloor, 0, kHeldInputLimit, true, true,
         2 * kHeldInputFloor, "window-update 0 524288", true, true},
        {"starving past the allowance", 0, kReceiveWindow + kConnectionHeldAllowance,
         kHeldInputBound, kHeldInputLimit, true, true, kReceiveWindow + kConnectionHeldAllowance,
         "window-update 0 524288", false, false},
        {"starving with a window of half its own", kStarvingWindow / 2, 2 * kHeldInputFloor, 0,
         kHeldInputLimit, true, true, 0, "none", true, true},
        {"starving past the limit", 0, 2 * kHeldInputFloor, 0, 0, true, true, 2 * kHeldInputFloor,
         "none", true, true},
    };
    for (const Case& c : cases) {
        Conn conn;
        auto bodies = std::make_shared<HeldAccount>();
        // Charges the account for as long as this object lives, so it has to stay in scope until
        // the credit has been decided.
        HeldBytes held(bodies, c.bodies_held);
        conn.window.held = bodies.get();
        conn.window.window = c.window;
        CreditOutlook o;
        o.account_held = c.account_held != 0 ? c.account_held : static_cast<std::size_t>(c.window);
        o.process_room = c.process_room;
        o.limit_room = c.limit_room;
        o.receiving = c.receiving;
        o.starving = c.starving;
        CreditDecision d = take_connection_credit(conn.window, o);
        EXPECT_EQ(d.update ? describe(WriterCommand(*d.update)) : "none", c.credit) << c.name;
        EXPECT_EQ(d.wants_more, c.wants_more) << c.name;
        EXPECT_EQ(d.room_limited, c.room_limited) << c.name;
    }
}

// The bound is shared among the connections that hold credit: a connection's window grows
// only as far as its account stays within its share, never below its floor.
TEST(ReceiveFlowTest, ConnectionCreditStaysWithinTheConnectionsShare) {
    // The first argument counts connections that hold credit, the second says whether this one is
    // already among them. So (0, false) and (1, true) both mean being alone, and (3, false) splits
    // the bound by 4. Among 1000 an equal part would fall below the floor, so the floor applies.
    EXPECT_EQ(connection_credit_share(0, false), kHeldInputBound);
    EXPECT_EQ(connection_credit_share(1, true), kHeldInputBound);
    EXPECT_EQ(connection_credit_share(3, false), kHeldInputBound / 4);
    EXPECT_EQ(connection_credit_share(1000, true), kConnectionCreditFloor);
    constexpr std::size_t kMiB = 1024 * 1024;
    // Credit is the share minus what the account holds, capped by the full window. A quarter of
    // the bound is 5242880 bytes; with 1 MiB held, 5242880 - 1048576 = 4194304 is left. Alone, the
    // share is larger than the window, so the window's 16777216 is the cap.
    struct Case {
        const char* name;
        std::size_t share;
        std::size_t bodies_held;
        std::string credit;
    } cases[] = {
        {"alone", kHeldInputBound, 0, "window-update 0 16777216"},
        {"a quarter of the bound", kHeldInputBound / 4, 0, "window-update 0 5242880"},
        {"a quarter, 1 MiB held", kHeldInputBound / 4, kMiB, "window-update 0 4194304"},
        {"the share held already", kHeldInputBound / 4, kHeldInputBound / 4, "none"},
    };
    for (const Case& c : cases) {
        Conn conn;
        auto bodies = std::make_shared<HeldAccount>();
        HeldBytes held(bodies, c.bodies_held);
        conn.window.held = bodies.get();
        conn.window.window = 0;
        CreditOutlook o;
        o.account_held = c.bodies_held;
        o.process_room = kHeldInputBound;
        o.limit_room = kHeldInputLimit;
        o.share = c.share;
        o.receiving = true;
        CreditDecision d = take_connection_credit(conn.window, o);
        EXPECT_EQ(d.update ? describe(WriterCommand(*d.update)) : "none", c.credit) << c.name;
    }
    ConnectionReceiveWindow fresh;
    std::optional<cmd::SendWindowUpdate> preface =
        take_preface_credit(fresh, kHeldInputBound, kHeldInputBound / 4);
    ASSERT_TRUE(preface.has_value());
    EXPECT_EQ(fresh.window, static_cast<std::int64_t>(kHeldInputBound / 4)) << "its share whole";
}

// The preface raises the connection window to the stream window as far as the process
// has room: the protocol's 65,535 bytes are the rest of a connection's floor.
TEST(ReceiveFlowTest, ThePrefaceGrantsWhatTheBoundHasRoomFor) {
    // With ample room the increment is 16777216 - 65535 = 16711681. With room for 1000000 bytes it
    // is exactly that, and the window becomes 1065535. With no room there must be no frame at all,
    // since HTTP/2 forbids a WINDOW_UPDATE of 0.
    struct Case {
        std::size_t room;
        std::optional<std::uint32_t> credit;
    } cases[] = {
        {kHeldInputBound, static_cast<std::uint32_t>(kReceiveWindow - kInitialConnectionWindow)},
        {1'000'000, 1'000'000u},
        {0, std::nullopt},
    };
    for (const Case& c : cases) {
        ConnectionReceiveWindow w;
        std::optional<cmd::SendWindowUpdate> got = take_preface_credit(w, c.room);
        ASSERT_EQ(got.has_value(), c.credit.has_value()) << c.room;
        if (got) {
            EXPECT_EQ(got->increment, *c.credit);
            EXPECT_EQ(w.window, kInitialConnectionWindow + *c.credit);
        }
    }
}

// What the client may still send is charged to the connection's account as if it had
// arrived: DATA moves it to the stream's account, and the application taking it releases
// it. So a connection's window and what it holds together count towards the bound.
TEST(ReceiveFlowTest, TheWindowGrantedIsChargedUntilItsBytesAreTaken) {
    auto account = std::make_shared<HeldAccount>();
    Conn conn;
    // Must come before hold_bodies(), which ties both the window and stream 1 to whatever account
    // bodies points to then. With account as parent, bytes held for consumers and bytes still
    // granted add up in one place.
    conn.bodies = std::make_shared<HeldAccount>(account);
    conn.hold_bodies();
    conn.window.window = kInitialConnectionWindow;
    // Undoes the full window set by the constructor, and charges the same amount that
    // window.window now holds. The two have to match, or the totals checked below would be off
    // from the start.
    conn.window.granted = HeldBytes(account, kInitialConnectionWindow);
    ASSERT_TRUE(take_preface_credit(conn.window, kHeldInputBound).has_value());
    EXPECT_EQ(account->held(), static_cast<std::size_t>(kReceiveWindow));
    const std::string chunk(16384, 'x');
    EXPECT_EQ(conn.feed(data(1, chunk)), "");
    EXPECT_EQ(account->held(), static_cast<std::size_t>(kReceiveWindow)) << "moved, not added";
    EXPECT_EQ(conn.bodies->held(), chunk.size());
    conn.drain(1);  // taken by the application
    EXPECT_EQ(account->held(), static_cast<std::size_t>(kReceiveWindow) - chunk.size());
    // Padding only uses the window.
    EXPECT_EQ(conn.feed(data(1,
                             std::string("\x03"
                                         "abPPP"),
                             fl::kPadded)),
              "");
    // The frame has 6 bytes: pad length, "ab" and 3 of padding. "ab" moves to the stream and stays
    // charged, while the other 1 + 3 = 4 are released at once. The literal is split because a and
    // b are hex digits and would otherwise be read as part of the \x03 escape.
    EXPECT_EQ(account->held(), static_cast<std::size_t>(kReceiveWindow) - chunk.size() - 4);
}

// A peer sending all the connection window allows to a consumer whose application takes
// nothing: past the allowance the window shrinks by what is held, so the connection holds
// at most its window plus the allowance. As the application takes, credit comes again.
TEST(ReceiveFlowTest, ConnectionCreditStopsPastTheAllowanceAndResumesAsConsumersTake) {
    const std::string chunk(16384, 'x');
    Conn conn;
    conn.hold_bodies();
    conn.streams.find(1)->recv_window = std::int64_t{1} << 40;  // only the connection's limits
    std::uint64_t sent = 0;
    // Computes the figures anew on each call, since window and bodies change with every frame fed
    // and every credit taken.
    auto outlook = [&] {
        CreditOutlook o = quiet(conn);
        o.account_held = static_cast<std::size_t>(conn.window.window) + conn.bodies->held();
        return o;
    };
    // Ends when the window can no longer take a whole chunk. The cap of four windows stops the
    // loop if credit kept coming, and the upper limit on sent would then fail.
    while (conn.window.window >= static_cast<std::int64_t>(chunk.size()) &&
           sent < 4 * kReceiveWindow) {
        ASSERT_EQ(conn.feed(data(1, chunk)).find("goaway"), std::string::npos) << sent;
        sent += chunk.size();
        take_connection_credit(conn.window, outlook());
    }
    EXPECT_GT(sent, static_cast<std::uint64_t>(kReceiveWindow)) << "the allowance was used";
    EXPECT_LE(sent, kReceiveWindow + kConnectionHeldAllowance);
    // This state must be reported as wanting more, so that the caller can know to ask again once
    // consumers have taken something.
    CreditDecision stuck = take_connection_credit(conn.window, outlook());
    EXPECT_FALSE(stuck.update.has_value());
    EXPECT_TRUE(stuck.wants_more);
    conn.drain(1);
    EXPECT_EQ(conn.bodies->held(), 0u);
    CreditDecision again = take_connection_credit(conn.window, outlook());
    ASSERT_TRUE(again.update.has_value());
    EXPECT_EQ(conn.window.window, kReceiveWindow);
}

// One stream whose application takes nothing holds less than the allowance: the others'
// uploads go on with the connection credited in its usual steps.
TEST(ReceiveFlowTest, AStalledStreamDoesNotStopTheOthersWhileTheAllowanceLasts) {
    const std::string chunk(16384, 'x');
    Conn conn;
    conn.hold_bodies({5});
    // Stops a chunk short of the allowance: stream 1 holds at most the allowance minus 16384
    // bytes, so one undrained chunk of stream 5 still fits in.
    for (std::size_t n = 0; n + chunk.size() <= kConnectionHeldAllowance - chunk.size();
         n += chunk.size()) {
        conn.feed(data(1, chunk));
    }
    std::vector<std::string> credits;
    for (std::size_t n = 0; n < 4 * static_cast<std::size_t>(kReceiveWindow); n += chunk.size()) {
        ASSERT_GE(conn.window.window, static_cast<std::int64_t>(chunk.size()))
            << "stalled at " << n;
        conn.feed(data(5, chunk));
        // Credit is asked for before stream 5 is drained, so its latest chunk counts as held on
        // top of the stalled body, the tighter of the two cases.
        CreditOutlook o = quiet(conn);
        o.account_held = static_cast<std::size_t>(conn.window.window) + conn.bodies->held();
        if (std::string c = credit(conn, o); c != "none") {
            credits.push_back(c);
        }
        conn.drain(5);
        // Refills stream 5's own window after the drain. Without this the stream would run out
        // long before four connection windows had been sent.
        collect_stream_credits(conn.streams);
    }
    ASSERT_FALSE(credits.empty());
    for (const std::string& c : credits) {
        // The prefix "window-update 0 " is 16 characters long, so the rest is the increment. The
        // stalled bytes may reduce a step, but by no more than the allowance, which rules out a
        // trickle of tiny updates.
        EXPECT_GE(std::stoul(c.substr(16)),
                  static_cast<std::size_t>(kReceiveWindow / 2) - kConnectionHeldAllowance)
            << c;
    }
}

TEST(ReceiveFlowTest, EmptyDataFloodAtNAndNPlusOne) {
    Conn conn;
    for (std::uint32_t i = 0; i < kMaxEmptyDataPerWindow; ++i) {
        ASSERT_EQ(conn.feed(data(1, "")), "") << i;
    }
    // An empty frame with END_STREAM carries information, so it passes even though the count is
    // already at its maximum.
    EXPECT_EQ(conn.feed(data(1, "", fl::kEndStream)), "") << "an empty end is not waste";
    // A second connection is needed because the first one's stream has now ended, and a further
    // frame there would be answered for that reason instead. Code 11 is ENHANCE_YOUR_CALM.
    Conn flooded;
    for (std::uint32_t i = 0; i < kMaxEmptyDataPerWindow; ++i) {
        flooded.feed(data(1, ""));
    }
    EXPECT_EQ(flooded.feed(data(1, "")), "goaway 3 11 too many empty DATA frames");
}

}  // namespace
}  // namespace velmor::h2
