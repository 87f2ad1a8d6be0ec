#include "h2/stream_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/kept_piece.hpp"
#include "h2/flood_guard.hpp"

namespace velmor::h2 {
namespace {

using RS = ReceiveState;

InboundStream record(RS state, std::optional<std::uint64_t> content_length = std::nullopt,
                     std::uint64_t received = 0) {
    InboundStream s;
    s.receive_state = state;
    s.content_length = content_length;
    s.received = received;
    return s;
}

// RFC 9113 §5.1 / §5.1.1: the state assumed for an id without a record.
TEST(StreamTableTest, ReceiveStateOfIdsFollowsTheClientIdRules) {
    StreamTable table(100);
    table.open(7, record(RS::Open));
    ASSERT_EQ(table.remove_stream(7).has_value(), true);
    table.open(9, record(RS::HalfClosedRemote));
    ASSERT_EQ(table.highest_client_stream_id(), 9u);
    struct Case {
        const char* name;
        std::uint32_t id;
        RS expected;
    } cases[] = {
        {"stream 0", 0, RS::Closed},
        {"even id, never usable", 2, RS::Closed},
        {"even id above the highest", 12, RS::Closed},
        {"odd id below the highest, never opened", 5, RS::Closed},
        {"odd id whose record was removed", 7, RS::Closed},
        {"record's own state wins", 9, RS::HalfClosedRemote},
        {"odd id above the highest", 11, RS::Idle},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.receive_state(c.id), c.expected) << c.name;
    }
    table.note_client_stream(3);
    EXPECT_EQ(table.highest_client_stream_id(), 9u) << "never lowered";
}

TEST(StreamTableTest, FinishRequestInputByState) {
    struct Case {
        const char* name;
        InboundStream rec;
        FinishInput::Kind kind;
        bool removed;
        std::optional<RS> after;  // nullopt: the record is gone
    } cases[] = {
        {"open becomes half-closed (remote)", record(RS::Open), FinishInput::Kind::Finished, false,
         RS::HalfClosedRemote},
        {"half-closed (local) closes and leaves", record(RS::HalfClosedLocal),
         FinishInput::Kind::Finished, true, std::nullopt},
        {"second end changes nothing", record(RS::HalfClosedRemote), FinishInput::Kind::Finished,
         false, RS::HalfClosedRemote},
        {"declared length short: untouched", record(RS::Open, 10, 9),
         FinishInput::Kind::ContentLengthMismatch, false, RS::Open},
        {"declared length over: untouched even half-closed (local)",
         record(RS::HalfClosedLocal, 10, 11), FinishInput::Kind::ContentLengthMismatch, false,
         RS::HalfClosedLocal},
        {"declared length met", record(RS::Open, 10, 10), FinishInput::Kind::Finished, false,
         RS::HalfClosedRemote},
        {"no declared length, any count", record(RS::Open, std::nullopt, 12345),
         FinishInput::Kind::Finished, false, RS::HalfClosedRemote},
    };
    for (Case& c : cases) {
        StreamTable table(10);
        c.rec.park(StreamInput::of_data(Bytes::copy_from("abc")));
        table.open(1, std::move(c.rec));
        FinishInput r = table.finish_request_input(1);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.removed.has_value(), c.removed) << c.name;
        if (r.removed) {
            EXPECT_EQ(r.removed->pending.size(), 1u) << c.name << ": parked items travel along";
        }
        if (c.after) {
            ASSERT_NE(table.find(1), nullptr) << c.name;
            EXPECT_EQ(table.find(1)->receive_state, *c.after) << c.name;
        } else {
            EXPECT_EQ(table.find(1), nullptr) << c.name;
            EXPECT_EQ(table.receive_state(1), RS::Closed) << c.name;
        }
    }
    StreamTable table(10);
    EXPECT_EQ(table.finish_request_input(3).kind, FinishInput::Kind::UnknownStream);
    EXPECT_FALSE(table.remove_stream(3).has_value());
}

TEST(StreamTableTest, ResponseCloseMeetsEndOfBodyFromEitherSide) {
    StreamTable table(10);
    table.open(1, record(RS::Open));
    table.open(3, record(RS::HalfClosedRemote));
    EXPECT_FALSE(table.response_closed(1).has_value());
    EXPECT_EQ(table.receive_state(1), RS::HalfClosedLocal);
    EXPECT_TRUE(table.response_closed(3).has_value());
    EXPECT_EQ(table.find(3), nullptr);
    // An id listed twice by the writer finds nothing left the second time.
    EXPECT_FALSE(table.response_closed(3).has_value());
    EXPECT_FALSE(table.response_closed(1).has_value());
    EXPECT_EQ(table.receive_state(1), RS::HalfClosedLocal);
    EXPECT_TRUE(table.finish_request_input(1).removed.has_value());
    EXPECT_TRUE(table.empty());
}

