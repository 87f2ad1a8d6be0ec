/*
 * Keeps the ping and pong deadlines that poll() only reads, so a due ping is reported again until
 * on_ping_sent() moves its deadline.
 */
#include "websocket/session/keepalive.hpp"

#include <algorithm>

namespace velmor::websocket {

namespace {

// A negative duration counts as off too, so a stored interval or timeout is above zero.
std::optional<SteadyDuration> enabled(std::optional<SteadyDuration> d) {
    if (d && *d > SteadyDuration::zero()) {
        return d;
    }
    return std::nullopt;
}

}  // namespace

Keepalive::Keepalive(std::optional<SteadyDuration> interval, std::optional<SteadyDuration> timeout,
                     SteadyTime now)
    : interval_(enabled(interval)), timeout_(enabled(timeout)) {
    if (interval_) {
        ping_deadline_ = deadline_after(now, *interval_);
    }
}

std::optional<SteadyTime> Keepalive::next_deadline() const {
    // Must match poll(), which ignores a held pong deadline: the loop would otherwise wake for it
    // and get None.
    const std::optional<SteadyTime> pong = held_since_ ? std::nullopt : pong_deadline_;
    if (ping_deadline_ && pong) {
        return std::min(*ping_deadline_, *pong);
    }
    return ping_deadline_ ? ping_deadline_ : pong;
}

KeepaliveAction Keepalive::poll(SteadyTime now) const {
    if (pong_deadline_ && !held_since_ && now >= *pong_deadline_) {
        return KeepaliveAction::PongMissed;
    }
    if (ping_deadline_ && now >= *ping_deadline_) {
        return KeepaliveAction::SendPing;
    }
    return KeepaliveAction::None;
}

void Keepalive::on_ping_sent(SteadyTime now) {
    if (interval_) {
        ping_deadline_ = deadline_after(now, *interval_);
    }
    if (timeout_ && !pong_deadline_) {
        pong_deadline_ = deadline_after(now, *timeout_);
    }
}

void Keepalive::on_frame_bytes(SteadyTime now) {
    // The deadline never moves earlier: with a 20 s timeout, held from 0 to 10 s and pinged at 5
    // s, it stands at 35 s, and bytes at 11 s (31 s) leave it.
    if (pong_deadline_ && timeout_) {
        *pong_deadline_ = std::max(*pong_deadline_, deadline_after(now, *timeout_));
    }
}

}  // namespace velmor::websocket
