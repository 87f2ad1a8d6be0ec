#include "common/held_input.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace velmor {
namespace {

// Counts the wake-ups an account delivers.
struct WakeCount {
    std::atomic<int> n{0};
    static void wake(void* target) { static_cast<WakeCount*>(target)->n.fetch_add(1); }
};

std::shared_ptr<HeldAccount> account_waking(WakeCount& count,
                                            std::shared_ptr<HeldAccount> parent = nullptr) {
    auto account = std::make_shared<HeldAccount>(std::move(parent));
    account->set_wake(&WakeCount::wake, &count);
    return account;
}

TEST(HeldInput, OnlyWhatARootHoldsBeyondItsFloorCountsForTheProcess) {
    auto connection = std::make_shared<HeldAccount>();
    auto stream = std::make_shared<HeldAccount>(connection);
    {
        HeldBytes small(stream, kHeldInputFloor - 1);
        EXPECT_EQ(stream->held(), kHeldInputFloor - 1);
        EXPECT_EQ(connection->held(), kHeldInputFloor - 1);
        EXPECT_EQ(held_input_total(), 0u);
        HeldBytes more(stream, 11);
        EXPECT_EQ(held_input_total(), 10u);
        HeldBytes moved = std::move(more);
        EXPECT_EQ(held_input_total(), 10u);
        HeldBytes part = moved.split(4);
        EXPECT_EQ(part.size(), 4u);
        EXPECT_EQ(moved.size(), 7u);
        moved.release();
        EXPECT_EQ(held_input_total(), 3u);
        moved.grow(2);
        EXPECT_EQ(connection->held(), kHeldInputFloor + 5);
    }
    EXPECT_EQ(stream->held(), 0u);
    EXPECT_EQ(connection->held(), 0u);
    EXPECT_EQ(held_input_total(), 0u);
}

// Bytes moved from a connection's charge to one of its streams stay with the connection and
// the process: only the accounts below it take them on.
TEST(HeldInput, MovingAChargeDownChangesNothingAboveIt) {
    auto connection = std::make_shared<HeldAccount>();
    auto bodies = std::make_shared<HeldAccount>(connection);
    auto stream = std::make_shared<HeldAccount>(bodies);
    HeldBytes window(connection, 3 * kHeldInputFloor);
    HeldBytes parked(stream, 0);
    const std::size_t total = held_input_total();
    window.move_to(parked, kHeldInputFloor);
    EXPECT_EQ(window.size(), 2 * kHeldInputFloor);
    EXPECT_EQ(parked.size(), kHeldInputFloor);
    EXPECT_EQ(stream->held(), kHeldInputFloor);
    EXPECT_EQ(bodies->held(), kHeldInputFloor);
    EXPECT_EQ(connection->held(), 3 * kHeldInputFloor);
    EXPECT_EQ(held_input_total(), total);
    window.move_to(parked, 5 * kHeldInputFloor);  // no more than it holds
    EXPECT_EQ(parked.size(), 3 * kHeldInputFloor);
    EXPECT_EQ(connection->held(), 3 * kHeldInputFloor);
    parked.release();
    EXPECT_EQ(connection->held(), 0u);
    EXPECT_EQ(bodies->held(), 0u);
    EXPECT_EQ(held_input_total(), 0u);
}

TEST(HeldInput, AHolderOverItsFloorTakesNoMoreWhileTheProcessIsOverItsBound) {
    auto hog = std::make_shared<HeldAccount>();
    auto other = std::make_shared<HeldAccount>();
    HeldBytes hogged(hog, kHeldInputFloor + kHeldInputBound - 1);
    HeldBytes some(other, kHeldInputFloor);
    EXPECT_TRUE(other->may_take_more());  // the process is one byte under its bound
    some.grow(1);
    EXPECT_TRUE(held_input_over_bound());
    EXPECT_FALSE(other->may_take_more());
    EXPECT_FALSE(hog->may_take_more());
    // Under its floor a holder always takes more: a fresh request is always read.
    auto fresh = std::make_shared<HeldAccount>();
    HeldBytes head(fresh, kHeldInputFloor - 1);
    EXPECT_TRUE(fresh->may_take_more());
    some.shrink(1);
    EXPECT_TRUE(other->may_take_more());
}

TEST(HeldInput, ArmBelowWakesOnceWhenAReleaseCrossesTheLevel) {
    WakeCount woken;
    auto account = account_waking(woken);
    HeldBytes held(account, 1000);
    EXPECT_FALSE(account->arm_below(1001));  // already below: nothing to wait for
    EXPECT_TRUE(account->arm_below(500));
    held.shrink(400);  // 600: not yet
    EXPECT_EQ(woken.n.load(), 0);
    held.shrink(200);  // 400
    EXPECT_EQ(woken.n.load(), 1);
    held.release();  // disarmed by the wake-up
    EXPECT_EQ(woken.n.load(), 1);
    account->clear_wake();
}

TEST(HeldInput, ArmRoomWakesWhenTheProcessFallsBelowItsBoundOrTheHolderBelowItsFloor) {
    WakeCount paused;
    WakeCount own;
    auto hog = std::make_shared<HeldAccount>();
    auto waiting = account_waking(paused);
    auto self_drained = account_waking(own);
    HeldBytes hogged(hog, kHeldInputFloor + kHeldInputBound);
    HeldBytes mine(waiting, kHeldInputFloor);
    HeldBytes theirs(self_drained, 2 * kHeldInputFloor);
    ASSERT_TRUE(waiting->arm_room());
    ASSERT_TRUE(self_drained->arm_room());

    theirs.shrink(kHeldInputFloor + 1);  // below its own floor: only that holder wakes
    EXPECT_EQ(own.n.load(), 1);
    EXPECT_EQ(paused.n.load(), 0);

    hogged.shrink(kHeldInputFloor);  // the process falls below its bound
    EXPECT_EQ(paused.n.load(), 1);
    EXPECT_EQ(own.n.load(), 1);
    EXPECT_FALSE(waiting->arm_room());  // room now: nothing to wait for
    waiting->clear_wake();
    self_drained->clear_wake();
}

// A holder that resumed for a reason of its own (not its wake-up) arms again while its
// first arm is still listed: it stays listed once, so every waiter is woken once and the
// list stays sound. (Listed twice, the wake-up went round its list for ever.)
TEST(HeldInput, ArmingRoomAgainBeforeTheWakeUpListsTheAccountOnce) {
    WakeCount twice;
    WakeCount once;
    auto hog = std::make_shared<HeldAccount>();
    auto again = account_waking(twice);
    auto other = account_waking(once);
    HeldBytes hogged(hog, kHeldInputFloor + kHeldInputBound);
    HeldBytes ha(again, 2 * kHeldInputFloor);
    HeldBytes hb(other, 2 * kHeldInputFloor);
    ASSERT_TRUE(again->arm_room());
    ASSERT_TRUE(other->arm_room());
    ASSERT_TRUE(again->arm_room());
    auto woken = std::async(std::launch::async, [&] { hogged.release(); });
    if (woken.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the wake-up never ended";
        std::_Exit(1);  // it holds the waiters' lock: nothing else can run
    }
    EXPECT_EQ(twice.n.load(), 1);
    EXPECT_EQ(once.n.load(), 1);
    EXPECT_FALSE(again->arm_room()) << "room now";
    again->clear_wake();
    other->clear_wake();
}

TEST(HeldInput, ADemandArmWakesOnceWhenTheConsumerStartsWaiting) {
    WakeCount woken;
    auto account = account_waking(woken);
    account->set_demand(true);
    EXPECT_FALSE(account->arm_demand()) << "demanded already";
    account->set_demand(false);
    EXPECT_TRUE(account->arm_demand());
    EXPECT_EQ(woken.n.load(), 0);
    account->set_demand(true);
    EXPECT_EQ(woken.n.load(), 1);
    account->set_demand(false);
    account->set_demand(true);  // disarmed by the wake-up
    EXPECT_EQ(woken.n.load(), 1);
    account->set_demand(false);
    ASSERT_TRUE(account->arm_demand());
    account->clear_wake();
    account->set_demand(true);
    EXPECT_EQ(woken.n.load(), 1);
}

TEST(HeldInput, AClearedOrDisarmedAccountIsNotWoken) {
    WakeCount cleared;
    WakeCount disarmed;
    auto hog = std::make_shared<HeldAccount>();
    auto a = account_waking(cleared);
    auto b = account_waking(disarmed);
    HeldBytes hogged(hog, kHeldInputFloor + kHeldInputBound);
    HeldBytes ha(a, 2 * kHeldInputFloor);
    HeldBytes hb(b, 2 * kHeldInputFloor);
    ASSERT_TRUE(a->arm_room());
    ASSERT_TRUE(b->arm_room());
    a->clear_wake();
    b->disarm();
    hogged.release();
    ha.release();
    hb.release();
    EXPECT_EQ(cleared.n.load(), 0);
    EXPECT_EQ(disarmed.n.load(), 0);
    b->clear_wake();
}

TEST(HeldInput, AWaitingParentWakesWhenItsChildReleases) {
    WakeCount woken;
    auto connection = account_waking(woken);
    auto stream = std::make_shared<HeldAccount>(connection);
    HeldBytes body(stream, 300'000);
    ASSERT_TRUE(connection->arm_below(200'000));
    body.shrink(150'000);
    EXPECT_EQ(woken.n.load(), 1);
    connection->clear_wake();
}

std::shared_ptr<HeldAccount> sheddable_waking(WakeCount& count) {
    auto account = std::make_shared<HeldAccount>();
    account->set_wake(&WakeCount::wake, &count, true);
    return account;
}

constexpr std::size_t kMiB = 1024 * 1024;

// Past the limit the largest sheddable holders are asked to end, the largest first, until
// what they hold would bring the process below its bound; a holder within its floor and an
// account that is not sheddable are never asked. While those asked have not gone no more
// are; once they have, the process sheds again if it is still past its limit.
TEST(HeldInput, PastTheLimitTheLargestSheddableHoldersAreAskedToEnd) {
    WakeCount wa;
    WakeCount wb;
    WakeCount wc;
    WakeCount wd;
    auto a = sheddable_waking(wa);
    auto b = sheddable_waking(wb);
    auto c = sheddable_waking(wc);
    auto d = sheddable_waking(wd);
    HeldBytes ha(a, 40 * kMiB);
    HeldBytes hb(b, 30 * kMiB);
    HeldBytes hc(c, 1 * kMiB);
    HeldBytes hd(d, kHeldInputFloor - 1);
    auto other = std::make_shared<HeldAccount>();
    HeldBytes rest(other, kHeldInputFloor + kHeldInputLimit - held_input_total() - 1);
    EXPECT_EQ(wa.n.load() + wb.n.load(), 0) << "one byte under the limit";
    rest.grow(1);
    EXPECT_EQ(wa.n.load(), 1);
    EXPECT_EQ(wb.n.load(), 1);
    EXPECT_EQ(wc.n.load(), 0) << "the two largest bring the process below its bound";
    EXPECT_EQ(wd.n.load(), 0);
    EXPECT_TRUE(a->shed_requested());
    EXPECT_TRUE(b->shed_requested());
    EXPECT_FALSE(c->shed_requested());

    // a is gone, b not yet: more input asks nobody else.
    ha.release();
    a->shed_done();
    rest.grow(80 * kMiB);
    EXPECT_EQ(wc.n.load(), 0);
    // Once b has gone too, the process is still past its limit: c is asked.
    hb.release();
    b->clear_wake();
    EXPECT_EQ(wc.n.load(), 1);
    EXPECT_TRUE(c->shed_requested());
    EXPECT_EQ(wd.n.load(), 0) << "within its floor";
    rest.release();
    hc.release();
    hd.release();
    for (const std::shared_ptr<HeldAccount>& account : {a, c, d}) {
        account->clear_wake();
    }
    EXPECT_EQ(held_input_total(), 0u);
}

// A WebSocket session past the limit is asked whatever it did last: the bytes it lets go of
// itself (a frame's header decoded, a control frame read, input moved into its message)
// are not its application taking what it holds.
TEST(HeldInput, PastTheLimitASessionIsAskedHoweverRecentlyItLetGoOfBytes) {
    WakeCount ws;
    auto session = sheddable_waking(ws);
    HeldBytes message(session, 30 * kMiB);
    HeldBytes frame(session, 14);
    frame.release();
    auto other = std::make_shared<HeldAccount>();
    HeldBytes rest(other, kHeldInputFloor + kHeldInputLimit - held_input_total());
    EXPECT_EQ(ws.n.load(), 1);
    EXPECT_TRUE(session->shed_requested());
    rest.release();
    message.release();
    session->clear_wake();
    EXPECT_EQ(held_input_total(), 0u);
}

// Only the sessions are ever asked: a holder that is not sheddable (an HTTP/2 stream's
// body, whose bytes are within the credit granted to it) is never asked past the limit,
// whatever its application does and however much it holds, even when the sessions are not
// enough to bring the process below its bound.
TEST(HeldInput, PastTheLimitHoldersThatAreNotSheddableAreNeverAsked) {
    WakeCount wb;
    WakeCount ws;
    auto body = account_waking(wb);
    auto session = sheddable_waking(ws);
    HeldBytes hb(body, 60 * kMiB);
    HeldBytes hs(session, 2 * kMiB);
    body->set_demand(true);
    body->set_demand(false);
    auto other = std::make_shared<HeldAccount>();
    HeldBytes rest(other, kHeldInputFloor + kHeldInputLimit + kMiB - held_input_total());
    ASSERT_TRUE(held_input_over_limit());
    EXPECT_EQ(ws.n.load(), 1);
    EXPECT_TRUE(session->shed_requested());
    hs.release();
    session->shed_done();
    rest.grow(kMiB);
    ASSERT_TRUE(held_input_over_limit());
    EXPECT_EQ(wb.n.load(), 0);
    EXPECT_FALSE(body->shed_requested());
    rest.release();
    hb.release();
    body->clear_wake();
    session->clear_wake();
    EXPECT_EQ(held_input_total(), 0u);
}

// Grants against the room claim it first: while one holder's claim is held, another sees
// only what is left, so two granting at once never pass the bound together.
TEST(HeldInput, RoomClaimsShareTheRoomUnderTheBound) {
    auto account = std::make_shared<HeldAccount>();
    HeldBytes held(account, kHeldInputFloor + kHeldInputBound / 4);
    std::optional<HeldRoomClaim> first(std::in_place, kHeldInputBound);
    EXPECT_EQ(first->size(), kHeldInputBound - kHeldInputBound / 4);
    {
        const HeldRoomClaim second(kHeldInputBound);
        EXPECT_EQ(second.size(), 0u) << "the room was claimed already";
    }
    // The first grants half of its claim and lets the rest go.
    held.grow(first->size() / 2);
    first.reset();
    const HeldRoomClaim third(kHeldInputBound);
    EXPECT_EQ(third.size(), kHeldInputBound - kHeldInputBound / 4 - kHeldInputBound * 3 / 8);
    held.release();
}

// A holder that takes more for a waiting application waits for the level it may take more
// up to (the credit limit for HTTP/2 credit, the limit for a WebSocket message): armed past
// it, it wakes once the process falls below it, before it falls below its bound; one that
// waits for the bound has no room until then (it may be woken on the way, and arms again).
TEST(HeldInput, AHolderArmedForALevelWakesBelowThatLevel) {
    for (const std::size_t level : {kHeldCreditLimit, kHeldInputLimit}) {
        WakeCount ws;
        WakeCount wp;
        auto starving = account_waking(ws);
        auto plain = account_waking(wp);
        HeldBytes hs(starving, 2 * kHeldInputFloor);
        HeldBytes hp(plain, 2 * kHeldInputFloor);
        auto other = std::make_shared<HeldAccount>();
        HeldBytes rest(other, kHeldInputFloor + level);
        ASSERT_TRUE(starving->arm_room(kHeldInputFloor, level)) << level;
        ASSERT_TRUE(plain->arm_room(kHeldInputFloor)) << level;
        rest.shrink(held_input_total() - level);
        EXPECT_EQ(ws.n.load(), 0) << level << ": at the level";
        rest.shrink(1);
        EXPECT_EQ(ws.n.load(), 1) << level << ": below the level";
        EXPECT_FALSE(starving->arm_room(kHeldInputFloor, level)) << level << ": room now";
        ASSERT_TRUE(plain->arm_room(kHeldInputFloor)) << level << ": room before the bound";
        const int woken = wp.n.load();
        rest.release();
        EXPECT_EQ(wp.n.load(), woken + 1) << level;
        hs.release();
        hp.release();
        starving->clear_wake();
        plain->clear_wake();
        EXPECT_EQ(held_input_total(), 0u);
    }
}

int g_falls = 0;
void count_fall() {
    ++g_falls;
}

TEST(HeldInput, TheFallHookRunsOnceAfterAPeakOfHeldInput) {
    set_held_input_fall_hook(&count_fall);
    auto account = std::make_shared<HeldAccount>();
    {
        HeldBytes held(account, kHeldInputFloor + kHeldInputTrimPeak / 2);
        held.release();
    }
    EXPECT_EQ(g_falls, 0);  // no peak reached
    HeldBytes held(account, kHeldInputFloor + kHeldInputTrimPeak);
    held.shrink(kHeldInputTrimPeak / 2);
    EXPECT_EQ(g_falls, 0);  // still above a quarter of the peak
    held.shrink(kHeldInputTrimPeak / 4);
    EXPECT_EQ(g_falls, 1);
    held.release();
    EXPECT_EQ(g_falls, 1);
    set_held_input_fall_hook(nullptr);
}

// Holders on several threads pause whenever they cannot take more and resume on their
// wake-up, while others release: a lost wake-up would leave a holder paused for good.
TEST(HeldInput, NoWakeUpIsLostBetweenArmingAndReleasing) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    struct Holder {
        std::shared_ptr<HeldAccount> account = std::make_shared<HeldAccount>();
        std::atomic<bool> woken{false};
        static void wake(void* target) {
            static_cast<Holder*>(target)->woken.store(true, std::memory_order_release);
        }
    };
    std::vector<std::unique_ptr<Holder>> holders;
    for (int i = 0; i < kThreads; ++i) {
        holders.push_back(std::make_unique<Holder>());
        holders.back()->account->set_wake(&Holder::wake, holders.back().get());
    }
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Holder& h = *holders[t];
            for (int round = 0; round < kRounds; ++round) {
                // Over the floor, with the whole process over its bound now and then.
                HeldBytes held(h.account, kHeldInputFloor + kHeldInputBound / 3 + round % 7);
                std::thread releaser([&held] { held.release(); });
                if (!h.account->may_take_more() && h.account->arm_room()) {
                    while (!h.woken.load(std::memory_order_acquire)) {
                        std::this_thread::yield();
                    }
                }
                releaser.join();
                h.woken.store(false);
            }
            done.fetch_add(1);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(done.load(), kThreads);
    EXPECT_EQ(held_input_total(), 0u);
    for (auto& h : holders) {
        h->account->clear_wake();
    }
}

}  // namespace
}  // namespace velmor