// A stream the server reset gives its record up at once, but its task may still run: its
// slot stays taken until the task ends, so a peer that makes the server reset its streams
// cannot open more than the limit meanwhile.
TEST(StreamTableTest, ServerResetStreamsHoldTheirSlotUntilTheirTaskEnds) {
    StreamTable table(2);
    table.open(1, record(RS::Open));
    table.open(3, record(RS::Open));
    EXPECT_FALSE(table.admits_new_stream(false));
    table.remove_stream(1);
    table.remove_stream(3);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.occupancy(), 2u);
    EXPECT_FALSE(table.admits_new_stream(false)) << "both tasks still run";
    table.task_ended(1);
    EXPECT_TRUE(table.admits_new_stream(false));
    EXPECT_FALSE(table.admits_new_stream(true)) << "an open header block takes the last slot";
    table.task_ended(1);  // reported twice: frees nothing more
    EXPECT_EQ(table.occupancy(), 1u);
    // A task that ends while its record lives frees the slot only with the record.
    table.open(5, record(RS::Open));
    table.task_ended(5);
    EXPECT_EQ(table.occupancy(), 2u);
    table.remove_stream(5);
    EXPECT_EQ(table.occupancy(), 1u);
    table.task_ended(3);
    EXPECT_EQ(table.occupancy(), 0u);
}

// A stream the peer reset is closed for the peer (RFC 9113 §5.1.2): it frees its slot at
// once, while its task is still known (its ingress hand-overs are dropped) until the task's
// end notice comes.
TEST(StreamTableTest, PeerResetStreamsFreeTheirSlotAtOnce) {
    StreamTable table(2);
    table.open(1, record(RS::Open));
    table.open(3, record(RS::HalfClosedRemote));
    EXPECT_FALSE(table.admits_new_stream(false));
    EXPECT_TRUE(table.cancel_stream(1).has_value());
    EXPECT_TRUE(table.cancel_stream(3).has_value());
    EXPECT_FALSE(table.cancel_stream(3).has_value()) << "no record left";
    EXPECT_EQ(table.occupancy(), 0u);
    EXPECT_EQ(table.cancelled_tasks(), 2u);
    EXPECT_TRUE(table.has_task(1));
    table.open(5, record(RS::Open));
    EXPECT_TRUE(table.admits_new_stream(false)) << "a full limit of new streams";
    table.open(7, record(RS::Open));
    EXPECT_FALSE(table.admits_new_stream(false));
    table.task_ended(1);
    table.task_ended(3);
    EXPECT_FALSE(table.has_task(1));
    EXPECT_EQ(table.cancelled_tasks(), 0u);
    // A task that ended before its stream was reset leaves nothing behind.
    table.task_ended(5);
    EXPECT_TRUE(table.cancel_stream(5).has_value());
    EXPECT_EQ(table.cancelled_tasks(), 0u);
    EXPECT_EQ(table.occupancy(), 1u);
}

// A stream that ended cleanly on both sides frees its slot at once, before its task's end
// notice arrives: the peer saw it close and opens the next one (a client keeping the limit
// busy must not be refused). Such tasks are still bounded, by a second limit's worth.
TEST(StreamTableTest, CleanlyEndedStreamsFreeTheirSlotWhileTheirTasksFinish) {
    StreamTable table(2);
    table.open(1, record(RS::HalfClosedRemote));
    table.open(3, record(RS::Open));
    EXPECT_FALSE(table.admits_new_stream(false));
    EXPECT_TRUE(table.response_closed(1).has_value());  // body ended, then the response
    EXPECT_FALSE(table.response_closed(3).has_value());
    EXPECT_TRUE(table.finish_request_input(3).removed.has_value());  // response first
    EXPECT_EQ(table.occupancy(), 0u);
    EXPECT_EQ(table.finishing_tasks(), 2u);
    EXPECT_TRUE(table.admits_new_stream(false));
    table.open(5, record(RS::HalfClosedRemote));
    EXPECT_TRUE(table.response_closed(5).has_value());
    table.open(7, record(RS::HalfClosedRemote));
    EXPECT_EQ(table.occupancy(), 1u);
    EXPECT_FALSE(table.admits_new_stream(false)) << "three tasks finishing and one open";
    table.task_ended(1);
    EXPECT_EQ(table.finishing_tasks(), 2u);
    EXPECT_TRUE(table.admits_new_stream(false));
    // A reset is no clean end: its task keeps the slot.
    table.remove_stream(7);
    EXPECT_EQ(table.occupancy(), 1u);
    EXPECT_EQ(table.finishing_tasks(), 2u);
    table.task_ended(3);
    table.task_ended(5);
    table.task_ended(7);
    EXPECT_EQ(table.occupancy() + table.finishing_tasks(), 0u);
}

