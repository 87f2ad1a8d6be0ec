/*
 * Moves messages one way and application events the other between two threads, with all queue and
 * flag changes made under mutex_ and all wake-ups given after it is released. Inbound messages go
 * from try_deliver() to app_try_receive(), outbound events from app_offer() to
 * try_take_outbound(). A side that is refused or starts waiting leaves a flag, which the other
 * side clears when it wakes it. The end states are final: once set, the result, the disconnect and
 * the closed flags are not reset.
 */
#include "bridge/websocket_link.hpp"

#include <utility>

#include "websocket/app_events.hpp"

namespace velmor::bridge {

using websocket::kAppInboundByteBudget;
using websocket::kAppQueueCapacity;
namespace session_close_code = websocket::session_close_code;

// `listener` tells whether the caller found the listener armed and disarmed it. An unarmed
// listener needs no call, since arm_inbound_listener() looks for waiting events before it arms.
void WebSocketAppLink::wake_receiver(bool listener) {
    // A listener, set before the session started, replaces the notifier's wait.
    if (!inbound_listener_) {
        inbound_wake_.notify();
    } else if (listener) {
        inbound_listener_();
    }
}

OfferResult WebSocketAppLink::try_deliver(AppMessage& message) {
    bool listener = false;
    {
        std::lock_guard lock(mutex_);
        if (receiver_closed_ || result_) {
            return OfferResult::Closed;
        }
        const std::size_t size = message.payload.size();
        // An empty queue takes a message of any size, or one larger than the budget could never
        // pass. With a budget of 100, a message of 40 is refused behind 70 queued bytes, but one
        // of 150 is taken when nothing is queued.
        if (!inbound_.empty() && (inbound_.size() >= kAppQueueCapacity ||
                                  inbound_bytes_ + size > kAppInboundByteBudget)) {
            deliver_refused_ = true;
            return OfferResult::Full;
        }
        inbound_bytes_ += size;
        inbound_.push_back(std::move(message));
        // Reading and clearing in one step makes each arming good for one call.
        listener = std::exchange(listener_armed_, false);
    }
    wake_receiver(listener);
    return OfferResult::Taken;
}

bool WebSocketAppLink::has_room() {
    std::lock_guard lock(mutex_);
    if (receiver_closed_ || result_ || inbound_.empty()) {
        return true;  // (a message then fails or is taken)
    }
    // True is no promise for a large message: with a budget of 100 and 99 bytes queued there is
    // room, yet try_deliver() refuses a message of 2.
    if (inbound_.size() < kAppQueueCapacity && inbound_bytes_ < kAppInboundByteBudget) {
        return true;
    }
    deliver_refused_ = true;
    return false;
}

void WebSocketAppLink::deliver_disconnect(AppDisconnect disconnect) {
    bool listener = false;
    {
        std::lock_guard lock(mutex_);
        if (receiver_closed_ || disconnect_) {
            return;
        }
        disconnect_ = std::move(disconnect);
        listener = std::exchange(listener_armed_, false);
    }
    wake_receiver(listener);
}

bool WebSocketAppLink::receiver_waiting(bool wake) {
    std::lock_guard lock(mutex_);
    if (listener_armed_) {
        return true;
    }
    // A request stays set until the next arming, so a later call without `wake` doesn't cancel it.
    wake_on_receiver_wait_ = wake_on_receiver_wait_ || wake;
    return false;
}

bool WebSocketAppLink::arm_inbound_listener() {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // What app_try_receive would give something for.
        if (receiver_closed_ || !inbound_.empty() || disconnect_ || session_gone_) {
            return false;
        }
        listener_armed_ = true;
        wake = std::exchange(wake_on_receiver_wait_, false);
    }
    if (wake) {
        session_wake_.notify();
    }
    return true;
}

OutboundPoll WebSocketAppLink::try_take_outbound(std::optional<AppOutbound>& event) {
    bool made_room = false;
    {
        std::lock_guard lock(mutex_);
        if (outbound_closed_) {
            return OutboundPoll::Closed;
        }
        event = outbound_.pop_front();
        if (!event) {
            // A task that ended sends nothing more: what it queued was taken.
            return result_ ? OutboundPoll::Closed : OutboundPoll::Empty;
        }
        // A send waits only after it found the queue full.
        made_room = outbound_.size() + 1 == kAppQueueCapacity;
    }
    if (made_room) {
        outbound_room_wake_.notify();
    }
    return OutboundPoll::Event;
}

