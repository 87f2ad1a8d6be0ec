#include "h2/header_block.hpp"

#include <utility>

#include "websocket/session/handshake.hpp"

namespace velmor::h2 {

namespace {

using frame::ErrorCode;

HeadersOutcome connection_failure(const HeadersContext& ctx, H2Error error) {
    HeadersOutcome out;
    out.frame.failure =
        PeerFailure::connection(std::move(error), ctx.control.streams.highest_client_stream_id());
    return out;
}

HeadersOutcome stream_failure(std::uint32_t id, ErrorCode code) {
    HeadersOutcome out;
    out.frame.failure = PeerFailure::stream(id, code);
    return out;
}

// Decodes a block only to keep the table in step; a broken block still ends the
// connection (the table is then unusable).
std::optional<H2Error> decode_for_table(HeadersContext& ctx, Bytes block) {
    std::expected<RequestHead, HeadDecodeFailure> r =
        decode_request_head(ctx.decoder, std::move(block), ctx.limits.max_header_list_size);
    if (!r && r.error().kind == HeadDecodeFailure::Kind::Connection) {
        return r.error().error;
    }
    return std::nullopt;
}

// The block is only decoded, at once when it is complete, or once its CONTINUATION frames
// have arrived: the HPACK state stays in step, nothing else happens.
HeadersOutcome decode_only(HeadersContext& ctx, const frame::HeadersPayload& p, std::uint32_t id,
                           Instant now) {
    HeadersOutcome out;
    if (!p.end_headers) {
        OpenHeaderBlock block;
        block.stream_id = id;
        block.fragment.append_copy(p.fragment.span(), kHeaderBlockHardCap);
        block.held = HeldBytes(ctx.held, p.fragment.size());
        block.use = BlockUse::DecodeOnly;
        block.first_frame_at = now;
        ctx.block = std::move(block);
    } else if (std::optional<H2Error> e = decode_for_table(ctx, p.fragment)) {
        return connection_failure(ctx, std::move(*e));
    }
    return out;
}

// A stream reset before it had a record: when the client has not ended its side, what it
// sends before it sees the reset is ignored.
HeadersOutcome reset_new_stream(HeadersContext& ctx, std::uint32_t id, bool end_stream,
                                ErrorCode code) {
    if (!end_stream) {
        ctx.control.streams.note_reset_by_us(id);
    }
    return stream_failure(id, code);
}

// `refusal` is answered now; the block is still decoded (decode_only).
HeadersOutcome refuse_and_decode(HeadersContext& ctx, const frame::HeadersPayload& p,
                                 std::uint32_t id, ErrorCode code, Instant now) {
    HeadersOutcome out = decode_only(ctx, p, id, now);
    if (!out.frame.failure) {
        if (ctx.control.streams.find(id) == nullptr) {
            out.frame.failure = reset_new_stream(ctx, id, p.end_stream, code).frame.failure;
        } else {
            out.frame.failure = PeerFailure::stream(id, code);
        }
    }
    return out;
}

HeadersOutcome start_request_stream(HeadersContext& ctx, Bytes block, std::uint32_t id,
                                    bool end_stream) {
    std::expected<RequestHead, HeadDecodeFailure> r =
        decode_request_head(ctx.decoder, std::move(block), ctx.limits.max_header_list_size);
    if (!r) {
        HeadDecodeFailure& f = r.error();
        switch (f.kind) {
            case HeadDecodeFailure::Kind::Connection:
                return connection_failure(ctx, std::move(*f.error));
            case HeadDecodeFailure::Kind::Respond: {
                HeadersOutcome out;
                out.answer = StreamAnswer{id, f.status, ctx.answer_headers, end_stream};
                return out;
            }
            case HeadDecodeFailure::Kind::Reset:
                return reset_new_stream(ctx, id, end_stream, f.code);
        }
    }
    // RFC 9113 §8.1.1: END_STREAM on the head means an empty body, which a non-zero
    // content-length contradicts.
    if (end_stream && r->meta.content_length.value_or(0) != 0) {
        return stream_failure(id, ErrorCode::PROTOCOL_ERROR);
    }
    HeadersOutcome out;
    out.new_stream = NewStream{id, end_stream, std::move(*r)};
    return out;
}

HeadersOutcome handle_trailers(HeadersContext& ctx, const frame::HeadersPayload& p,
                               std::uint32_t id, Instant now) {
    // RFC 9113 §8.1: trailers carry END_STREAM; this server does not let them span
    // CONTINUATION frames.
    if (!p.end_headers || !p.end_stream) {
        return refuse_and_decode(ctx, p, id, ErrorCode::PROTOCOL_ERROR, now);
    }
    if (std::expected<void, HeadDecodeFailure> t = decode_trailer_block(ctx.decoder, p.fragment);
        !t) {
        if (t.error().kind == HeadDecodeFailure::Kind::Connection) {
            return connection_failure(ctx, std::move(*t.error().error));
        }
        return stream_failure(id, t.error().code);
    }
    StreamTable& table = ctx.control.streams;
    FinishInput finished = table.finish_request_input(id);
    switch (finished.kind) {
        case FinishInput::Kind::ContentLengthMismatch: {
            // The consumer's channel closes without End: the body was not what was declared.
            table.remove_stream(id);
            return stream_failure(id, ErrorCode::PROTOCOL_ERROR);
        }
        case FinishInput::Kind::UnknownStream:
            return {};
        case FinishInput::Kind::Finished:
            table.deliver_end(id, std::move(finished));
            return {};
    }
    return {};
}

}  // namespace

StreamOpening classify_new_stream(const RequestHead& head, std::uint64_t max_request_body_size) {
    StreamOpening opening;
    const bool websocket = head.target.extended_connect && head.target.protocol == "websocket";
    if (max_request_body_size != 0 && head.meta.content_length &&
        *head.meta.content_length > max_request_body_size) {
        return {StreamOpening::Kind::Answer, 413, {}};
    }
    if (websocket) {
        // RFC 8441 §4: the extended CONNECT takes the place of RFC 6455's GET, and its
        // stream that of the key.
        const websocket::UpgradeFacts facts{
            .method_allowed = true,
            .version_13 = head.meta.websocket_version_13,
            .key_required = false,
            .subprotocols = head.meta.subprotocol_count,
            .subprotocol_bytes = head.meta.subprotocol_bytes,
        };
        if (const auto refusal = websocket::check_upgrade_request(facts)) {
            return {StreamOpening::Kind::Answer, websocket::refusal_status(*refusal),
                    websocket::refusal_headers(*refusal)};
        }
        return {StreamOpening::Kind::WebSocket, 0, {}};
    }
    if (head.method.is(MethodKind::Connect)) {
        // A plain CONNECT (a tunnel) or an extended CONNECT to a protocol the server does
        // not speak.
        return {StreamOpening::Kind::Answer, 501, {}};
    }
    return opening;
}

HeadersOutcome handle_headers_frame(HeadersContext& ctx, const frame::Frame& f, Instant now) {
    const std::uint32_t id = f.stream_id();
    StreamTable& table = ctx.control.streams;
    // RFC 9113 §5.1.1: clients open odd streams.
    if (id % 2 == 0) {
        return connection_failure(ctx, H2Error::of(H2ErrorKind::InvalidRequestStreamId));
    }
    const InboundStream* record = table.find(id);
    const ReceiveState state = table.receive_state(id);
    Result<HeaderBlockFragment> parsed = parse_header_block_fragment(f);
    if (record == nullptr && parsed && parsed->end_stream && table.reset_by_us(id)) {
        // RFC 9113 §5.1: the trailers of a request we reset (a refused stream's included)
        // were in flight; they are ignored, their block still decoded for the HPACK state.
        // A block without END_STREAM cannot be them: it gets the answers below.
        return decode_only(ctx, *parsed, id, now);
    }
    if (record == nullptr && id < table.highest_client_stream_id()) {
        return connection_failure(ctx, H2Error::of(H2ErrorKind::StreamIdNotIncreasing));
    }
    if (!parsed) {
        return connection_failure(ctx, std::move(*parsed.error().get_if<H2Error>()));
    }
    const frame::HeadersPayload& p = *parsed;
    switch (state) {
        case ReceiveState::Closed:
            // RFC 9113 §5.1: a frame other than PRIORITY on a closed stream.
            return connection_failure(ctx, H2Error::of(H2ErrorKind::HeadersOnClosedStream));
        case ReceiveState::HalfClosedRemote:
            return refuse_and_decode(ctx, p, id, ErrorCode::STREAM_CLOSED, now);
        case ReceiveState::Open:
        case ReceiveState::HalfClosedLocal:
            if (p.stream_dependency == id) {
                return refuse_and_decode(ctx, p, id, ErrorCode::PROTOCOL_ERROR, now);
            }
            return handle_trailers(ctx, p, id, now);
        case ReceiveState::Idle:
            break;
    }
    // A new stream.
    if (ctx.control.graceful != GracefulShutdown::NotDraining) {
        // RFC 9113 §6.8: streams above the last-stream-id are not processed; the id is not
        // counted as seen.
        return refuse_and_decode(ctx, p, id, ErrorCode::REFUSED_STREAM, now);
    }
    table.note_client_stream(id);
    if (p.stream_dependency == id) {
        return refuse_and_decode(ctx, p, id, ErrorCode::PROTOCOL_ERROR, now);
    }
    if (!table.admits_new_stream(false)) {
        // RFC 9113 §5.1.2. The refusal counts against the flood limit when the connection
        // carries it out, as a reset once the client has acknowledged the limit.
        HeadersOutcome out = refuse_and_decode(ctx, p, id, ErrorCode::REFUSED_STREAM, now);
        out.frame.over_concurrency_limit = true;
        return out;
    }
    if (!p.end_headers) {
        const std::uint64_t limit = ctx.limits.max_header_block_size;
        if (limit != 0 && p.fragment.size() > limit) {
            return refuse_and_decode(ctx, p, id, ErrorCode::PROTOCOL_ERROR, now);
        }
        OpenHeaderBlock block;
        block.stream_id = id;
        block.fragment.append_copy(p.fragment.span(), kHeaderBlockHardCap);
        block.held = HeldBytes(ctx.held, p.fragment.size());
        block.end_stream = p.end_stream;
        block.first_frame_at = now;
        ctx.block = std::move(block);
        return {};
    }
    // A single HEADERS frame is bounded by the frame size the server announced.
    return start_request_stream(ctx, p.fragment, id, p.end_stream);
}

HeadersOutcome handle_continuation_frame(HeadersContext& ctx, const frame::Frame& f,
                                         Instant /*now*/) {
    if (!ctx.block) {
        return connection_failure(ctx, H2Error::of(H2ErrorKind::UnexpectedContinuation));
    }
    OpenHeaderBlock& block = *ctx.block;
    if (f.stream_id() != block.stream_id) {
        return connection_failure(ctx, H2Error::of(H2ErrorKind::ContinuationStreamMismatch));
    }
    if (++block.frames > kMaxHeaderBlockFrames) {
        ctx.block.reset();
        return connection_failure(ctx, H2Error::of(H2ErrorKind::HeaderBlockTooManyFrames));
    }
    if (block.fragment.size() + f.payload.size() > kHeaderBlockHardCap) {
        ctx.block.reset();
        return connection_failure(ctx, H2Error::of(H2ErrorKind::HeaderBlockTooLarge));
    }
    block.fragment.append_copy(f.payload.span(), kHeaderBlockHardCap);
    block.held.grow(f.payload.size());
    HeadersOutcome out;
    const std::uint64_t limit = ctx.limits.max_header_block_size;
    if (block.use == BlockUse::OpenStream && limit != 0 && block.fragment.size() > limit) {
        // The stream is reset now; the rest of the block is still read and decoded.
        block.use = BlockUse::DecodeOnly;
        out = reset_new_stream(ctx, block.stream_id, block.end_stream, ErrorCode::PROTOCOL_ERROR);
    }
    if (!f.has(frame::flags::kEndHeaders)) {
        return out;
    }
    OpenHeaderBlock done = std::move(*ctx.block);
    ctx.block.reset();
    Bytes whole = std::move(done.fragment).freeze();
    switch (done.use) {
        case BlockUse::OpenStream:
            return start_request_stream(ctx, std::move(whole), done.stream_id, done.end_stream);
        case BlockUse::DecodeOnly:
            if (std::optional<H2Error> e = decode_for_table(ctx, std::move(whole))) {
                return connection_failure(ctx, std::move(*e));
            }
            return out;
    }
    return out;
}

std::optional<Instant> header_block_deadline(const std::optional<OpenHeaderBlock>& block,
                                             std::chrono::steady_clock::duration timeout) {
    if (!block) {
        return std::nullopt;
    }
    return block->first_frame_at + timeout;
}

FrameOutcome expire_header_block(HeadersContext& ctx) {
    ctx.block.reset();
    return FrameOutcome::of(
        PeerFailure::connection(H2Error::of(H2ErrorKind::HeaderBlockTimedOut),
                                ctx.control.streams.highest_client_stream_id()));
}

}  // namespace velmor::h2
