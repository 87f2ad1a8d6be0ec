/*
 * Tracks the close handshake of one session and picks the codes and deadlines that go with it.
 * Calls that queue a close fill pending_ and move the state to CloseQueued;
 * take_pending_close_frame later encodes that entry, empties it and moves on to CloseSent. The
 * code to report is kept apart from the frame, so it can still change after the frame is fixed.
 * ShutdownDeadline shares none of this state: the code its begin returns has to be queued by the
 * caller.
 */
#include "websocket/session/close_state.hpp"

#include "common/smallvec_deque.hpp"  // internal_invariant_failed
#include "websocket/codec/frame.hpp"

namespace velmor::websocket {

SteadyTime deadline_after(SteadyTime now, SteadyDuration limit) {
    // Not from an RFC: far enough never to be reached, near enough never to overflow.
    constexpr SteadyDuration kFarFuture = std::chrono::seconds(946'080'000);
    // The room left is found by subtraction because now + limit is the very sum that could
    // overflow. With limit at SteadyDuration::max() and now at 5 s, the room is 5 s less than
    // limit, so the far date is used.
    if (limit > SteadyTime::max() - now) {
        return now + kFarFuture;
    }
    return now + limit;
}

std::uint16_t close_code_for_error(const VelmorError& error) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a kind is added. The return after the switch answers a value outside the enum.
    switch (error.kind()) {
        case VelmorError::Kind::WebSocket:
            // get_if is dereferenced without a check because the kind was just matched. Only the
            // Protocol kind blames the peer; InvalidCloseCode, for one, comes from a close queued
            // on this side and gives 1011.
            return error.get_if<WebSocketError>()->kind == WebSocketErrorKind::Protocol
                       ? close_code::kProtocolError
                       : session_close_code::kInternalError;
        case VelmorError::Kind::Http1:
        case VelmorError::Kind::H2:
        case VelmorError::Kind::Proxy:
            return close_code::kProtocolError;
        case VelmorError::Kind::Python:
        case VelmorError::Kind::Io:
        case VelmorError::Kind::Join:
        case VelmorError::Kind::Config:
        case VelmorError::Kind::Asgi:
        case VelmorError::Kind::ResponseProtocol:
        case VelmorError::Kind::Pathsend:
        case VelmorError::Kind::BodyLength:
            return session_close_code::kInternalError;
    }
    return session_close_code::kInternalError;
}

VoidResult AcceptedWebSocketState::queue_close_if_open(std::uint16_t code,
                                                       std::span<const std::uint8_t> reason,
                                                       CloseInitiator by) {
    if (!is_valid_close_code(code)) {
        return fail(WebSocketError::of(WebSocketErrorKind::InvalidCloseCode));
    }
    switch (state_) {
        case CloseState::CloseQueued:
        case CloseState::CloseSent:
            // The queued or sent frame and its initiator stay as they are. If the server queued
            // 1000 and the peer then closes with 1001, 1000 is still what goes out, 1001 is what
            // gets reported, and the initiator remains Server.
            code_to_report_ = code;
            return {};
        case CloseState::Open:
        case CloseState::Closed:
            if (reason.size() > kMaxCloseReason) {
                return fail(WebSocketError::of(WebSocketErrorKind::CloseReasonTooLong));
            }
            // The reason is copied because the span belongs to the caller, while the frame is
            // encoded only when take_pending_close_frame runs.
            pending_ = PendingClose{code, Bytes::copy_from(reason)};
            state_ = CloseState::CloseQueued;
            code_to_report_ = code;
            initiator_ = by;
            return {};
    }
    return {};
}

void AcceptedWebSocketState::queue_empty_close_if_open(CloseInitiator by) {
    // Set ahead of the switch so that a codeless close from the peer is reported as 1005 even when
    // a close is already queued or sent.
    code_to_report_ = session_close_code::kNoStatus;
    switch (state_) {
        case CloseState::CloseQueued:
        case CloseState::CloseSent:
            return;
        case CloseState::Open:
        case CloseState::Closed:
            // 1005 must never travel in a frame, so the missing code is stored as nullopt, which
            // makes take_pending_close_frame write a close with no payload.
            pending_ = PendingClose{std::nullopt, Bytes{}};
            state_ = CloseState::CloseQueued;
            initiator_ = by;
            return;
    }
}

void AcceptedWebSocketState::on_peer_close(std::uint16_t code) {
    // 1005 has to be split off here: it only stands for an absent code, and echoing it as a real
    // one would put a reserved value on the wire.
    if (code == session_close_code::kNoStatus) {
        queue_empty_close_if_open(CloseInitiator::Peer);
        return;
    }
    // RFC 6455 §5.5.1: echo the status code. The codec only yields valid codes, so this
    // cannot be refused.
    if (!queue_close_if_open(code, {}, CloseInitiator::Peer)) {
        internal_invariant_failed("websocket peer close code passed the codec but is invalid");
    }
}

void AcceptedWebSocketState::mark_closed() {
    state_ = CloseState::Closed;
    // Dropping the entry makes take_pending_close_frame return nothing for a close that was queued
    // but not yet taken.
    pending_.reset();
    code_to_report_ = session_close_code::kAbnormal;
}

std::optional<Bytes> AcceptedWebSocketState::take_pending_close_frame(BytesMut& frame) {
    if (!pending_) {
        return std::nullopt;
    }
    PendingClose close = std::move(*pending_);
    // Cleared once moved out, so a repeated call finds nothing and the close is encoded a single
    // time.
    pending_.reset();
    if (close.code) {
        // Checked when it was queued.
        if (!encode_close_frame_into(*close.code, close.reason.span(), frame)) {
            internal_invariant_failed("websocket queued close no longer encodes");
        }
    } else {
        encode_frame_into(Opcode::Close, {}, false, frame);
    }
    state_ = CloseState::CloseSent;
    return frame.split();
}

std::uint16_t AcceptedWebSocketState::session_status() const {
    // 0 is the mark for nothing decided and is no close code. A session still Open with 0 falls
    // through and gives 1005.
    if (code_to_report_ != 0) {
        return code_to_report_;
    }
    return state_ == CloseState::Closed ? session_close_code::kAbnormal
                                        : session_close_code::kNoStatus;
}

std::uint16_t ShutdownDeadline::begin(SteadyTime now, SteadyDuration graceful, bool restart) {
    // The first call fixes the deadline. Begun at 10 s with 30 s of grace it is 40 s, and a second
    // call at 20 s leaves it there, so repeated signals cannot postpone the hard stop. The
    // returned code still follows the restart value of the current call.
    if (!deadline_) {
        deadline_ = deadline_after(now, graceful);
    }
    return restart ? session_close_code::kServiceRestart : session_close_code::kGoingAway;
}

}  // namespace velmor::websocket
