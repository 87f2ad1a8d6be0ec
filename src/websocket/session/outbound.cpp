#include "websocket/session/outbound.hpp"

#include "common/smallvec_deque.hpp"  // internal_invariant_failed

namespace velmor::websocket {

VoidResult OutboundBatch::append_message(WebSocketFrameKind kind,
                                         std::span<const std::uint8_t> payload,
                                         Compressor* compressor) {
    sent_bytes_ = saturating_add(sent_bytes_, payload.size());
    const Opcode opcode = kind == WebSocketFrameKind::Text ? Opcode::Text : Opcode::Binary;
    if (compressor != nullptr) {
        auto compressed = compressor->compress_message(payload);
        if (!compressed) {
            return fail(std::move(compressed.error()));
        }
        if (compressed->has_value()) {
            append_frame(opcode, (*compressed)->span(), true, buffer_);
            return {};
        }
    }
    append_frame(opcode, payload, false, buffer_);
    return {};
}

void OutboundBatch::append_ping(std::span<const std::uint8_t> payload) {
    append_frame(Opcode::Ping, payload, false, buffer_);
}

void OutboundBatch::append_pong(std::span<const std::uint8_t> payload) {
    append_frame(Opcode::Pong, payload, false, buffer_);
}

bool OutboundBatch::append_pending_close(AcceptedWebSocketState& state) {
    auto frame = state.take_pending_close_frame(close_scratch_);
    if (!frame) {
        return false;
    }
    buffer_.append(frame->span());
    return true;
}

VoidResult queue_application_close(AcceptedWebSocketState& state, std::uint16_t code,
                                   std::span<const std::uint8_t> reason) {
    auto queued = state.queue_close_if_open(code, reason);
    if (queued) {
        return {};
    }
    if (!state.queue_close_if_open(close_code_for_error(queued.error()), {})) {
        internal_invariant_failed("websocket 1011 close refused");
    }
    return queued;
}

}  // namespace velmor::websocket
