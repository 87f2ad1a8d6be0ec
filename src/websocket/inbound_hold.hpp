#pragma once
// What an accepted WebSocket session holds of its peer's input for an application that has
// not received it yet, charged to the session's account of held input
// (common/held_input.hpp): the input not decoded yet, a large frame's own buffer, a message
// gathered from fragments, the output of a message being inflated, and every complete
// message from the moment it is decoded until the application takes it (the charge moves
// with the message: InboundMessage, then AppMessage).
//
// The session takes no more input while the hold has no room, and neither does a message
// being inflated grow (its inflation pauses and goes on later): so a thousand sessions
// whose messages inflate to megabytes hold what the process's bound allows, not a thousand
// messages. Room, besides the account's own rule (under its floor, or the process under its
// bound), is there for a session whose application waits in receive() with nothing queued
// for it while the process is under its limit: that application cannot take part of a
// message, so holding the session's message back would leave it waiting on the other
// sessions (and a few large messages at once, all paused half-way, would wait on each
// other for good).
//
// Without an account (the codec's and the core's own tests) nothing is charged and there is
// always room.

#include <cstddef>
#include <memory>
#include <utility>

#include "common/held_input.hpp"

namespace velmor::websocket {

class InboundHold {
  public:
    InboundHold() = default;
    explicit InboundHold(std::shared_ptr<HeldAccount> account)
        : assembling_(std::move(account), 0) {}

    const std::shared_ptr<HeldAccount>& account() const { return assembling_.account(); }

    // Whether the session may take more input now.
    bool has_room() const { return has_room_for(0); }
    // Whether a buffer of `n` more bytes may be made now (a large frame's own buffer, made
    // when its header arrives; the next step of a message's inflation): while the session
    // would still hold less than its floor with it, or the process is under its bound.
    bool has_room_for(std::size_t n) const {
        const HeldAccount* account = assembling_.account().get();
        return account == nullptr || account->held() < level_for(n) || !held_input_over_bound() ||
               starving_room();
    }
    // What the session's holdings must fall below for has_room_for(n) to hold under the
    // floor (a wake-up level for HeldAccount::arm_room). At or beyond the floor that is 1:
    // only a session that holds nothing.
    static std::size_t level_for(std::size_t n) {
        return n < kHeldInputFloor ? kHeldInputFloor - n : 1;
    }
    // Whether the application waits in receive() with nothing queued for it; the session
    // says so before it decodes or reads.
    void set_starving(bool starving) { starving_ = starving; }
    bool starving() const { return starving_; }

    // Charges `n` more bytes to what is being assembled (an inflated message as its output
    // grows, between the session's updates).
    void grow(std::size_t n) { assembling_.grow(n); }
    // What is being assembled holds `n` bytes now.
    void set_assembling(std::size_t n) {
        const std::size_t charged = assembling_.size();
        if (n > charged) {
            assembling_.grow(n - charged);
        } else {
            assembling_.shrink(charged - n);
        }
    }
    std::size_t assembling() const { return assembling_.size(); }
    // The charge of a complete message of `n` bytes, moved off what is being assembled.
    HeldBytes take_message(std::size_t n) {
        HeldBytes message = assembling_.split(n);
        message.grow(n - message.size());
        return message;
    }

  private:
    bool starving_room() const { return starving_ && !held_input_over_limit(); }

    HeldBytes assembling_;
    bool starving_ = false;
};

}  // namespace velmor::websocket
