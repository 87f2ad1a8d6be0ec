#include "common/send_backlog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace velmor {
namespace {

// Counts the wake-ups a watch delivers.
struct WakeCount {
    std::atomic<int> n{0};
    static void wake(void* target) { static_cast<WakeCount*>(target)->n.fetch_add(1); }
};

TEST(SendBacklog, ASenderWaitsOnlyPastTheBound) {
    struct Case {
        const char* name;
        std::size_t charged;
        bool over;
    };
    const Case cases[] = {
        {"nothing", 0, false},
        {"one byte", 1, false},
        {"the bound", kSendBacklogBound, false},
        {"one byte past the bound", kSendBacklogBound + 1, true},
        {"one piece far larger", 16 * kSendBacklogBound, true},
    };
    for (const Case& c : cases) {
        SendBacklog backlog;
        backlog.charge(c.charged);
        EXPECT_EQ(backlog.bytes(), c.charged) << c.name;
        EXPECT_EQ(backlog.over_bound(), c.over) << c.name;
        WakeCount count;
        SendBacklog::Watch watch(&WakeCount::wake, &count);
        // A watch is taken only while there is something to wait for.
        EXPECT_EQ(backlog.watch(watch), c.over) << c.name;
        backlog.unwatch(watch);
        backlog.release(c.charged);
        EXPECT_EQ(count.n.load(), 0) << c.name;
    }
}

TEST(SendBacklog, WatchersWakeOnceTheBacklogIsBackWithinTheBound) {
    SendBacklog backlog;
    backlog.charge(kSendBacklogBound);
    backlog.charge(kSendBacklogBound);  // the piece that made the sender wait
    WakeCount first;
    WakeCount second;
    SendBacklog::Watch a(&WakeCount::wake, &first);
    SendBacklog::Watch b(&WakeCount::wake, &second);
    ASSERT_TRUE(backlog.watch(a));
    ASSERT_TRUE(backlog.watch(b));
    ASSERT_TRUE(backlog.watch(a));  // watched already: still one place
    backlog.release(kSendBacklogBound - 1);
    EXPECT_EQ(first.n.load(), 0) << "one byte over the bound is still over it";
    backlog.release(1);
    EXPECT_EQ(first.n.load(), 1);
    EXPECT_EQ(second.n.load(), 1);
    // Each watch wakes once: later releases wake nobody.
    backlog.release(kSendBacklogBound);
    EXPECT_EQ(first.n.load(), 1);
    EXPECT_EQ(backlog.bytes(), 0u);
}

TEST(SendBacklog, AWatchTakenBackOrAChargeAfterTheFallKeepsItsWaiterAsleep) {
    SendBacklog backlog;
    backlog.charge(2 * kSendBacklogBound);
    WakeCount kept;
    WakeCount withdrawn;
    SendBacklog::Watch a(&WakeCount::wake, &kept);
    SendBacklog::Watch b(&WakeCount::wake, &withdrawn);
    ASSERT_TRUE(backlog.watch(a));
    ASSERT_TRUE(backlog.watch(b));
    backlog.unwatch(b);
    backlog.unwatch(b);  // twice is nothing
    backlog.release(kSendBacklogBound);
    EXPECT_EQ(kept.n.load(), 1);
    EXPECT_EQ(withdrawn.n.load(), 0);
    // Over again, and a watch that finds the backlog within its bound when it looks is not
    // taken: its caller goes on without waiting.
    backlog.charge(kSendBacklogBound);
    ASSERT_TRUE(backlog.watch(a));
    backlog.release(kSendBacklogBound);
    EXPECT_EQ(kept.n.load(), 2);
    EXPECT_FALSE(backlog.watch(a));
    EXPECT_EQ(kept.n.load(), 2);
    backlog.release(kSendBacklogBound);
}

TEST(SendBacklog, ClosingWakesEveryWatcherAndRefusesLaterWatches) {
    SendBacklog backlog;
    backlog.charge(3 * kSendBacklogBound);
    WakeCount count;
    SendBacklog::Watch a(&WakeCount::wake, &count);
    SendBacklog::Watch b(&WakeCount::wake, &count);
    ASSERT_TRUE(backlog.watch(a));
    ASSERT_TRUE(backlog.watch(b));
    backlog.close();
    EXPECT_TRUE(backlog.closed());
    EXPECT_EQ(count.n.load(), 2);
    EXPECT_TRUE(backlog.over_bound()) << "what is charged stays charged until it goes";
    EXPECT_FALSE(backlog.watch(a));
    backlog.release(3 * kSendBacklogBound);
    EXPECT_EQ(count.n.load(), 2);
}

// Releases on other threads race the watch: whichever comes second sees the other, so a
// waiter whose backlog fell is always woken or told not to wait.
TEST(SendBacklog, AReleaseOnAnotherThreadIsNeverMissed) {
    for (int round = 0; round < 2000; ++round) {
        SendBacklog backlog;
        backlog.charge(kSendBacklogBound + 1);
        WakeCount count;
        SendBacklog::Watch watch(&WakeCount::wake, &count);
        std::thread releaser([&backlog] { backlog.release(1); });
        const bool waits = backlog.watch(watch);
        releaser.join();
        if (waits) {
            EXPECT_EQ(count.n.load(), 1) << "round " << round;
        } else {
            EXPECT_EQ(count.n.load(), 0) << "round " << round;
        }
        backlog.unwatch(watch);
        backlog.release(kSendBacklogBound);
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
    const std::size_t piece = kSendBacklogBound * 2;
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
