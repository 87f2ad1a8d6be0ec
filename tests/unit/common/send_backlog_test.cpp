#include "common/send_backlog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace velmor {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// Counts the wake-ups a backlog delivers.
struct WakeCount {
    std::atomic<int> n{0};
    static void wake(void* target) { static_cast<WakeCount*>(target)->n.fetch_add(1); }
};

// Has a connection's client show that it keeps up, as a writer reports it.
void make_keeping_up(ConnectionBacklog& c) {
    c.report_unsent(0, false, kKeepUpProof);
    ASSERT_FALSE(c.lagging());
}

// Whether a sender waits after each of its pieces, by its client's pace: keeping up, the
// application runs well ahead of the socket and a large piece goes on once what is ahead of
// it is nearly written; lagging, it waits from the asyncio marks until its own piece is.
TEST(SendBacklog, ASenderWaitsFromItsMarksByItsClientsPace) {
    struct Case {
        const char* name;
        bool lagging;
        std::vector<std::size_t> pieces;
        bool waits;  // after the last piece
    };
    const std::size_t small = 4 * KiB;
    auto count_of = [](std::size_t total, std::size_t piece) {
        return std::vector<std::size_t>(total / piece, piece);
    };
    const Case cases[] = {
        {"keeping up: up to the high mark", false, count_of(kKeepingUpMarks.high, small), false},
        {"keeping up: past the high mark", false, count_of(kKeepingUpMarks.high + small, small),
         true},
        {"keeping up: one piece far larger", false, {4 * MiB}, false},
        {"keeping up: a second one behind it", false, {4 * MiB, 4 * MiB}, true},
        {"keeping up: a large one behind the low mark",
         false,
         {kKeepingUpMarks.low, 4 * MiB},
         false},
        {"keeping up: a large one behind more", false, {kKeepingUpMarks.low + 1, 4 * MiB}, true},
        {"lagging: up to the high mark", true, {kLaggingMarks.high}, false},
        {"lagging: one byte past it", true, {kLaggingMarks.high + 1}, true},
        {"lagging: one piece far larger", true, {4 * MiB}, true},
    };
    for (const Case& c : cases) {
        auto connection = std::make_shared<ConnectionBacklog>();
        if (!c.lagging) {
            make_keeping_up(*connection);
        }
        // The connection's own marks are not what is looked at here.
        SendBacklog backlog(connection);
        std::size_t total = 0;
        for (std::size_t piece : c.pieces) {
            backlog.charge(piece);
            total += piece;
        }
        EXPECT_EQ(backlog.bytes(), total) << c.name;
        EXPECT_EQ(connection->bytes(), total) << c.name;
        EXPECT_EQ(backlog.must_wait(), c.waits) << c.name;
        WakeCount count;
        // A wake-up is armed only while there is something to wait for.
        EXPECT_EQ(backlog.watch(&WakeCount::wake, &count), c.waits) << c.name;
        backlog.unwatch();
        backlog.release(total);
        EXPECT_EQ(count.n.load(), 0) << c.name << ": taken back";
        EXPECT_EQ(connection->bytes(), 0u) << c.name;
    }
}

// A waiting sender wakes once, for a batch: when its backlog is back at the low mark (or,
// keeping up, when what is ahead of its own piece is), not at every release.
TEST(SendBacklog, AWaitingSenderWakesOnceAtTheLowMark) {
    for (const bool lagging : {false, true}) {
        auto connection = std::make_shared<ConnectionBacklog>();
        if (!lagging) {
            make_keeping_up(*connection);
        }
        const SendMarks marks = lagging ? kLaggingMarks : kKeepingUpMarks;
        SendBacklog backlog(connection);
        const std::size_t piece = 4 * KiB;
        std::size_t left = 0;
        while (!backlog.must_wait()) {
            backlog.charge(piece);
            left += piece;
        }
        ASSERT_GT(left, marks.high);
        WakeCount count;
        ASSERT_TRUE(backlog.watch(&WakeCount::wake, &count));
        // Written piece by piece, in order. What counts is what is left; keeping up, what is
        // left ahead of the waiting sender's own piece, the last.
        const std::size_t own = lagging ? 0 : piece;
        while (left - own > marks.low) {
            ASSERT_EQ(count.n.load(), 0) << "lagging " << lagging << ", " << left << " left";
            backlog.release(piece);
            left -= piece;
        }
        EXPECT_EQ(count.n.load(), 1) << "lagging " << lagging;
        backlog.release(piece);
        left -= piece;
        EXPECT_EQ(count.n.load(), 1) << "once";
        EXPECT_FALSE(backlog.must_wait());
        backlog.release(left);
    }
}