// A payload large enough to be parked as it came (a DATA frame of the default maximum
// size in a buffer of its own).
constexpr std::size_t kU = kKeptPieceMin;

StreamInput data_of(std::size_t n, char c = 'x') {
    return StreamInput::of_data(Bytes::copy_from(std::vector<std::uint8_t>(n, c)));
}

std::vector<std::string> take_all(InboundStream& s) {
    std::vector<std::string> got;
    while (!s.pending.empty()) {
        StreamInput in = s.take_parked();
        switch (in.kind) {
            case StreamInput::Kind::Data:
                got.push_back(std::to_string(in.data.size()) + std::string(1, in.data.view()[0]) +
                              std::string(1, in.data.view().back()));
                break;
            case StreamInput::Kind::End:
                got.emplace_back("end");
                break;
            case StreamInput::Kind::Reset:
                got.emplace_back("reset");
                break;
        }
    }
    return got;
}

// Data parked one after another reaches the consumer as one item; End, Reset and the size
// bound each start a new one.
TEST(StreamTableTest, ParkedDataIsHandedOverJoined) {
    InboundStream s = record(RS::Open);
    s.park(data_of(3 * kU, 'a'));
    s.park(data_of(2 * kU, 'b'));
    s.park(StreamInput::end());
    s.park(data_of(kMergedBodyItem - kU, 'c'));
    s.park(data_of(kU, 'd'));
    s.park(data_of(kU, 'e'));
    s.park(StreamInput::reset(frame::ErrorCode::CANCEL));
    s.park(data_of(kU, 'f'));
    EXPECT_EQ(s.pending_bytes, 5 * kU + kMergedBodyItem + 2 * kU);
    EXPECT_EQ(take_all(s),
              (std::vector<std::string>{
                  std::to_string(5 * kU) + "ab", "end", std::to_string(kMergedBodyItem) + "cd",
                  std::to_string(kU) + "ee", "reset", std::to_string(kU) + "ff"}));
    EXPECT_EQ(s.pending_bytes, 0u);
}

// Small payloads, and slices that would keep a larger buffer alive, are parked as copies
// gathered into items of up to kKeptPieceMin, in order: a client's one-byte DATA frames
// cost about what they carry, not an entry and a read buffer each. End keeps its place,
// and an item put back is never gathered into.
TEST(StreamTableTest, SmallPayloadsAreGatheredWhereTheyWait) {
    auto connection = std::make_shared<HeldAccount>();
    InboundStream s = record(RS::Open);
    s.has_consumer = true;
    s.hold_for_consumer(std::make_shared<HeldAccount>(connection));
    constexpr std::size_t kBytes = 5 * kU + 123;
    std::string expected;
    for (std::size_t i = 0; i < kBytes; ++i) {
        expected.push_back(static_cast<char>('a' + i % 26));
        s.park(data_of(1, expected.back()));
    }
    EXPECT_EQ(s.pending.size(), 6u);
    std::size_t memory = 0;
    for (const StreamInput& item : s.pending) {
        EXPECT_LE(item.data.size(), kKeptPieceMin);
        memory += item.data.block_capacity();
    }
    EXPECT_LE(memory, 2 * kBytes) << "what the gathered items keep alive";
    EXPECT_EQ(connection->held(), kBytes);

    StreamInput first = s.take_parked(kU);
    ASSERT_EQ(first.data.size(), kU);
    s.unpark_failed(std::move(first));
    // A slice of a larger buffer is copied out of it, and gathered with what came before.
    const Bytes buffer = Bytes::copy_from(std::vector<std::uint8_t>(64 * 1024, 'z'));
    s.park(StreamInput::of_data(buffer.slice(100, kU / 2)));
    expected.append(kU / 2, 'z');
    EXPECT_LT(s.pending.back().data.block_capacity(), buffer.block_capacity());
    s.park(StreamInput::end());
    s.park(data_of(1, 'q'));
    EXPECT_EQ(connection->held(), kBytes + kU / 2 + 1);

    std::string got;
    std::vector<std::string> order;
    while (!s.pending.empty()) {
        StreamInput in = s.take_parked(kU);
        if (in.kind != StreamInput::Kind::Data) {
            order.emplace_back("end");
            continue;
        }
        if (got.empty()) {
            EXPECT_EQ(in.data.size(), kU) << "the item put back comes alone";
        }
        got.append(in.data.view());
        order.emplace_back("data");
    }
    EXPECT_EQ(got, expected + "q");
    EXPECT_EQ(order[order.size() - 2], "end");
    EXPECT_EQ(s.pending_bytes, 0u);
}

