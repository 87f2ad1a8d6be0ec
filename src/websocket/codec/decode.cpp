#include "websocket/codec/decode.hpp"

#include <algorithm>
#include <limits>

namespace velmor::websocket {

namespace {

constexpr std::size_t kMaskKeySize = 4;

}  // namespace

// ---- WebSocketCodec ------------------------------------------------------------------

std::span<std::uint8_t> WebSocketCodec::direct_room() {
    if (!direct_ || input_.available() != 0) {
        return {};
    }
    return direct_->payload.spare().first(direct_->length - direct_->payload.size());
}

void WebSocketCodec::commit_direct(std::size_t n) {
    if (n == 0) {
        return;
    }
    if (n > direct_room().size()) {
        internal_invariant_failed("websocket direct read beyond its frame");
    }
    // Unmasked at once, while the bytes just read are still in the cache.
    const std::span<std::uint8_t> read = direct_->payload.spare().first(n);
    apply_mask(read, read, direct_->key, direct_->payload.size());
    direct_->payload.commit(n);
}

template <PerMessageDeflateMode Mode>
DecodeResult WebSocketCodec::decode_next_with_inflater(Mode& mode, InboundHold* hold) {
    if (mode.paused()) {
        // A message whose inflation paused goes first: nothing behind it is decoded before.
        if (hold == nullptr) {
            internal_invariant_failed("websocket inflation paused without a hold");
        }
        DecodeResult resumed = mode.resume_payload(limit_, *hold);
        if (!resumed || resumed->has_value() || mode.paused()) {
            return resumed;
        }
    }
    for (;;) {
        std::optional<DecodeResult> decoded =
            direct_ ? finish_direct_frame(mode, hold) : decode_buffered_frame(mode, hold);
        if (decoded) {
            return std::move(*decoded);
        }
        if (mode.paused()) {
            return DecodeResult{std::nullopt};  // until the hold has room again
        }
        // A fragment went into the open message; the next frame may already be here.
    }
}

template <PerMessageDeflateMode Mode>
std::optional<DecodeResult> WebSocketCodec::finish_direct_frame(Mode& mode, InboundHold* hold) {
    // Segments pushed meanwhile (a transport that cannot read into the room) hold the next
    // payload bytes, and maybe what follows the frame.
    const std::size_t missing = direct_->length - direct_->payload.size();
    const auto pushed =
        static_cast<std::size_t>(std::min<std::uint64_t>(missing, input_.available()));
    input_.take_masked_into(direct_->payload.spare().first(pushed), direct_->key,
                            direct_->payload.size());
    direct_->payload.commit(pushed);
    if (direct_->payload.size() < direct_->length) {
        return DecodeResult{std::nullopt};
    }
    DirectFrame frame = std::move(*direct_);
    direct_.reset();
    DecodeResult result = decode_frame_payload(mode, hold, frame.fin, frame.rsv1, frame.opcode,
                                               frame.payload.split());
    if (!result || result->has_value()) {
        return result;
    }
    return std::nullopt;
}

template <PerMessageDeflateMode Mode>
std::expected<std::optional<WebSocketCodec::FrameHeader>, ProtocolFailure>
WebSocketCodec::decode_frame_header(std::uint64_t available) {
    std::uint8_t head[SegmentCursor::kMaxPeek];
    const std::size_t peeked =
        static_cast<std::size_t>(std::min<std::uint64_t>(available, SegmentCursor::kMaxPeek));
    input_.peek_prefix(std::span(head, peeked));

    FrameHeader frame{};
    frame.fin = (head[0] & kFinBit) != 0;
    frame.rsv1 = (head[0] & kRsv1Bit) != 0;
    frame.opcode = head[0] & kOpcodeBits;
    const std::uint8_t length7 = head[1] & kLengthBits;

    // RFC 6455 §5.2: RSV bits only with an extension that defines them.
    if ((head[0] & kRsvBits & ~Mode::kAcceptedRsvBits) != 0) {
        return protocol_failure(WebSocketProtocolError::ExtensionsNotNegotiated);
    }
    // RFC 6455 §5.1: a client masks every frame.
    if ((head[1] & kMaskBit) == 0) {
        return protocol_failure(WebSocketProtocolError::UnmaskedClientFrame);
    }

    // RFC 6455 §5.2: the minimal number of bytes must be used for the length.
    frame.length = length7;
    frame.size = 2 + kMaskKeySize;
    if (length7 == 126) {
        if (available < 4) {
            wanted_ = 4;
            return std::nullopt;
        }
        frame.length = (static_cast<std::uint64_t>(head[2]) << 8) | head[3];
        if (frame.length < 126) {
            return protocol_failure(WebSocketProtocolError::NonCanonical16BitLength);
        }
        frame.size = 4 + kMaskKeySize;
    } else if (length7 == 127) {
        if (available < 10) {
            wanted_ = 10;
            return std::nullopt;
        }
        frame.length = 0;
        for (std::size_t i = 2; i < 10; ++i) {
            frame.length = (frame.length << 8) | head[i];
        }
        if ((frame.length >> 63) != 0) {
            return protocol_failure(WebSocketProtocolError::Reserved64BitHighBit);
        }
        if (frame.length <= 0xFFFF) {
            return protocol_failure(WebSocketProtocolError::NonCanonical64BitLength);
        }
        frame.size = 10 + kMaskKeySize;
    }
    if (auto refused = check_frame_length(frame.opcode, frame.length)) {
        return std::unexpected(std::move(*refused));
    }
    if (available >= frame.size) {
        std::copy_n(head + frame.size - kMaskKeySize, kMaskKeySize, frame.key.begin());
    }
    return frame;
}

std::optional<ProtocolFailure> WebSocketCodec::check_frame_length(std::uint8_t opcode,
                                                                  std::uint64_t length) const {
    // Refuse an oversized data frame (reserved data opcodes included) from its header,
    // before its payload is buffered. A continuation counts with the message so far.
    if (limit_ && !is_control_opcode(opcode)) {
        std::uint64_t checked = length;
        if (opcode == static_cast<std::uint8_t>(Opcode::Continuation) && open_) {
            checked = saturating_add(open_->accumulated, length);
        }
        if (checked > *limit_) {
            return protocol_failure(WebSocketProtocolError::MessageOverLimit).error();
        }
    }
    // RFC 6455 §5.5: refuse a long control frame without waiting for its payload.
    if (is_control_opcode(opcode) && length > kMaxControlPayload) {
        return protocol_failure(WebSocketProtocolError::InvalidControlFrame).error();
    }
    return std::nullopt;
}

std::optional<DecodeResult> WebSocketCodec::await_frame_payload(const FrameHeader& frame,
                                                                std::uint64_t available, bool text,
                                                                const InboundHold* hold) {
    // length < 2^63, so this cannot overflow.
    const std::uint64_t frame_size = frame.size + frame.length;
    if (!text) {
        // Without room for its buffer the frame gathers in the input as it is read, which
        // the hold bounds, rather than in a buffer made for bytes the peer has yet to send.
        if (available >= frame.size && frame.length >= kDirectPayloadMin &&
            frame.length <= kDirectPayloadMax &&
            (hold == nullptr || hold->has_room_for(static_cast<std::size_t>(frame.length)))) {
            // The frame is waited for in its own buffer; the loop's next turn moves in
            // what is buffered of it already.
            input_.skip(frame.size);
            const auto size = static_cast<std::size_t>(frame.length);
            direct_.emplace(
                DirectFrame{frame.fin, frame.rsv1, frame.opcode, frame.key, size, BytesMut(size)});
            wanted_ = 2;
            return std::nullopt;
        }
        wanted_ = frame_size;
        return DecodeResult{std::nullopt};
    }
    // RFC 6455 §8.1: invalid text fails the connection as soon as it is seen, not when
    // the sender completes the frame. Look again at the next byte.
    if (available > frame.size) {
        if (auto bad = check_partial_text(frame.size, frame.key)) {
            return std::unexpected(ProtocolFailure{WebSocketProtocolError::InvalidUtf8, *bad});
        }
    }
    wanted_ =
        std::min<std::uint64_t>(std::max<std::uint64_t>(available, frame.size) + 1, frame_size);
    return DecodeResult{std::nullopt};
}

template <PerMessageDeflateMode Mode>
std::optional<DecodeResult> WebSocketCodec::decode_buffered_frame(Mode& mode, InboundHold* hold) {
    const std::uint64_t available = input_.available();
    if (available < wanted_) {
        return DecodeResult{std::nullopt};
    }
    auto header = decode_frame_header<Mode>(available);
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    if (!*header) {
        return DecodeResult{std::nullopt};
    }
    const FrameHeader& frame = **header;
    const bool text = checks_text(frame.opcode, frame.rsv1);
    if (available < frame.size + frame.length) {
        return await_frame_payload(frame, available, text, hold);
    }
    wanted_ = 2;

    input_.skip(frame.size);
    Bytes payload = input_.take_masked_payload(static_cast<std::size_t>(frame.length), frame.key);
    const std::uint64_t already_checked = std::exchange(frame_checked_, 0);
    if (text) {
        if (already_checked == 0 && !open_) {
            text_check_.reset();  // a new text message
        }
        if (auto bad = text_check_.feed(payload.span().subspan(already_checked))) {
            return std::unexpected(ProtocolFailure{WebSocketProtocolError::InvalidUtf8, *bad});
        }
    }
    DecodeResult result =
        decode_frame_payload(mode, hold, frame.fin, frame.rsv1, frame.opcode, std::move(payload));
    if (!result || result->has_value()) {
        return result;
    }
    return std::nullopt;
}

template <PerMessageDeflateMode Mode>
DecodeResult WebSocketCodec::decode_frame_payload(Mode& mode, InboundHold* hold, bool fin,
                                                  bool rsv1, std::uint8_t opcode, Bytes payload) {
    if (is_control_opcode(opcode)) {
        // RFC 7692 §6.1: permessage-deflate never applies to control frames.
        if (rsv1) {
            return protocol_failure(WebSocketProtocolError::ControlWithRsv1);
        }
        return decode_control_frame(opcode, fin, std::move(payload));
    }
    switch (opcode) {
        case static_cast<std::uint8_t>(Opcode::Text):
        case static_cast<std::uint8_t>(Opcode::Binary): {
            // RFC 6455 §5.4: fragments of one message are not interleaved with another.
            if (open_) {
                return protocol_failure(WebSocketProtocolError::NewDataFrameInFragmentedMessage);
            }
            const WebSocketFrameKind kind = opcode == static_cast<std::uint8_t>(Opcode::Text)
                                                ? WebSocketFrameKind::Text
                                                : WebSocketFrameKind::Binary;
            if (fin) {
                if (kind == WebSocketFrameKind::Text && !rsv1) {
                    return finish_checked_text(std::move(payload));
                }
                return mode.decode_payload(kind, rsv1, std::move(payload), limit_, hold);
            }
            const std::uint64_t size = payload.size();
            empty_fragments_ += size == 0 ? 1 : 0;
            open_.emplace(OpenMessage{kind, rsv1, size, FragmentBuffer(std::move(payload))});
            return std::nullopt;
        }
        case static_cast<std::uint8_t>(Opcode::Continuation): {
            // RFC 7692 §6.1: RSV1 is set on the first frame of a message only.
            if (rsv1) {
                return protocol_failure(WebSocketProtocolError::ContinuationWithRsv1);
            }
            if (!open_) {
                return protocol_failure(WebSocketProtocolError::UnexpectedContinuation);
            }
            const std::uint64_t accumulated = saturating_add(open_->accumulated, payload.size());
            if (limit_) {
                const std::uint64_t size =
                    open_->compressed ? accumulated : open_->fragments.size() + payload.size();
                if (size > *limit_) {
                    return protocol_failure(WebSocketProtocolError::MessageOverLimit);
                }
            }
            const bool empty = payload.empty();
            open_->fragments.append(std::move(payload), limit_);
            open_->accumulated = accumulated;
            if (!fin) {
                empty_fragments_ += empty ? 1 : 0;
                return std::nullopt;
            }
            OpenMessage message = std::move(*open_);
            open_.reset();
            if (message.kind == WebSocketFrameKind::Text && !message.compressed) {
                return finish_checked_text(std::move(message.fragments).freeze());
            }
            return mode.decode_payload(message.kind, message.compressed,
                                       std::move(message.fragments).freeze(), limit_, hold);
        }
        default:
            return protocol_failure(WebSocketProtocolError::UnsupportedOpcode);
    }
}

bool WebSocketCodec::checks_text(std::uint8_t opcode, bool rsv1) const {
    if (rsv1) {
        return false;  // compressed: checked once inflated
    }
    if (opcode == static_cast<std::uint8_t>(Opcode::Text)) {
        return !open_;  // inside a fragmented message it is refused, not checked
    }
    return opcode == static_cast<std::uint8_t>(Opcode::Continuation) && open_ &&
           open_->kind == WebSocketFrameKind::Text && !open_->compressed;
}

std::optional<Utf8Error> WebSocketCodec::check_partial_text(std::size_t header,
                                                            const MaskKey& key) {
    if (frame_checked_ == 0 && !open_) {
        text_check_.reset();  // the first bytes of a new text message
    }
    // Unmask through a small scratch buffer: the payload is copied out only once the
    // frame is complete.
    std::uint8_t scratch[256];
    std::optional<Utf8Error> bad;
    std::uint64_t phase = frame_checked_;
    input_.visit_from(header + frame_checked_, [&](std::span<const std::uint8_t> piece) {
        while (!piece.empty() && !bad) {
            const std::size_t n = std::min(piece.size(), sizeof scratch);
            apply_mask(std::span(scratch, n), piece.first(n), key, static_cast<std::size_t>(phase));
            bad = text_check_.feed(std::span<const std::uint8_t>(scratch, n));
            phase += n;
            piece = piece.subspan(n);
        }
    });
    frame_checked_ = phase;
    return bad;
}

DecodeResult WebSocketCodec::finish_checked_text(Bytes payload) {
    // The size was checked against the limit from the frame headers.
    if (auto bad = text_check_.finish()) {
        return std::unexpected(ProtocolFailure{WebSocketProtocolError::InvalidUtf8, *bad});
    }
    return TextMessage{std::move(payload)};
}

template DecodeResult WebSocketCodec::decode_next_with_inflater(PerMessageDeflateDisabled&,
                                                                InboundHold*);
template DecodeResult WebSocketCodec::decode_next_with_inflater(PerMessageDeflateEnabled&,
                                                                InboundHold*);

}  // namespace velmor::websocket