// A connection's client lags until it has shown that it keeps up (it took kKeepUpProof); then
// its senders run ahead, and those held back wake. Once it lags again (a socket that takes
// less than it is given), it must take as much again before it counts as keeping up; what
// waits unsent in its kernel alone is not lagging.
TEST(SendBacklog, TheClientsPaceMovesTheMarks) {
    auto connection = std::make_shared<ConnectionBacklog>();
    SendBacklog backlog(connection);
    backlog.charge(kLaggingMarks.high * 2);
    EXPECT_TRUE(connection->lagging()) << "until it shows otherwise";
    EXPECT_TRUE(backlog.must_wait());
    WakeCount count;
    ASSERT_TRUE(backlog.watch(&WakeCount::wake, &count));
    // Written, but taken only in part: what the kernel holds was not taken.
    connection->report_unsent(1000, false, kKeepUpProof);
    EXPECT_TRUE(connection->lagging());
    EXPECT_EQ(count.n.load(), 0);
    connection->report_unsent(0, false, 0);
    EXPECT_FALSE(connection->lagging());
    EXPECT_EQ(count.n.load(), 1) << "the larger marks let it go";
    EXPECT_FALSE(backlog.must_wait());
    connection->report_unsent(4 * kKeepUpProof, false, 4 * kKeepUpProof);
    EXPECT_FALSE(connection->lagging()) << "the kernel keeps its socket fed meanwhile";
    connection->report_unsent(4 * kKeepUpProof, true, 0);
    EXPECT_TRUE(connection->lagging()) << "a socket that took less than it was given";
    EXPECT_TRUE(backlog.must_wait());
    connection->report_unsent(4 * kKeepUpProof - kKeepUpProof / 2, false, 0);
    EXPECT_TRUE(connection->lagging()) << "it took less than the proof since it lagged";
    connection->report_unsent(3 * kKeepUpProof, false, 0);
    EXPECT_FALSE(connection->lagging());
    backlog.release(kLaggingMarks.high * 2);
    // Nothing charged: a writer need not read the socket.
    EXPECT_FALSE(connection->wants_pace());
}

// Whatever the number of its responses, a connection holds its marks: past them every sender
// waits, one whose response holds nothing yet (an HTTP/2 stream's start) included, and as
// its room comes back the waiting senders go on in turn, each promised the room of one more
// piece of the size it sent last, rather than all at once.
TEST(SendBacklog, AConnectionPastItsMarksHoldsEverySenderAndLetsThemGoInTurn) {
    auto connection = std::make_shared<ConnectionBacklog>();
    make_keeping_up(*connection);
    const std::size_t piece = 256 * KiB;
    std::vector<std::unique_ptr<SendBacklog>> streams;
    std::vector<std::unique_ptr<WakeCount>> counts;
    for (int i = 0; i < 12; ++i) {
        streams.push_back(std::make_unique<SendBacklog>(connection, 2 * i + 1));
        counts.push_back(std::make_unique<WakeCount>());
    }
    // Each sends one piece; the first ones fit, the rest find the connection over.
    int waiting = 0;
    for (int i = 0; i < 12; ++i) {
        if (connection->over()) {
            EXPECT_TRUE(streams[i]->must_wait()) << "stream " << i << " sent nothing yet";
            ASSERT_TRUE(streams[i]->watch(&WakeCount::wake, counts[i].get()));
            ++waiting;
            continue;
        }
        streams[i]->charge(piece);
    }
    ASSERT_GT(waiting, 2);
    const int sent = 12 - waiting;
    EXPECT_EQ(connection->bytes(), sent * piece);
    auto woken = [&] {
        int n = 0;
        for (auto& c : counts) {
            n += c->n.load();
        }
        return n;
    };
    // Written one piece at a time: nobody wakes before the connection is at its low mark.
    int next = 0;
    while (connection->active() - piece > kConnectionKeepingUpMarks.low) {
        streams[next++]->release(piece);
        EXPECT_EQ(woken(), 0);
    }
    // At it, the first waiter goes, promised the room of one piece; the next goes once that
    // promise too fits within the low mark.
    streams[next++]->release(piece);
    EXPECT_EQ(connection->active(), kConnectionKeepingUpMarks.low);
    EXPECT_EQ(woken(), 1);
    EXPECT_EQ(counts[sent]->n.load(), 1) << "in the order they began to wait";
    streams[next++]->release(piece);
    EXPECT_EQ(woken(), 2);
    EXPECT_EQ(counts[sent + 1]->n.load(), 1);
    // A woken sender that sent its piece has taken its room; one that goes on without
    // sending gives its room back, and the next waiter goes.
    streams[sent]->charge(piece);
    EXPECT_EQ(woken(), 2);
    streams[sent + 1]->went_on();
    EXPECT_EQ(woken(), 3);
    EXPECT_EQ(counts[sent + 2]->n.load(), 1);
    for (auto& s : streams) {
        s->unwatch();
        s->release(s->bytes());
    }
    EXPECT_EQ(connection->bytes(), 0u);
}