// Parked bytes are charged to the stream's account, and so to the connection's above it,
// from their arrival; each item handed over carries its share until the application takes
// it; an item put back keeps its charge and goes alone; what is dropped is released.
TEST(StreamTableTest, BodyBytesAreChargedFromArrivalUntilTheApplicationTakesThem) {
    auto connection = std::make_shared<HeldAccount>();
    InboundStream s = record(RS::Open);
    s.has_consumer = true;
    s.hold_for_consumer(std::make_shared<HeldAccount>(connection));
    s.park(data_of(2 * kU, 'a'));
    s.park(data_of(kU, 'b'));
    EXPECT_EQ(connection->held(), 3 * kU);
    EXPECT_EQ(s.handed(), 0u);
    StreamInput first = s.take_parked(2 * kU + kU / 2);  // the merge limit leaves 'b' parked
    EXPECT_EQ(first.data.size(), 2 * kU);
    EXPECT_EQ(first.held.size(), 2 * kU);
    EXPECT_EQ(s.handed(), 2 * kU);
    EXPECT_EQ(connection->held(), 3 * kU);
    s.unpark_failed(std::move(first));
    EXPECT_EQ(s.handed(), 0u);
    EXPECT_EQ(s.pending_bytes, 3 * kU);
    StreamInput again = s.take_parked();
    EXPECT_EQ(again.data.size(), 2 * kU) << "an item put back is not joined";
    EXPECT_EQ(again.held.size(), 2 * kU);
    again = StreamInput::end();  // the application took it
    EXPECT_EQ(connection->held(), kU);
    EXPECT_EQ(s.handed(), 0u);
    s.park(data_of(2 * kU));
    StreamInput joined = s.take_parked();
    EXPECT_EQ(joined.data.size(), 3 * kU);
    EXPECT_EQ(joined.held.size(), 3 * kU);
    s.park(data_of(kU));
    s.drop_parked();
    EXPECT_EQ(connection->held(), 3 * kU) << "what was handed over stays charged";
    joined = StreamInput::end();
    EXPECT_EQ(connection->held(), 0u);
}

// At most the read-ahead is handed ahead of an application (an item larger than it goes
// alone), and the wake-up level is exactly where the next item may go: held at the level
// it may not, one byte below it may.
TEST(StreamTableTest, TheReadAheadBoundsWhatIsHandedOver) {
    constexpr std::size_t kReadAhead = 10 * kU;
    struct Case {
        const char* name;
        std::size_t handed;
        std::size_t front;
        bool may;
    } cases[] = {
        {"nothing handed: any size goes", 0, 15 * kU, true},
        {"fits exactly", 6 * kU, 4 * kU, true},
        {"one byte over", 6 * kU + 1, 4 * kU, false},
        {"larger than the read-ahead waits for nothing handed", 1, 15 * kU, false},
    };
    for (const Case& c : cases) {
        auto account = std::make_shared<HeldAccount>();
        InboundStream s = record(RS::Open);
        s.has_consumer = true;
        s.hold_for_consumer(account);
        HeldBytes handed(account, c.handed);  // given to the consumer, not taken
        s.park(data_of(c.front));
        s.park(data_of(kU));
        EXPECT_EQ(s.handed(), c.handed) << c.name;
        EXPECT_EQ(s.may_hand_over(kReadAhead), c.may) << c.name;
        if (c.may) {
            continue;
        }
        const std::size_t level = s.hand_over_level(kReadAhead);
        ASSERT_GE(account->held(), level) << c.name;
        handed.shrink(account->held() - level);
        EXPECT_FALSE(s.may_hand_over(kReadAhead)) << c.name << ": at the level";
        handed.shrink(1);
        EXPECT_TRUE(s.may_hand_over(kReadAhead)) << c.name << ": below it";
    }
}

