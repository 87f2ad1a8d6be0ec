/*
 * Turns decoded frames into the actions the session has to carry out, one per call of next. A
 * parked action goes out first; otherwise frames are decoded until one yields an action or the
 * codec has no whole frame. Pings, pongs and empty fragments each pass their own limiter, and
 * exceeding one ends the reading like a protocol error. A violation or the peer's close sets
 * finished_, after which nothing more is decoded, and the close is queued in the shared state
 * before the action is returned.
 */
#include "websocket/session/inbound.hpp"

#include "common/smallvec_deque.hpp"  // internal_invariant_failed

namespace velmor::websocket {

// There is a single slot, so next must hand out the parked action before another is parked;
// overwriting it would lose a message or a pong.
void InboundReader::park(InboundAction action) {
    if (parked_) {
        internal_invariant_failed("websocket inbound action parked twice");
    }
    parked_ = std::move(action);
}

InboundAction InboundReader::violated(const ProtocolFailure& failure,
                                      AcceptedWebSocketState& state) {
    finished_ = true;
    // The codes a failure carries (1002, 1007, 1008, 1009) are valid, so this queues.
    if (!state.queue_close_if_open(failure.close_code(), {})) {
        internal_invariant_failed("websocket protocol failure has an invalid close code");
    }
    return PeerViolated{failure};
}

template <PerMessageDeflateMode Mode>
std::optional<InboundAction> InboundReader::next(WebSocketCodec& codec, Mode& mode,
                                                 AcceptedWebSocketState& state,
                                                 Keepalive& keepalive, InboundHold* hold) {
    if (parked_) {
        std::optional<InboundAction> action = std::move(parked_);
        // Moving from an optional leaves it engaged, so without the reset the next call would hand
        // out an emptied action again. The slot is read ahead of finished_, so a parked action is
        // still delivered after reading has ended.
        parked_.reset();
        return action;
    }
    while (!finished_) {
        DecodeResult result = codec.decode_next_with_inflater(mode, hold);
        // Counted before the result is looked at, because empty fragments may come with no
        // finished message at all. Three of them make three admissions at the same now_, and if
        // one is refused, whatever this call decoded is dropped.
        for (std::uint64_t n = codec.take_empty_fragments(); n != 0; --n) {
            if (!empty_fragments_.admit(now_)) {
                return violated(ProtocolFailure{WebSocketProtocolError::FrameFlood}, state);
            }
        }
        if (!result) {
            return violated(result.error(), state);
        }
        if (!result->has_value()) {
            // No whole frame is available yet. The caller gets the same empty answer once reading
            // has finished, so the return value alone does not tell the two apart.
            return std::nullopt;
        }
        DecodedFrame& frame = **result;
        if (auto* text = std::get_if<TextMessage>(&frame)) {
            // The size has to be read before the payload is moved out on the next line.
            received_bytes_ = saturating_add(received_bytes_, text->payload.size());
            return DeliverMessage{WebSocketFrameKind::Text, std::move(text->payload), {}};
        }
        if (auto* binary = std::get_if<BinaryMessage>(&frame)) {
            received_bytes_ = saturating_add(received_bytes_, binary->payload.size());
            return DeliverMessage{WebSocketFrameKind::Binary, std::move(binary->payload), {}};
        }
        if (auto* ping = std::get_if<PingFrame>(&frame)) {
            // Admission comes before the answer, so a ping over the limit leads to a close and
            // gets no pong.
            if (!pings_.admit(now_)) {
                return violated(ProtocolFailure{WebSocketProtocolError::FrameFlood}, state);
            }
            return SendPong{std::move(ping->payload)};
        }
        if (std::holds_alternative<PongFrame>(frame)) {
            if (!pongs_.admit(now_)) {
                return violated(ProtocolFailure{WebSocketProtocolError::FrameFlood}, state);
            }
            // RFC 6455 §5.5.3: any pong, solicited or not, shows the peer is alive.
            keepalive.on_pong();
            // A pong gives the caller nothing to do, so decoding goes on within the same call.
            continue;
        }
        auto& close = std::get<CloseFrame>(frame);
        finished_ = true;
        // The answer is queued before PeerClosed is returned, so the caller can take the close
        // frame as soon as it sees the action.
        state.on_peer_close(close.code);
        return PeerClosed{close.code, std::move(close.reason)};
    }
    return std::nullopt;
}

// The template body lives in this source file, so each mode used elsewhere needs an explicit
// instantiation here; a new mode without one fails at link time.
template std::optional<InboundAction> InboundReader::next(WebSocketCodec&,
                                                          PerMessageDeflateDisabled&,
                                                          AcceptedWebSocketState&, Keepalive&,
                                                          InboundHold*);
template std::optional<InboundAction> InboundReader::next(WebSocketCodec&,
                                                          PerMessageDeflateEnabled&,
                                                          AcceptedWebSocketState&, Keepalive&,
                                                          InboundHold*);

}  // namespace velmor::websocket