// A stream its client paused (waiting for its own window) holds against its own marks only:
// its neighbours go on, and it counts again once it is unpaused.
TEST(SendBacklog, AParkedStreamDoesNotHoldItsNeighboursBack) {
    auto connection = std::make_shared<ConnectionBacklog>();
    make_keeping_up(*connection);
    SendBacklog paused(connection, 1);
    SendBacklog reading(connection, 3);
    paused.charge(kConnectionKeepingUpMarks.high + 1000);
    EXPECT_TRUE(connection->over());
    EXPECT_TRUE(reading.must_wait());
    WakeCount count;
    ASSERT_TRUE(reading.watch(&WakeCount::wake, &count));
    connection->set_parked(1, true);
    EXPECT_TRUE(paused.parked());
    EXPECT_EQ(connection->active(), 0u);
    EXPECT_EQ(count.n.load(), 1) << "the neighbour goes on";
    EXPECT_FALSE(reading.must_wait());
    // Charges and releases of the parked stream keep the sums whole.
    paused.charge(100);
    paused.release(200);
    EXPECT_EQ(connection->active(), 0u);
    EXPECT_EQ(connection->bytes(), paused.bytes());
    connection->set_parked(1, false);
    EXPECT_EQ(connection->active(), paused.bytes());
    EXPECT_TRUE(reading.must_wait());
    connection->set_parked(99, true);  // no backlog of that stream: nothing
    paused.release(paused.bytes());
    EXPECT_EQ(connection->bytes(), 0u);
}

// A stream that is not parked charges and releases without its connection's lock, so a
// charge on the loop thread or a release on another thread may race its parking: whatever
// the order, once everything is released the connection counts nothing parked, and a stream
// that leaves while parked takes what it brought.
TEST(SendBacklog, ParkingThatRacesChargesAndReleasesKeepsTheSumsWhole) {
    for (int round = 0; round < 500; ++round) {
        auto connection = std::make_shared<ConnectionBacklog>();
        {
            SendBacklog stream(connection, 1);
            stream.charge(5000);
            std::thread sender([&] {
                for (int i = 0; i < 50; ++i) {
                    stream.charge(100);
                    stream.release(100);
                }
            });
            for (int i = 0; i < 20; ++i) {
                connection->set_parked(1, i % 2 == 0);
            }
            sender.join();
            stream.release(5000);
            EXPECT_EQ(connection->bytes(), 0u) << "round " << round;
            connection->set_parked(1, round % 2 == 0);  // it may leave parked
        }
        connection->set_parked(1, false);
        SendBacklog next(connection, 3);
        next.charge(7000);
        EXPECT_EQ(connection->active(), 7000u) << "round " << round;
        next.release(7000);
    }
}