// A consumer starves while its body is still to come and its application holds nothing
// it has not taken: not while anything is parked or handed over.
TEST(StreamTableTest, AConsumerStarvesOnceItsApplicationTookEverythingAndWaits) {
    StreamTable table(10);
    InboundStream reading = record(RS::Open);
    reading.has_consumer = true;
    auto account = std::make_shared<HeldAccount>();
    reading.hold_for_consumer(account);
    InboundStream complete = record(RS::HalfClosedRemote);
    complete.has_consumer = true;
    complete.hold_for_consumer(std::make_shared<HeldAccount>());
    table.open(3, std::move(complete));
    table.open(5, record(RS::Open));  // no consumer
    EXPECT_FALSE(table.has_starving_stream()) << "no body still to come for a consumer";
    table.open(1, std::move(reading));
    EXPECT_FALSE(table.has_starving_stream()) << "its application has not asked for its body";
    account->set_demand(true);
    EXPECT_TRUE(table.has_starving_stream());
    InboundStream& s = *table.find(1);
    s.park(data_of(10));
    EXPECT_FALSE(table.has_starving_stream()) << "parked";
    StreamInput handed = s.take_parked();
    EXPECT_FALSE(table.has_starving_stream()) << "handed over, not taken";
    handed = StreamInput::end();
    EXPECT_TRUE(table.has_starving_stream());
    account->set_demand(false);
    EXPECT_FALSE(table.has_starving_stream()) << "its application no longer waits";
    account->set_demand(true);
    table.consumer_gone(1);
    EXPECT_FALSE(table.has_starving_stream()) << "no consumer any more";
}

TEST(FloodGuardTest, EachLimitAdmitsNAndRefusesNPlusOneWithinItsWindow) {
    using Hook = std::optional<H2Error> (FloodGuard::*)(Instant);
    struct Case {
        const char* name;
        Hook hook;
        std::uint32_t limit;
        H2ErrorKind kind;
    } cases[] = {
        {"SETTINGS", &FloodGuard::on_settings, kMaxSettingsPerWindow, H2ErrorKind::SettingsFlood},
        {"PING", &FloodGuard::on_ping, kMaxPingsPerWindow, H2ErrorKind::PingFlood},
        {"empty DATA", &FloodGuard::on_empty_data, kMaxEmptyDataPerWindow,
         H2ErrorKind::EmptyDataFlood},
        {"resets", &FloodGuard::on_stream_refused, kMaxResetsPerWindow, H2ErrorKind::ResetFlood},
        {"PRIORITY", &FloodGuard::on_priority, kMaxPrioritiesPerWindow, H2ErrorKind::PriorityFlood},
        {"frames without effect", &FloodGuard::on_inert_frame, kMaxInertFramesPerWindow,
         H2ErrorKind::InertFrameFlood},
    };
    const Instant t0 = Instant{} + std::chrono::hours(1);
    for (const Case& c : cases) {
        FloodGuard guard;
        for (std::uint32_t i = 0; i < c.limit; ++i) {
            ASSERT_FALSE((guard.*c.hook)(t0 + std::chrono::microseconds(i))) << c.name << " #" << i;
        }
        std::optional<H2Error> over = (guard.*c.hook)(t0 + kFloodWindow / 2);
        ASSERT_TRUE(over.has_value()) << c.name;
        EXPECT_EQ(over->kind, c.kind) << c.name;
        EXPECT_EQ(over->code(), H2ErrorCode::ENHANCE_YOUR_CALM) << c.name;
        // A new window starts afresh.
        EXPECT_FALSE((guard.*c.hook)(t0 + kFloodWindow)) << c.name;
    }
}

