#pragma once
// Ping/pong keepalive of an accepted WebSocket session (RFC 6455 §5.5.2, §5.5.3) as pure
// state driven by "now": when to send the next ping, and when a peer that stopped
// answering is given up on. The loop waits until next_deadline() and then asks poll().

#include <optional>

#include "websocket/session/close_state.hpp"

namespace velmor::websocket {

// What the loop does at a deadline.
enum class KeepaliveAction : std::uint8_t {
    None,        // no deadline has passed
    SendPing,    // write an empty ping and call on_ping_sent
    PongMissed,  // the peer did not answer in time: end the session with 1006
};

class Keepalive {
  public:
    // `interval`: websocket_ping_interval; `timeout`: websocket_ping_timeout; nothing (or
    // a zero duration) switches each off. Pings start `interval` after `now`.
    Keepalive(std::optional<SteadyDuration> interval, std::optional<SteadyDuration> timeout,
              SteadyTime now);

    // The earliest deadline the loop must wake up for, or nothing.
    std::optional<SteadyTime> next_deadline() const;
    // What is due at `now`. A missed pong comes before a ping due at the same time.
    KeepaliveAction poll(SteadyTime now) const;

    // A ping was written at `now`: the next one is due an interval later. The pong
    // deadline is armed only when no ping is awaiting its pong, so a timeout longer than
    // the interval still ends a silent peer instead of moving on with every ping.
    void on_ping_sent(SteadyTime now);
    // Any pong, solicited or not: no pong is awaited any more.
    void on_pong() { pong_deadline_.reset(); }
    // More bytes of a frame that had begun arrived at `now`: the peer cannot send its pong
    // before that frame ends (RFC 6455 §5.4: control frames come between frames), and it
    // is there, so an awaited pong is given the whole timeout from now. A peer that stops
    // in the middle of a frame is still given up on.
    void on_frame_bytes(SteadyTime now);

    // The session stopped reading at `now` (its application's queue is full, or it holds
    // as much of the peer's input as it may): a pong may wait unread behind what it left
    // in the socket, and that is not the peer's doing, so the pong deadline does not run
    // until resume(), which moves it on by the time held. Pings still go out.
    void hold(SteadyTime now) {
        if (!held_since_) {
            held_since_ = now;
        }
    }
    void resume(SteadyTime now) {
        if (held_since_) {
            if (pong_deadline_) {
                *pong_deadline_ += now - *held_since_;
            }
            held_since_.reset();
        }
    }

    std::optional<SteadyTime> ping_deadline() const { return ping_deadline_; }
    std::optional<SteadyTime> pong_deadline() const { return pong_deadline_; }

  private:
    std::optional<SteadyDuration> interval_;
    std::optional<SteadyDuration> timeout_;
    std::optional<SteadyTime> ping_deadline_;
    std::optional<SteadyTime> pong_deadline_;
    std::optional<SteadyTime> held_since_;  // reading stopped: the pong deadline waits
};

}  // namespace velmor::websocket