std::optional<VoidResult> WebSocketAppLink::app_result() const {
    // Asked on every pass of the session loop: the flag spares the lock, shared with the
    // loop thread, while the application runs.
    if (!app_ended_.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    // Returns a copy, so the session can ask again and get the same answer.
    return result_;
}

void WebSocketAppLink::close_outbound() {
    SmallVecDeque<AppOutbound, 1> dropped;
    {
        std::lock_guard lock(mutex_);
        if (outbound_closed_) {
            return;
        }
        outbound_closed_ = true;
        // Moved to a local outside the locked block, so the events are destroyed without holding
        // up the other thread.
        dropped = std::move(outbound_);
    }
    send_backlog_->close();
    outbound_room_wake_.notify();  // a send waiting for room learns it is refused
}

void WebSocketAppLink::abort_app() {
    bool listener = false;
    {
        std::lock_guard lock(mutex_);
        if (abort_requested_) {
            return;
        }
        abort_requested_ = true;
        listener = std::exchange(listener_armed_, false);
    }
    if (abort_handler_) {
        // Called without the lock because mutex_ is not recursive: a handler that came back into
        // this link would otherwise deadlock.
        abort_handler_();
    }
    wake_receiver(listener);
    outbound_room_wake_.notify();
}

bool WebSocketAppLink::abort_requested() const {
    std::lock_guard lock(mutex_);
    return abort_requested_;
}

// Leaves inbound_ and disconnect_ alone, so the application can still read them. A second call
// finds nothing to drop and only repeats the wake-ups.
void WebSocketAppLink::detach_session() {
    SmallVecDeque<AppOutbound, 1> dropped;
    bool listener = false;
    {
        std::lock_guard lock(mutex_);
        session_gone_ = true;
        outbound_closed_ = true;
        dropped = std::move(outbound_);
        listener = std::exchange(listener_armed_, false);
    }
    send_backlog_->close();
    wake_receiver(listener);
    outbound_room_wake_.notify();
}

std::optional<AppInbound> WebSocketAppLink::app_try_receive() {
    std::optional<AppInbound> event;
    bool made_room = false;
    {
        std::lock_guard lock(mutex_);
        if (receiver_closed_) {
            return AppDisconnect{session_close_code::kNoStatus, Bytes{}};
        }
        if (auto message = inbound_.pop_front()) {
            inbound_bytes_ -= message->payload.size();
            event.emplace(std::move(*message));
            // Wakes the session only if it was refused since the last receive. If the freed room
            // is still too small, its retry sets the flag again.
            made_room = std::exchange(deliver_refused_, false);
        } else if (disconnect_) {
            event.emplace(*disconnect_);  // every later receive sees the same end
        } else if (session_gone_) {
            // RFC 6455 §7.1.5: the session ended without telling a code.
            event.emplace(AppDisconnect{session_close_code::kNoStatus, Bytes{}});
        }
    }
    if (made_room) {
        session_wake_.notify();
    }
    return event;
}

// An event that comes after the close is dropped without a word to the caller.
void WebSocketAppLink::seed_outbound(AppOutbound event) {
    {
        std::lock_guard lock(mutex_);
        if (outbound_closed_ || session_gone_) {
            return;
        }
        outbound_.push_back(std::move(event));
    }
    session_wake_.notify();
}

SendOffer WebSocketAppLink::app_offer(AppOutbound& event) {
    std::lock_guard lock(mutex_);
    if (outbound_closed_ || session_gone_) {
        return {OfferResult::Closed, false};
    }
    if (outbound_.size() >= kAppQueueCapacity) {
        return {OfferResult::Full, false};
    }
    outbound_.push_back(std::move(event));
    // Only the step from empty to one event asks for a wake-up; from one to two, the earlier one
    // still stands. The session must therefore take events until Empty before it waits again.
    return {OfferResult::Taken, outbound_.size() == 1};
}

void WebSocketAppLink::drop_inbound() {
    // Declared before the lock, so it is destroyed after the unlock, with the messages in it.
    SmallVecDeque<AppMessage, 1> dropped;
    std::lock_guard lock(mutex_);
    dropped = std::move(inbound_);
    inbound_bytes_ = 0;
}

void WebSocketAppLink::app_close_receiver() {
    SmallVecDeque<AppMessage, 1> dropped;
    {
        std::lock_guard lock(mutex_);
        receiver_closed_ = true;
        dropped = std::move(inbound_);
        inbound_bytes_ = 0;
    }
    // A session holding a refused message waits for a receive that won't come now; woken, it
    // retries and gets Closed.
    session_wake_.notify();
}

void WebSocketAppLink::app_finished(VoidResult result) {
    {
        std::lock_guard lock(mutex_);
        if (result_) {
            return;
        }
        result_ = std::move(result);
        // Stored after result_ is set, so a reader that sees the flag also finds the result.
        app_ended_.store(true, std::memory_order_release);
    }
    session_wake_.notify();
}

}  // namespace velmor::bridge