// The peer's cancels fill the window of resets only within kEarlyCancelAge of their
// stream's opening, together with the server's refusals; later cancels never count.
TEST(FloodGuardTest, OnlyEarlyCancelsCountAsResets) {
    const Instant t0 = Instant{} + std::chrono::hours(1);
    FloodGuard guard;
    for (std::uint32_t i = 0; i < 10 * kMaxResetsPerWindow; ++i) {
        ASSERT_FALSE(guard.on_stream_cancelled(t0, t0 - kEarlyCancelAge)) << i;
    }
    for (std::uint32_t i = 0; i < kMaxResetsPerWindow / 2; ++i) {
        ASSERT_FALSE(guard.on_stream_refused(t0)) << i;
    }
    const Instant opened = t0 - kEarlyCancelAge + std::chrono::nanoseconds(1);
    for (std::uint32_t i = 0; i < kMaxResetsPerWindow / 2; ++i) {
        ASSERT_FALSE(guard.on_stream_cancelled(t0, opened)) << i;
    }
    std::optional<H2Error> over = guard.on_stream_cancelled(t0, t0);
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->kind, H2ErrorKind::ResetFlood);
}

// A refusal over the concurrency limit is a frame that changes nothing until the peer
// has acknowledged the server's SETTINGS, and a reset from then on. Only the first
// acknowledgement is expected; later ones change nothing.
TEST(FloodGuardTest, RefusalsOverTheLimitCountAsResetsOnceTheLimitIsAcknowledged) {
    const Instant t0 = Instant{} + std::chrono::hours(1);
    struct Case {
        const char* name;
        std::uint32_t acks;
        std::uint32_t limit;
        H2ErrorKind kind;
    } cases[] = {
        {"before the acknowledgement", 0, kMaxInertFramesPerWindow, H2ErrorKind::InertFrameFlood},
        {"after it", 1, kMaxResetsPerWindow, H2ErrorKind::ResetFlood},
        {"after two: the second was inert", 2, kMaxResetsPerWindow, H2ErrorKind::ResetFlood},
    };
    for (const Case& c : cases) {
        FloodGuard guard;
        for (std::uint32_t i = 0; i < c.acks; ++i) {
            ASSERT_FALSE(guard.on_settings_ack(t0)) << c.name;
        }
        EXPECT_EQ(guard.settings_acknowledged(), c.acks > 0) << c.name;
        for (std::uint32_t i = 0; i < c.limit; ++i) {
            ASSERT_FALSE(guard.on_stream_over_limit(t0)) << c.name << " #" << i;
        }
        std::optional<H2Error> over = guard.on_stream_over_limit(t0);
        ASSERT_TRUE(over.has_value()) << c.name;
        EXPECT_EQ(over->kind, c.kind) << c.name;
    }
    FloodGuard acks;
    for (std::uint32_t i = 0; i <= kMaxInertFramesPerWindow; ++i) {
        ASSERT_FALSE(acks.on_settings_ack(t0)) << i;
    }
    std::optional<H2Error> over = acks.on_settings_ack(t0);
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->kind, H2ErrorKind::InertFrameFlood);
}

// WINDOW_UPDATE frames the server's DATA earned never count; past them the rate limit
// holds, and more DATA earns more again.
TEST(FloodGuardTest, WindowUpdatesEarnedByDataAreFree) {
    const Instant t0 = Instant{} + std::chrono::hours(1);
    FloodGuard guard;
    const std::uint64_t data_frames = 5'000;
    for (std::uint64_t i = 0; i < data_frames * kWindowUpdatesPerDataFrame; ++i) {
        ASSERT_FALSE(guard.on_window_update(t0, data_frames)) << i;
    }
    for (std::uint32_t i = 0; i < kMaxUnearnedWindowUpdatesPerWindow; ++i) {
        ASSERT_FALSE(guard.on_window_update(t0, data_frames)) << i;
    }
    std::optional<H2Error> over = guard.on_window_update(t0, data_frames);
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->kind, H2ErrorKind::WindowUpdateFlood);
    EXPECT_FALSE(guard.on_window_update(t0, data_frames + 1));
}

// The server's own resets are remembered, the most recent kRememberedResets of them.
TEST(StreamTableTest, RemembersTheMostRecentResetsByUs) {
    StreamTable t(100);
    EXPECT_FALSE(t.reset_by_us(1));
    for (std::uint32_t i = 0; i <= kRememberedResets; ++i) {
        t.note_reset_by_us(2 * i + 1);
    }
    EXPECT_FALSE(t.reset_by_us(1)) << "the oldest went";
    EXPECT_TRUE(t.reset_by_us(3));
    EXPECT_TRUE(t.reset_by_us(2 * static_cast<std::uint32_t>(kRememberedResets) + 1));
    EXPECT_FALSE(t.reset_by_us(2 * static_cast<std::uint32_t>(kRememberedResets) + 3));
}

}  // namespace
}  // namespace velmor::h2
