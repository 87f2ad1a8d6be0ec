#include "h2/receive_flow.hpp"

#include <algorithm>
#include <limits>

#include "frame/frame_payload.hpp"

namespace velmor::h2 {

namespace {

using frame::ErrorCode;

FrameOutcome connection_failure(const ControlContext& ctx, H2Error error) {
    return FrameOutcome::of(
        PeerFailure::connection(std::move(error), ctx.streams.highest_client_stream_id()));
}

// Debits the connection window; false on underflow (RFC 9113 §6.9.1: the peer sent more
// than it was allowed).
bool charge_connection(ConnectionReceiveWindow& c, std::uint32_t length) {
    c.window -= length;
    if (c.window < 0) {
        return false;
    }
    c.unacked += length;
    return true;
}

void credit_connection(ConnectionReceiveWindow& c, FrameOutcome& out) {
    if (std::optional<cmd::SendWindowUpdate> credit = take_connection_credit(c)) {
        out.commands.emplace_back(*credit);
    }
}

// What the connection holds for consumers beyond kConnectionHeldAllowance.
std::size_t held_beyond_allowance(const ConnectionReceiveWindow& c) {
    const std::size_t held = c.held != nullptr ? c.held->held() : 0;
    return held > kConnectionHeldAllowance ? held - kConnectionHeldAllowance : 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// DATA in flight after our RST_STREAM (RFC 9113 §5.1) is ignored; its bytes still used the
// connection window, so they are credited.
FrameOutcome data_after_our_reset(ControlContext& ctx, ConnectionReceiveWindow& connection,
                                  std::uint32_t length, bool end_stream, Instant now) {
    if (!charge_connection(connection, length)) {
        return connection_failure(ctx, H2Error::of(H2ErrorKind::ReceiveWindowUnderflow));
    }
    if (length == 0 && !end_stream) {
        if (std::optional<H2Error> flood = ctx.flood.on_empty_data(now)) {
            return connection_failure(ctx, std::move(*flood));
        }
    }
    FrameOutcome out;
    credit_connection(connection, out);
    return out;
}

// RFC 9113 §6.1: DATA on a stream that is not open is STREAM_CLOSED (on an idle one, a
// connection error); its bytes still used the connection window, so they are credited like
// any others.
FrameOutcome data_on_closed_stream(ControlContext& ctx, ConnectionReceiveWindow& connection,
                                   std::uint32_t id, const InboundStream* s, std::uint32_t length) {
    StreamTable& table = ctx.streams;
    if (s == nullptr && table.receive_state(id) == ReceiveState::Idle) {
        return connection_failure(ctx, H2Error::of(H2ErrorKind::DataOnIdleStream));
    }
    if (!charge_connection(connection, length)) {
        return connection_failure(ctx, H2Error::of(H2ErrorKind::ReceiveWindowUnderflow));
    }
    FrameOutcome out;
    credit_connection(connection, out);
    if (s != nullptr) {
        std::optional<InboundStream> record = table.remove_stream(id);
        // What was parked (the End item included) still reaches the consumer.
        table.depart(id, std::move(*record), std::nullopt, true);
    }
    out.failure = PeerFailure::stream(id, ErrorCode::STREAM_CLOSED);
    return out;
}

// The body bytes of an open stream, parked for its consumer; false when they pass the body
// limit or the declared content-length (RFC 9113 §8.1.1: malformed), after which the
// stream is gone: its consumer gets what arrived before, then a Reset item.
bool take_body_bytes(StreamTable& table, std::uint32_t id, InboundStream& s, const Bytes& data,
                     bool end_stream) {
    s.received = saturating_add(s.received, data.size());
    const bool over_limit = s.body_limit && s.received > *s.body_limit;
    const bool over_declared = s.content_length && s.received > *s.content_length;
    if (over_limit || over_declared) {
        if (!end_stream) {
            table.note_reset_by_us(id);  // the rest of the body is ignored
        }
        std::optional<InboundStream> record = table.remove_stream(id);
        table.depart(id, std::move(*record), StreamInput::reset(ErrorCode::PROTOCOL_ERROR), true);
        return false;
    }
    if (s.forward && s.has_consumer) {
        s.park(StreamInput::of_data(data));
    }
    return true;
}

// END_STREAM on DATA: the body is complete, unless it fell short of its content-length
// (the consumer's channel then closes without End).
void finish_body(StreamTable& table, std::uint32_t id, FrameOutcome& out) {
    FinishInput finished = table.finish_request_input(id);
    switch (finished.kind) {
        case FinishInput::Kind::ContentLengthMismatch:
            table.remove_stream(id);
            out.failure = PeerFailure::stream(id, ErrorCode::PROTOCOL_ERROR);
            break;
        case FinishInput::Kind::Finished:
            table.deliver_end(id, std::move(finished));
            break;
        case FinishInput::Kind::UnknownStream:
            break;
    }
}

}  // namespace

FrameOutcome handle_data_frame(ControlContext& ctx, ConnectionReceiveWindow& connection,
                               const frame::Frame& f, Instant now) {
    frame::PayloadResult<frame::DataPayload> payload = frame::decode_data_payload(f);
    if (!payload) {
        return connection_failure(ctx, payload.error());
    }
    const std::uint32_t id = f.stream_id();
    // Flow control counts the whole payload, padding included (RFC 9113 §6.9.1).
    const auto length = static_cast<std::uint32_t>(f.payload.size());
    StreamTable& table = ctx.streams;
    InboundStream* s = table.find(id);
    if (s == nullptr && table.reset_by_us(id)) {
        return data_after_our_reset(ctx, connection, length, payload->end_stream, now);
    }
    if (s == nullptr || s->receive_state == ReceiveState::HalfClosedRemote ||
        s->receive_state == ReceiveState::Closed) {
        return data_on_closed_stream(ctx, connection, id, s, length);
    }
    if (!charge_connection(connection, length)) {
        return connection_failure(ctx, H2Error::of(H2ErrorKind::ReceiveWindowUnderflow));
    }
    s->recv_window -= length;
    if (s->recv_window < 0) {
        return connection_failure(ctx, H2Error::of(H2ErrorKind::ReceiveWindowUnderflow));
    }
    s->recv_unacked += length;
    s->last_activity = now;
    FrameOutcome out;
    const Bytes& data = payload->data;
    if (!data.empty()) {
        if (!take_body_bytes(table, id, *s, data, payload->end_stream)) {
            // The connection window is still credited.
            credit_connection(connection, out);
            out.failure = PeerFailure::stream(id, ErrorCode::PROTOCOL_ERROR);
            return out;
        }
    } else if (!payload->end_stream) {
        // Neither data nor the end of the body: work without purpose.
        if (std::optional<H2Error> flood = ctx.flood.on_empty_data(now)) {
            return connection_failure(ctx, std::move(*flood));
        }
    }
    credit_connection(connection, out);
    if (s->pending.empty() && s->recv_unacked > kStreamCreditThreshold) {
        s->recv_window += s->recv_unacked;
        out.commands.emplace_back(cmd::SendWindowUpdate{id, s->recv_unacked});
        s->recv_unacked = 0;
    }
    if (payload->end_stream) {
        finish_body(table, id, out);
    }
    return out;
}

// The window's ceiling is W = kReceiveWindow less what is held beyond the allowance (E),
// and the peer's window is W less what was received and not credited (u): credit is due
// once the window is down to half the ceiling, W - u <= (W - E) / 2, that is
// 2u >= W + E, and it raises the window to the ceiling: u - E. With nothing held beyond
// the allowance that is kConnectionCreditThreshold.
std::optional<cmd::SendWindowUpdate> take_connection_credit(ConnectionReceiveWindow& c) {
    const std::uint64_t unacked = c.unacked;
    const std::uint64_t beyond = held_beyond_allowance(c);
    if (unacked <= beyond || 2 * unacked < static_cast<std::uint64_t>(kReceiveWindow) + beyond) {
        return std::nullopt;
    }
    // Never more than was received, so the window stays within kReceiveWindow (RFC 9113
    // §6.9.1: never past 2^31-1).
    const auto credit = static_cast<std::uint32_t>(unacked - beyond);
    c.window += credit;
    c.unacked -= credit;
    return cmd::SendWindowUpdate{0, credit};
}

std::optional<std::size_t> connection_credit_level(const ConnectionReceiveWindow& c) {
    const std::uint64_t unacked = c.unacked;
    const auto window = static_cast<std::uint64_t>(kReceiveWindow);
    if (c.held == nullptr || 2 * unacked < window) {
        return std::nullopt;  // not due even with nothing held: more input makes it due
    }
    // Due once held - A <= 2u - W and held - A < u.
    const std::size_t level =
        kConnectionHeldAllowance + std::min<std::uint64_t>(2 * unacked - window + 1, unacked);
    if (c.held->held() < level) {
        return std::nullopt;  // due now
    }
    return level;
}

std::vector<cmd::SendWindowUpdate> collect_stream_credits(StreamTable& streams) {
    std::vector<cmd::SendWindowUpdate> out;
    streams.for_each([&](std::uint32_t id, InboundStream& s) {
        if (s.pending.empty() && s.recv_unacked > kStreamCreditThreshold) {
            s.recv_window += s.recv_unacked;
            out.push_back(cmd::SendWindowUpdate{id, s.recv_unacked});
            s.recv_unacked = 0;
        }
    });
    return out;
}

}  // namespace velmor::h2
