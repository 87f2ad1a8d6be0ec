#include "websocket/session/outbound.hpp"

#include <utility>

#include "common/kept_piece.hpp"
#include "common/smallvec_deque.hpp"  // internal_invariant_failed

namespace velmor::websocket {

void FrameOutput::push(PayloadBytes piece) {
    if (piece.empty()) {
        return;
    }
    size_ += piece.size();
    pieces_.push_back(std::move(piece));
}

std::size_t FrameOutput::gather(std::span<std::span<const std::uint8_t>> out) const {
    std::size_t filled = 0;
    pieces_.for_each([&](const PayloadBytes& piece) {
        if (filled == out.size()) {
            return;
        }
        out[filled] = piece.span().subspan(filled == 0 ? offset_ : 0);
        ++filled;
    });
    return filled;
}

void FrameOutput::consume(std::size_t n) {
    if (n > size_) {
        internal_invariant_failed("websocket output consumed beyond what it holds");
    }
    size_ -= n;
    while (n > 0) {
        const std::size_t rest = pieces_.front()->size() - offset_;
        if (n < rest) {
            offset_ += n;
            return;
        }
        n -= rest;
        pieces_.pop_front();
        offset_ = 0;
    }
}

VoidResult OutboundBatch::append_message(WebSocketFrameKind kind, PayloadBytes payload,
                                         Compressor* compressor) {
    sent_bytes_ = saturating_add(sent_bytes_, payload.size());
    const Opcode opcode = kind == WebSocketFrameKind::Text ? Opcode::Text : Opcode::Binary;
    if (compressor != nullptr) {
        auto compressed = compressor->compress_message(payload.span());
        if (!compressed) {
            return fail(std::move(compressed.error()));
        }
        if (compressed->has_value()) {
            append_gathered(opcode, PayloadBytes(std::move(**compressed)), true);
            return {};
        }
    }
    append_gathered(opcode, std::move(payload), false);
    return {};
}

PayloadBytes OutboundBatch::seal_buffer() {
    Bytes frames = buffer_.split();
    // A piece keeps its whole block alive until it is written: one that leaves a quarter or
    // more of a large block unused (the block grew by doubling, or a burst grew it before)
    // is copied to one of its own size, and the block is let go, so that a client that does
    // not read holds what its frames hold.
    if (frames.block_capacity() > kKeptPieceMin &&
        frames.block_capacity() - frames.size() >= frames.block_capacity() / 4) {
        frames = Bytes::copy_from(frames.span());
        buffer_ = BytesMut{};
    }
    PayloadBytes piece = charged_copy(PayloadBytes(std::move(frames)));
    copied_.clear();
    return piece;
}

PayloadBytes OutboundBatch::charged_copy(PayloadBytes piece) const {
    if (!backlog_ || piece.empty()) {
        return piece;
    }
    return charge_copy_to_backlog(std::move(piece), backlog_);
}

void OutboundBatch::append_gathered(Opcode opcode, PayloadBytes payload, bool compressed) {
    if (payload.size() < kGatherPayloadMin) {
        append_frame(opcode, payload.span(), compressed, buffer_);
        if (backlog_) {
            // Its charge stays until its copy's is made (seal_buffer): the application must
            // not see its backlog fall while the copies it was made into are not counted.
            copied_.push_back(std::move(payload));
        }
        return;
    }
    append_frame_header(opcode, payload.size(), compressed, buffer_);
    pieces_.push(seal_buffer());
    // A compressed payload is the batch's own copy; the application's is charged already.
    pieces_.push(compressed ? charged_copy(std::move(payload)) : std::move(payload));
}

FrameOutput OutboundBatch::take() {
    pieces_.push(seal_buffer());
    return std::exchange(pieces_, FrameOutput{});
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