TEST(SendBacklog, ClosingWakesTheSenderAndRefusesLaterWatches) {
    auto connection = std::make_shared<ConnectionBacklog>();
    make_keeping_up(*connection);
    SendBacklog backlog(connection);
    backlog.charge(3 * kKeepingUpMarks.high);
    backlog.charge(3 * kKeepingUpMarks.high);
    WakeCount count;
    ASSERT_TRUE(backlog.watch(&WakeCount::wake, &count));
    backlog.close();
    EXPECT_TRUE(backlog.closed());
    EXPECT_EQ(count.n.load(), 1);
    EXPECT_FALSE(backlog.must_wait()) << "a closed backlog holds nobody: its send raises";
    EXPECT_EQ(backlog.bytes(), 6 * kKeepingUpMarks.high) << "charged until it goes";
    EXPECT_FALSE(backlog.watch(&WakeCount::wake, &count));
    backlog.release(6 * kKeepingUpMarks.high);
    EXPECT_EQ(count.n.load(), 1);
}

// Releases on other threads race the watch: whichever comes second sees the other, so a
// waiter whose backlog fell is always woken or told not to wait; and so are waiters of the
// connection whose room another stream's release brought back, once the senders woken
// before them went on.
TEST(SendBacklog, AReleaseOnAnotherThreadIsNeverMissed) {
    for (int round = 0; round < 2000; ++round) {
        auto connection = std::make_shared<ConnectionBacklog>();  // lagging, as it starts
        // Every other round the backlogs are HTTP/2 streams, which release without the lock
        // too while they are not parked.
        const bool streams = round % 2 == 1;
        SendBacklog own(connection, streams ? 1 : 0);
        own.charge(kLaggingMarks.high + 1);
        SendBacklog other(connection, streams ? 3 : 0);
        other.charge(kConnectionLaggingMarks.high);
        SendBacklog fresh(connection);
        WakeCount own_count;
        WakeCount fresh_count;
        std::thread releaser([&] {
            own.release(kLaggingMarks.high);
            other.release(kConnectionLaggingMarks.high);
        });
        const bool own_waits = own.watch(&WakeCount::wake, &own_count);
        const bool fresh_waits = fresh.watch(&WakeCount::wake, &fresh_count);
        releaser.join();
        // A woken sender goes on (the loop thread says so once its send completes), and the
        // room it was promised passes to the next.
        fresh.went_on();
        own.went_on();
        EXPECT_EQ(own_count.n.load(), own_waits ? 1 : 0) << "round " << round;
        EXPECT_EQ(fresh_count.n.load(), fresh_waits ? 1 : 0) << "round " << round;
        own.unwatch();
        fresh.unwatch();
        own.release(1);
    }
}

// The process's total follows every backlog, and its fall after a peak (clients that did
// not read, gone) asks for the memory to be handed back, once per peak.
int g_falls = 0;
void count_fall() {
    ++g_falls;
}

TEST(SendBacklog, TheProcessTotalAsksForATrimOnceAfterAPeak) {
    const std::size_t before = send_backlog_total();
    set_send_backlog_fall_hook(&count_fall);
    g_falls = 0;
    std::vector<std::unique_ptr<SendBacklog>> clients;
    const std::size_t piece = kLaggingMarks.high * 2;
    while (send_backlog_total() < kSendBacklogTrimPeak) {
        clients.push_back(std::make_unique<SendBacklog>());
        clients.back()->charge(piece);
    }
    EXPECT_EQ(send_backlog_total(), before + clients.size() * piece);
    // Down to just over a quarter of the peak: nothing yet.
    while (send_backlog_total() - piece > kSendBacklogTrimPeak / 4) {
        clients.back()->release(piece);
        clients.pop_back();
    }
    EXPECT_EQ(g_falls, 0);
    for (auto& client : clients) {
        client->release(piece);
    }
    EXPECT_EQ(g_falls, 1);
    EXPECT_EQ(send_backlog_total(), before);
    // Small waves below the peak never trim.
    SendBacklog small;
    small.charge(kSendBacklogTrimPeak / 2);
    small.release(kSendBacklogTrimPeak / 2);
    EXPECT_EQ(g_falls, 1);
    set_send_backlog_fall_hook(nullptr);
}

}  // namespace
}  // namespace velmor
