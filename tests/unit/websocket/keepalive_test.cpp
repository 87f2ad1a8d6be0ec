#include "websocket/session/keepalive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::websocket {
namespace {

using namespace std::chrono_literals;
using D = std::optional<SteadyDuration>;

// A session timeline in seconds after the accept: at each step the loop polls, and
// then does what the step says.
struct Step {
    double at;
    KeepaliveAction expect;
    enum Then { Nothing, Ping, Pong, FrameBytes } then = Nothing;
};

struct Case {
    const char* name;
    D interval;
    D timeout;
    std::vector<Step> steps;
};

SteadyTime at(SteadyTime t0, double seconds) {
    return t0 + std::chrono::duration_cast<SteadyDuration>(std::chrono::duration<double>(seconds));
}

TEST(Keepalive, PingsOnScheduleAndGivesUpOnASilentPeer) {
    using A = KeepaliveAction;
    const std::vector<Case> cases = {
        {"ping at the interval, miss at the timeout",
         5s,
         2s,
         {{4.999, A::None}, {5, A::SendPing, Step::Ping}, {6.999, A::None}, {7, A::PongMissed}}},
        {"pong clears the pong deadline",
         5s,
         2s,
         {{5, A::SendPing, Step::Ping},
          {6, A::None, Step::Pong},
          {7.5, A::None},
          {10, A::SendPing, Step::Ping},
          {12, A::PongMissed}}},
        {"unsolicited pong changes nothing", 5s, 2s, {{1, A::None, Step::Pong}, {5, A::SendPing}}},
        // A later ping does not push the pending pong deadline back: a peer that never
        // answers is given up on even when the timeout is longer than the interval.
        {"timeout longer than the interval",
         5s,
         8s,
         {{5, A::SendPing, Step::Ping},
          {10, A::SendPing, Step::Ping},
          {12.999, A::None},
          {13, A::PongMissed}}},
        {"pong deadline comes before a ping due at the same time",
         2s,
         2s,
         {{2, A::SendPing, Step::Ping}, {4, A::PongMissed}}},
        // A peer in the middle of a frame cannot answer before the frame ends: while its
        // bytes keep coming it is given the whole timeout from the last of them; once they
        // stop, it is given up on as any.
        {"bytes of a frame that began move the pong deadline on",
         5s,
         2s,
         {{5, A::SendPing, Step::Ping},
          {6.5, A::None, Step::FrameBytes},
          {8, A::None, Step::FrameBytes},
          {9.999, A::None},
          {10, A::PongMissed}}},
        {"frame bytes with no pong awaited change nothing",
         5s,
         2s,
         {{1, A::None, Step::FrameBytes}, {5, A::SendPing, Step::Ping}, {7, A::PongMissed}}},
        {"no timeout: pings only",
         5s,
         std::nullopt,
         {{5, A::SendPing, Step::Ping}, {1000, A::SendPing}}},
        {"no interval: nothing ever", std::nullopt, 2s, {{1e6, A::None}}},
        {"zero interval is off", 0s, 2s, {{1e6, A::None}}},
    };
    const SteadyTime t0{std::chrono::seconds(100)};
    for (const auto& c : cases) {
        Keepalive keepalive(c.interval, c.timeout, t0);
        for (const auto& step : c.steps) {
            const SteadyTime now = at(t0, step.at);
            EXPECT_EQ(keepalive.poll(now), step.expect) << c.name << " at " << step.at;
            // The loop wakes up in time for whatever poll reports.
            if (step.expect != A::None) {
                ASSERT_TRUE(keepalive.next_deadline()) << c.name;
                EXPECT_LE(*keepalive.next_deadline(), now) << c.name << " at " << step.at;
            }
            switch (step.then) {
                case Step::Nothing:
                    break;
                case Step::Ping:
                    keepalive.on_ping_sent(now);
                    break;
                case Step::Pong:
                    keepalive.on_pong();
                    break;
                case Step::FrameBytes:
                    keepalive.on_frame_bytes(now);
                    break;
            }
        }
    }
}

TEST(Keepalive, NextDeadlineIsTheEarlierOfTheTwo) {
    const SteadyTime t0{std::chrono::seconds(100)};
    Keepalive keepalive(5s, 8s, t0);
    EXPECT_EQ(keepalive.next_deadline(), t0 + 5s);
    keepalive.on_ping_sent(t0 + 5s);
    EXPECT_EQ(keepalive.ping_deadline(), t0 + 10s);
    EXPECT_EQ(keepalive.pong_deadline(), t0 + 13s);
    EXPECT_EQ(keepalive.next_deadline(), t0 + 10s);
    keepalive.on_ping_sent(t0 + 10s);
    EXPECT_EQ(keepalive.next_deadline(), t0 + 13s);
    Keepalive off(std::nullopt, std::nullopt, t0);
    EXPECT_FALSE(off.next_deadline());
}

}  // namespace
}  // namespace velmor::websocket
