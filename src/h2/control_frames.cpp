/*
 * Sorts each client frame by route and turns those that act on the connection into an outcome for
 * the caller to carry out. route_frame applies the header-block and first-SETTINGS rules and must
 * run first, because handle_control_frame repeats neither. The handlers decode the payload, charge
 * the shared flood guard, consult the stream table and return commands or a failure. Stream
 * records, flood counters and the drain state change at once, through the references in
 * ControlContext.
 */
#include "h2/control_frames.hpp"

#include "frame/frame_payload.hpp"
#include "frame/settings.hpp"

namespace velmor::h2 {

namespace {

using frame::ErrorCode;
using frame::FrameType;

FrameOutcome connection_failure(const ControlContext& ctx, H2Error error,
                                std::optional<ErrorCode> code = std::nullopt) {
    return FrameOutcome::of(
        PeerFailure::connection(std::move(error), ctx.streams.highest_client_stream_id(), code));
}

FrameOutcome fail_kind(const ControlContext& ctx, H2ErrorKind kind) {
    return connection_failure(ctx, H2Error::of(kind));
}

FrameOutcome handle_settings(ControlContext& ctx, const frame::Frame& f, Instant now) {
    Result<PeerSettingsUpdate> update = frame::parse_settings(f);
    if (!update) {
        const H2Error& e = *update.error().get_if<H2Error>();
        switch (e.kind) {
            // These kinds go out unchanged; the other parse errors are rewrapped below as
            // invalid_peer_settings, keeping only their text.
            case H2ErrorKind::SettingsNotOnStream0:
            case H2ErrorKind::SettingsAckWithPayload:
            case H2ErrorKind::SettingsLengthNotMultipleOf6:
                return connection_failure(ctx, e);
            case H2ErrorKind::InitialWindowSizeTooLarge:
                // RFC 9113 §6.5.2: a window size above 2^31 - 1 is a FLOW_CONTROL_ERROR.
                return connection_failure(ctx, H2Error::invalid_peer_settings(e.to_string()),
                                          ErrorCode::FLOW_CONTROL_ERROR);
            default:
                return connection_failure(ctx, H2Error::invalid_peer_settings(e.to_string()));
        }
    }
    // Parsing comes first, so an ACK carrying a payload has already failed above. An ACK must not
    // be acknowledged itself, or both ends would answer each other forever.
    if (f.has(frame::flags::kAck)) {
        // From the first one on, the client has seen the server's limits.
        if (std::optional<H2Error> flood = ctx.flood.on_settings_ack(now)) {
            return connection_failure(ctx, *flood);
        }
        return {};
    }
    if (std::optional<H2Error> flood = ctx.flood.on_settings(now)) {
        return connection_failure(ctx, *flood);
    }
    FrameOutcome out;
    // RFC 9113 §6.5.3: the acknowledgement goes out before the values take effect.
    out.commands.emplace_back(cmd::SendSettingsAck{});
    out.commands.emplace_back(cmd::UpdatePeerSettings{*update});
    return out;
}

FrameOutcome handle_ping(ControlContext& ctx, const frame::Frame& f, Instant now) {
    frame::PayloadResult<frame::PingPayload> ping = frame::decode_ping_payload(f);
    if (!ping) {
        return connection_failure(ctx, ping.error());
    }
    // `ack` must be tested before answered_by, which lowers the count on a match: a client PING
    // with the same bytes would otherwise use up a probe. With one probe unanswered, the first
    // matching ACK returns here and a second falls through to the limit.
    if (ping->ack && ctx.own_pings != nullptr && ctx.own_pings->answered_by(ping->opaque_data)) {
        return {};  // the answer to the server's own PING
    }
    // Unsolicited ACKs cost as much to read as PINGs: both count.
    if (std::optional<H2Error> flood = ctx.flood.on_ping(now)) {
        return connection_failure(ctx, *flood);
    }
    FrameOutcome out;
    if (!ping->ack) {
        out.commands.emplace_back(cmd::SendPingAck{ping->opaque_data});
    }
    return out;
}

FrameOutcome handle_goaway(ControlContext& ctx, const frame::Frame& f, Instant now) {
    if (frame::PayloadResult<frame::GoawayPayload> g = frame::decode_goaway_payload(f); !g) {
        return connection_failure(ctx, g.error());
    }
    if (std::optional<H2Error> flood = ctx.flood.on_inert_frame(now)) {
        return connection_failure(ctx, *flood);
    }
    // Only NotDraining moves on: a GOAWAY during the server's own shutdown must not replace
    // Deadline, and a repeated one changes nothing. Open streams are left alone, while
    // handle_headers_frame refuses new ones in either draining state.
    if (ctx.graceful == GracefulShutdown::NotDraining) {
        ctx.graceful = GracefulShutdown::Draining;
    }
    return {};
}

FrameOutcome handle_window_update(ControlContext& ctx, const frame::Frame& f, Instant now) {
    frame::PayloadResult<std::uint32_t> inc = frame::decode_window_update_payload(f);
    if (!inc) {
        return connection_failure(ctx, inc.error());
    }
    const std::uint32_t id = f.stream_id();
    // Charged before the checks below, so updates that end up ignored count too.
    if (std::optional<H2Error> flood = ctx.flood.on_window_update(now, ctx.data_frames_sent)) {
        return connection_failure(ctx, *flood);
    }
    // Does not apply while the stream still has a record. Standing before the zero check, this
    // also ignores a zero increment for a stream the server reset.
    if (id != 0 && ctx.streams.find(id) == nullptr && ctx.streams.reset_by_us(id)) {
        // RFC 9113 §5.1: frames in flight after our RST_STREAM are ignored.
        return {};
    }
    if (*inc == 0) {
        // RFC 9113 §6.9: a stream error on a stream, a connection error on the connection;
        // checked before the idle rule.
        if (id == 0) {
            return fail_kind(ctx, H2ErrorKind::WindowUpdateZeroIncrement);
        }
        return FrameOutcome::of(PeerFailure::stream(id, ErrorCode::PROTOCOL_ERROR));
    }
    // Only an idle stream is refused. A closed one passes and still yields the command, so whoever
    // executes it can meet an id that has no record.
    if (id != 0 && ctx.streams.receive_state(id) == ReceiveState::Idle) {
        return fail_kind(ctx, H2ErrorKind::WindowUpdateOnIdleStream);
    }
    FrameOutcome out;
    out.commands.emplace_back(cmd::GrantSendWindow{id, *inc});
    return out;
}

FrameOutcome handle_rst_stream(ControlContext& ctx, const frame::Frame& f, Instant now) {
    frame::PayloadResult<ErrorCode> code = frame::decode_rst_stream_payload(f);
    if (!code) {
        return connection_failure(ctx, code.error());
    }
    const std::uint32_t id = f.stream_id();
    // A stream refused while draining is not noted as seen, so its id can still look idle; the
    // reset_by_us test lets the client's crossing RST_STREAM through instead of ending the
    // connection.
    if (ctx.streams.receive_state(id) == ReceiveState::Idle && !ctx.streams.reset_by_us(id)) {
        return fail_kind(ctx, H2ErrorKind::RstStreamOnIdleStream);
    }
    FrameOutcome out;
    if (std::optional<InboundStream> record = ctx.streams.cancel_stream(id)) {
        // Copied out first because the record is moved into depart, and the flood check afterwards
        // still needs the opening time.
        const Instant opened_at = record->opened_at;
        // The consumer gets what arrived before the reset, then the reset with its code.
        ctx.streams.depart(id, std::move(*record), StreamInput::reset(*code), true);
        // A flood does not return early: the failure is added and the outcome still carries the
        // cleanup below, which is carried out before it.
        if (std::optional<H2Error> flood = ctx.flood.on_stream_cancelled(now, opened_at)) {
            out.failure = PeerFailure::connection(*flood, ctx.streams.highest_client_stream_id());
        }
    } else if (std::optional<H2Error> flood = ctx.flood.on_inert_frame(now)) {
        // The stream is already gone: the reset changes nothing.
        out.failure = PeerFailure::connection(*flood, ctx.streams.highest_client_stream_id());
    }
    // Queued batches are discarded before ForgetStream executes, so none of them reaches the
    // writer for a stream it has dropped.
    out.drop_ingress_stream = id;
    // No RST_STREAM goes back (RFC 9113 §5.4.2); the writer forgets the stream silently.
    out.commands.emplace_back(cmd::ForgetStream{id});
    return out;
}

FrameOutcome handle_priority(ControlContext& ctx, const frame::Frame& f, Instant now) {
    frame::PayloadResult<std::uint32_t> dep = frame::decode_priority_payload(f);
    if (!dep) {
        return connection_failure(ctx, dep.error());
    }
    // The server schedules without priorities: the frame only costs its reading.
    if (std::optional<H2Error> flood = ctx.flood.on_priority(now)) {
        return connection_failure(ctx, *flood);
    }
    // Tested before the self-dependency rule, so a stream already reset is not failed a second
    // time. Idle streams are not refused, since PRIORITY may arrive in any stream state.
    if (ctx.streams.reset_by_us(f.stream_id())) {
        return {};
    }
    // RFC 9113 §5.3.1: a stream cannot depend on itself.
    if (*dep == f.stream_id()) {
        return FrameOutcome::of(PeerFailure::stream(f.stream_id(), ErrorCode::PROTOCOL_ERROR));
    }
    return {};
}

}  // namespace

// `out` is written only when the result is Fail. The open-block test comes before the unknown-type
// test, so an unknown frame inside a header block fails rather than being ignored.
FrameRoute route_frame(ControlContext& ctx, const frame::Frame& f, FrameOutcome& out) {
    if (ctx.header_block_open && !f.is(FrameType::CONTINUATION)) {
        out = fail_kind(ctx, H2ErrorKind::FrameInsideHeaderBlock);
        return FrameRoute::Fail;
    }
    if (!ctx.settings_received) {
        if (!f.is(FrameType::SETTINGS)) {
            out = fail_kind(ctx, H2ErrorKind::FirstFrameNotSettings);
            return FrameRoute::Fail;
        }
        if (f.has(frame::flags::kAck)) {
            out = fail_kind(ctx, H2ErrorKind::FirstSettingsIsAck);
            return FrameRoute::Fail;
        }
        ctx.settings_received = true;
    }
    // CONTINUATION is the highest type known here, so this bound keeps the cast below within the
    // listed types: 9 passes, 16 is ignored.
    if (f.header.type > static_cast<std::uint8_t>(FrameType::CONTINUATION)) {
        return FrameRoute::Ignore;
    }
    switch (static_cast<FrameType>(f.header.type)) {
        case FrameType::DATA:
            return FrameRoute::Data;
        case FrameType::HEADERS:
            return FrameRoute::Headers;
        case FrameType::CONTINUATION:
            return FrameRoute::Continuation;
        case FrameType::PRIORITY:
        case FrameType::RST_STREAM:
        case FrameType::SETTINGS:
        case FrameType::PUSH_PROMISE:
        case FrameType::PING:
        case FrameType::GOAWAY:
        case FrameType::WINDOW_UPDATE:
            return FrameRoute::Control;
    }
    return FrameRoute::Ignore;
}

FrameOutcome handle_control_frame(ControlContext& ctx, const frame::Frame& f, Instant now) {
    switch (static_cast<FrameType>(f.header.type)) {
        case FrameType::SETTINGS:
            return handle_settings(ctx, f, now);
        case FrameType::PING:
            return handle_ping(ctx, f, now);
        case FrameType::GOAWAY:
            return handle_goaway(ctx, f, now);
        case FrameType::WINDOW_UPDATE:
            return handle_window_update(ctx, f, now);
        case FrameType::RST_STREAM:
            return handle_rst_stream(ctx, f, now);
        case FrameType::PRIORITY:
            return handle_priority(ctx, f, now);
        case FrameType::PUSH_PROMISE:
            // RFC 9113 §8.4: a client cannot push.
            return fail_kind(ctx, H2ErrorKind::UnexpectedPushPromise);
        // route_frame sends these elsewhere; if one did arrive, it would get an empty outcome.
        case FrameType::DATA:
        case FrameType::HEADERS:
        case FrameType::CONTINUATION:
            break;
    }
    return {};
}

}  // namespace velmor::h2
