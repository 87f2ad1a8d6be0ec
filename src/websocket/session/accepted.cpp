/*
 * Moves one accepted session forward through its phases, Running to Closing to Ended, and never
 * back. Input is decoded by next_inbound(), which hands out messages until the peer or a violation
 * ends the session. Sends, pongs and pings gather in one output batch, while a close waits in the
 * shared close state until take_output() places it last. Paths that set Ended directly skip that
 * step, so they send no close frame.
 */
#include "websocket/session/accepted.hpp"

#include "common/smallvec_deque.hpp"  // internal_invariant_failed

namespace velmor::websocket {

// The branch is chosen at compile time because the disabled mode has no compressor member to name.
template <PerMessageDeflateMode Mode>
Compressor* AcceptedSessionCore<Mode>::compressor() {
    if constexpr (std::is_same_v<Mode, PerMessageDeflateEnabled>) {
        return &mode_.compressor;
    } else {
        return nullptr;
    }
}

template <PerMessageDeflateMode Mode>
std::optional<InboundEvent> AcceptedSessionCore<Mode>::next_inbound() {
    if (phase_ != SessionPhase::Running) {
        return std::nullopt;  // closing: the loop only writes what is left
    }
    // Loops so that pings are answered here without surfacing; only a message, an end or a lack of
    // input leaves it.
    for (;;) {
        // Read before next() runs, because a message given back by park() already carries its
        // charge and must not be charged a second time.
        const bool parked = reader_.has_parked();
        auto action = reader_.next(codec_, mode_, state_, keepalive_, &hold_);
        if (!action) {
            charge_assembling();
            return std::nullopt;
        }
        if (auto* message = std::get_if<DeliverMessage>(&*action)) {
            // A fresh message takes its charge off what was being assembled.
            HeldBytes held =
                parked ? std::move(message->held) : hold_.take_message(message->payload.size());
            // Must follow take_message(). With 5000 bytes charged, a 3000-byte message and 2000
            // still buffered, the split leaves 2000 and this confirms it; run first, it would
            // shrink the charge to 2000 and the split would then eat into that.
            charge_assembling();
            return InboundMessage{message->kind, std::move(message->payload), std::move(held)};
        }
        if (auto* ping = std::get_if<SendPong>(&*action)) {
            // RFC 6455 §5.5.2: answered as soon as practical.
            batch_.append_pong(ping->payload.span());
            continue;
        }
        if (auto* closed = std::get_if<PeerClosed>(&*action)) {
            start_closing();
            return InboundEnd{Disconnect{closed->code, std::move(closed->reason)}, std::nullopt};
        }
        auto& violated = std::get<PeerViolated>(*action);
        start_closing();
        return InboundEnd{Disconnect{violated.failure.close_code(), Bytes{}},
                          VelmorError(violated.failure.to_error())};
    }
}

// The charge travels with the message, so parked bytes still count against the session, and
// wants_input() stays false meanwhile.
template <PerMessageDeflateMode Mode>
void AcceptedSessionCore<Mode>::park(InboundMessage message) {
    reader_.park(DeliverMessage{message.kind, std::move(message.payload), std::move(message.held)});
}

template <PerMessageDeflateMode Mode>
Disconnect AcceptedSessionCore<Mode>::on_input_end() {
    phase_ = SessionPhase::Ended;
    // RFC 6455 §7.1.5: no close frame was received, so no status code either.
    state_.report_code(session_close_code::kNoStatus);
    return Disconnect{session_close_code::kNoStatus, Bytes{}};
}

template <PerMessageDeflateMode Mode>
Disconnect AcceptedSessionCore<Mode>::on_input_reset(Bytes reason) {
    phase_ = SessionPhase::Ended;
    state_.mark_closed();
    return Disconnect{session_close_code::kAbnormal, std::move(reason)};
}

template <PerMessageDeflateMode Mode>
VoidResult AcceptedSessionCore<Mode>::send_message(WebSocketFrameKind kind, PayloadBytes payload) {
    const bool open = state_.close_state() == CloseState::Open;
    // After the application returned, the close state is no longer Open, yet its queued messages
    // must still precede the 1000 close. Once take_output() has appended that close, later sends
    // are dropped.
    const bool before_final_close = closing_after_return_ && state_.has_pending_close();
    if (!open && !before_final_close) {
        return {};  // the application's send side is closed: dropped
    }
    return batch_.append_message(kind, std::move(payload), compressor());
}

template <PerMessageDeflateMode Mode>
VoidResult AcceptedSessionCore<Mode>::close_from_application(std::uint16_t code,
                                                             std::span<const std::uint8_t> reason) {
    // Closing starts before the close is queued, so the session ends even when the code or reason
    // is refused.
    start_closing();
    closing_after_return_ = false;
    return queue_application_close(state_, code, reason);
}

template <PerMessageDeflateMode Mode>
void AcceptedSessionCore<Mode>::application_returned() {
    // In the remaining states a close was already decided, so its code stands and late messages
    // gain no passage ahead of it.
    if (state_.close_state() == CloseState::Open || state_.close_state() == CloseState::Closed) {
        if (!state_.queue_close_if_open(session_close_code::kNormal, {})) {
            internal_invariant_failed("websocket close 1000 refused");
        }
        closing_after_return_ = true;
    }
    start_closing();
}

template <PerMessageDeflateMode Mode>
std::optional<SteadyTime> AcceptedSessionCore<Mode>::next_deadline() const {
    std::optional<SteadyTime> deadline = shutdown_.deadline();
    // The keepalive counts only while Running, but the shutdown deadline counts in every phase:
    // with 20 s and 30 s due, the answer is 20 s, or 30 s once Closing.
    if (phase_ == SessionPhase::Running) {
        if (auto keepalive = keepalive_.next_deadline()) {
            deadline = deadline ? std::min(*deadline, *keepalive) : keepalive;
        }
    }
    return deadline;
}

template <PerMessageDeflateMode Mode>
TimerOutcome AcceptedSessionCore<Mode>::on_timer(SteadyTime now) {
    // Checked before the phase, since a session stuck writing its close must still be dropped on
    // time.
    if (shutdown_.hard_stop_due(now)) {
        phase_ = SessionPhase::Ended;
        return TimerOutcome::HardStop;
    }
    if (phase_ != SessionPhase::Running) {
        return TimerOutcome::Nothing;
    }
    switch (keepalive_.poll(now)) {
        case KeepaliveAction::None:
            return TimerOutcome::Nothing;
        case KeepaliveAction::SendPing:
            batch_.append_ping();
            keepalive_.on_ping_sent(now);
            return TimerOutcome::PingQueued;
        case KeepaliveAction::PongMissed:
            state_.mark_closed();
            phase_ = SessionPhase::Ended;
            return TimerOutcome::PongMissed;
    }
    return TimerOutcome::Nothing;
}

template <PerMessageDeflateMode Mode>
Disconnect AcceptedSessionCore<Mode>::close_from_server(std::uint16_t code) {
    // A session already closing keeps its earlier close; the caller still gets a Disconnect with
    // the new code.
    if (phase_ == SessionPhase::Running) {
        // The server's own codes (1001, 1008, 1009, 1012) are valid, so this queues.
        if (!state_.queue_close_if_open(code, {})) {
            internal_invariant_failed("websocket server close refused");
        }
        closing_after_return_ = false;
        start_closing();
    }
    return Disconnect{code, Bytes{}};
}

template <PerMessageDeflateMode Mode>
Disconnect AcceptedSessionCore<Mode>::on_shutdown(SteadyTime now, bool restart) {
    // The deadline begins even if the session is already closing, because begin() runs before the
    // phase is checked.
    return close_from_server(shutdown_.begin(now, graceful_, restart));
}

template <PerMessageDeflateMode Mode>
Disconnect AcceptedSessionCore<Mode>::shed(std::uint16_t code) {
    reader_.stop();
    return close_from_server(code);
}

template <PerMessageDeflateMode Mode>
FrameOutput AcceptedSessionCore<Mode>::take_output() {
    // The close is appended before take() empties the batch, so it leaves in the same output,
    // behind every queued frame.
    if (phase_ == SessionPhase::Closing && batch_.append_pending_close(state_)) {
        phase_ = SessionPhase::Ended;
    } else if (phase_ == SessionPhase::Closing && !state_.has_pending_close()) {
        phase_ = SessionPhase::Ended;  // the close went out before
    }
    return batch_.take();
}

// The header declares these two instantiations extern, so another mode needs a line in both
// places.
template class AcceptedSessionCore<PerMessageDeflateDisabled>;
template class AcceptedSessionCore<PerMessageDeflateEnabled>;

}  // namespace velmor::websocket
