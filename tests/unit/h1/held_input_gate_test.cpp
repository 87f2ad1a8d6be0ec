// The wait of an HTTP/1.1 reader that must not read more: it ends when the application has
// taken enough, when the process falls below its bound, or when the client leaves, and a
// wait that ends for any reason leaves the account ready for the next one.

#include "h1/held_input_gate.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <optional>

namespace velmor::h1 {
namespace {

using Socket = asio::local::stream_protocol::socket;
constexpr std::size_t kAhead = 4096;
// Further ahead than any test holds: only the process's bound holds the reader back.
constexpr std::size_t kFarAhead = std::size_t{1} << 40;

struct Pair {
    asio::io_context io;
    Socket ours{io};
    Socket peer{io};
    Pair() { asio::local::connect_pair(ours, peer); }
};

asio::awaitable<RoomWait> await_room(HeldInputGate& gate, Socket& socket, std::size_t ahead) {
    co_return co_await gate.await_room(socket, ahead);
}

// One await_room on the pair's io_context: `ended` is set when it returns.
struct Wait {
    std::optional<RoomWait> ended;
    asio::cancellation_signal cancel;

    void start(Pair& p, HeldInputGate& gate, std::size_t ahead = kAhead) {
        asio::co_spawn(p.io, await_room(gate, p.ours, ahead),
                       asio::bind_cancellation_slot(
                           cancel.slot(), [this](std::exception_ptr, RoomWait r) { ended = r; }));
    }
};

// Runs what is ready, then up to `limit` for `wait` to end.
void settle(Pair& p, Wait& wait, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    p.io.poll();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!wait.ended && std::chrono::steady_clock::now() < deadline) {
        p.io.run_one_for(std::chrono::milliseconds(10));
    }
    p.io.restart();
}

TEST(HeldInputGate, AReaderWithRoomDoesNotWait) {
    Pair p;
    HeldInputGate gate;
    EXPECT_TRUE(gate.has_room(kAhead));  // no account yet
    HeldBytes held(gate.account(), kAhead - 1);
    EXPECT_TRUE(gate.has_room(kAhead));
    Wait wait;
    wait.start(p, gate);
    settle(p, wait);
    EXPECT_EQ(wait.ended, RoomWait::Room);
}

TEST(HeldInputGate, AReadBringsNoMoreThanIsLeftOfTheReadAheadOrOfTheFloor) {
    HeldInputGate gate;
    EXPECT_EQ(gate.room(kAhead), kAhead);  // no account yet
    HeldBytes held(gate.account(), 1000);
    EXPECT_EQ(gate.room(kAhead), kAhead - 1000);
    EXPECT_EQ(gate.room(kFarAhead), kFarAhead - 1000);
    // Over the process's bound, a connection under its floor reads up to it, no further.
    auto other = std::make_shared<HeldAccount>();
    HeldBytes hog(other, kHeldInputFloor + kHeldInputBound);
    EXPECT_EQ(gate.room(kFarAhead), kHeldInputFloor - 1000);
    EXPECT_EQ(gate.room(kAhead), kAhead - 1000);
}

TEST(HeldInputGate, AReaderAheadOfItsApplicationGoesOnOnceHalfIsTaken) {
    Pair p;
    HeldInputGate gate;
    HeldBytes first(gate.account(), kAhead / 2);
    HeldBytes second(gate.account(), kAhead / 2);
    EXPECT_FALSE(gate.has_room(kAhead));
    Wait wait;
    wait.start(p, gate);
    p.io.poll();
    second.shrink(1);  // below the read-ahead, not yet half of it taken
    p.io.poll();
    EXPECT_FALSE(wait.ended);
    first.release();  // the application took half: released on its thread, woken here
    settle(p, wait);
    EXPECT_EQ(wait.ended, RoomWait::Room);
    // The next wait arms afresh.
    first.grow(kAhead / 2 + 1);
    Wait again;
    again.start(p, gate);
    p.io.poll();
    EXPECT_FALSE(again.ended);
    first.release();
    settle(p, again);
    EXPECT_EQ(again.ended, RoomWait::Room);
}

TEST(HeldInputGate, AReaderOverItsFloorWaitsWhileTheProcessIsOverItsBound) {
    Pair p;
    HeldInputGate gate;
    HeldBytes mine(gate.account(), kHeldInputFloor);
    auto other = std::make_shared<HeldAccount>();
    HeldBytes hog(other, kHeldInputFloor + kHeldInputBound);
    EXPECT_FALSE(gate.has_room(kFarAhead));
    Wait wait;
    wait.start(p, gate, kFarAhead);
    p.io.poll();
    EXPECT_FALSE(wait.ended);
    hog.shrink(1);  // the process falls below its bound
    settle(p, wait);
    EXPECT_EQ(wait.ended, RoomWait::Room);
}

TEST(HeldInputGate, AWaitingReaderNoticesItsClientLeave) {
    for (bool reset : {false, true}) {
        Pair p;
        HeldInputGate gate;
        HeldBytes held(gate.account(), kAhead);
        Wait wait;
        wait.start(p, gate);
        p.io.poll();
        EXPECT_FALSE(wait.ended);
        if (reset) {
            p.peer.close();
        } else {
            p.peer.shutdown(asio::socket_base::shutdown_send);
        }
        settle(p, wait);  // within a few periods of the departure check
        EXPECT_EQ(wait.ended, RoomWait::Departed) << (reset ? "closed" : "shut down");
    }
}

// The client is watched only while the reader waits: once the wait ended, nothing is
// left watched, so the thread's watch stops polling and the context runs out of work.
TEST(HeldInputGate, AWaitThatEndedLeavesNothingWatched) {
    Pair p;
    HeldInputGate gate;
    HeldBytes held(gate.account(), kAhead);
    Wait wait;
    wait.start(p, gate);
    p.io.poll();
    EXPECT_FALSE(wait.ended);
    held.release();
    settle(p, wait);
    ASSERT_EQ(wait.ended, RoomWait::Room);
    p.io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(p.io.stopped()) << "the socket is still watched";
}

// The wait of a reader whose application has no room for the next piece (a full channel):
// it ends once the client leaves, and reports no departure when cancelled.
TEST(HeldInputGate, TheDepartureWatchEndsWhenTheClientLeavesOrWhenCancelled) {
    for (bool cancelled : {false, true}) {
        Pair p;
        std::optional<bool> left;
        asio::cancellation_signal cancel;
        asio::co_spawn(p.io, watch_departure(p.ours),
                       asio::bind_cancellation_slot(
                           cancel.slot(), [&](std::exception_ptr, bool gone) { left = gone; }));
        p.io.poll();
        EXPECT_FALSE(left);
        if (cancelled) {
            cancel.emit(asio::cancellation_type::terminal);
        } else {
            p.peer.shutdown(asio::socket_base::shutdown_send);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!left && std::chrono::steady_clock::now() < deadline) {
            p.io.run_one_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(left, !cancelled) << (cancelled ? "cancelled" : "shut down");
    }
}

TEST(HeldInputGate, ACancelledWaitLeavesTheAccountReadyForTheNext) {
    Pair p;
    HeldInputGate gate;
    auto other = std::make_shared<HeldAccount>();
    HeldBytes hog(other, kHeldInputFloor + kHeldInputBound);
    HeldBytes mine(gate.account(), kHeldInputFloor);
    Wait first;
    first.start(p, gate, kFarAhead);
    p.io.poll();
    first.cancel.emit(asio::cancellation_type::terminal);
    settle(p, first);
    EXPECT_EQ(first.ended, RoomWait::Aborted);
    // Waiting again, and being woken by the process's fall, still works.
    Wait second;
    second.start(p, gate, kFarAhead);
    p.io.poll();
    EXPECT_FALSE(second.ended);
    hog.release();
    settle(p, second);
    EXPECT_EQ(second.ended, RoomWait::Room);
}

}  // namespace
}  // namespace velmor::h1
