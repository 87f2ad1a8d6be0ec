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
// connection window.
FrameOutcome data_after_our_reset(ControlContext& ctx, ConnectionReceiveWindow& connection,
                                  std::uint32_t length, bool end_stream, Instant now) {
    if (!connection.charge(length)) {
        return connection_failure(ctx, H2Error::of(H2ErrorKind::ReceiveWindowUnderflow));
    }
    if (length == 0 && !end_stream) {
        if (std::optional<H2Error> flood = ctx.flood.on_empty_data(now)) {
            return connection_failure(ctx, std::move(*flood));
        }
    }
    return {};
}

// RFC 9113 §6.1: DATA on a stream that is not open is STREAM_CLOSED (on an idle one, a
// connection error); its bytes still used the connection window.
FrameOutcome data_on_closed_stream(ControlContext& ctx, ConnectionReceiveWindow& connection,
                                   std::uint32_t id, const InboundStream* s, std::uint32_t length) {
    StreamTable& table = ctx.streams;
    if (s == nullptr && table.receive_state(id) == ReceiveState::Idle) {
        return connection_failure(ctx, H2Error::of(H2ErrorKind::DataOnIdleStream));
    }
    if (!connection.charge(length)) {
        return connection_failure(ctx, H2Error::of(H2ErrorKind::ReceiveWindowUnderflow));
    }
    FrameOutcome out;
    if (s != nullptr) {
        std::optional<InboundStream> record = table.remove_stream(id);
        // What was parked (the End item included) still reaches the consumer.
        table.depart(id, std::move(*record), std::nullopt, true);
    }
    out.failure = PeerFailure::stream(id, ErrorCode::STREAM_CLOSED);
    return out;
}

// The body bytes of an open stream, parked for its consumer with the charge they had in the
// connection's window (`granted`); returns how many were parked so. Nothing when they pass
// the body limit or the declared content-length (RFC 9113 §8.1.1: malformed), after which
// the stream is gone: its consumer gets what arrived before, then a Reset item.
std::optional<std::size_t> take_body_bytes(StreamTable& table, std::uint32_t id, InboundStream& s,
                                           const Bytes& data, bool end_stream, HeldBytes& granted) {
    s.received = saturating_add(s.received, data.size());
    const bool over_limit = s.body_limit && s.received > *s.body_limit;
    const bool over_declared = s.content_length && s.received > *s.content_length;
    if (over_limit || over_declared) {
        if (!end_stream) {
            table.note_reset_by_us(id);  // the rest of the body is ignored
        }
        std::optional<InboundStream> record = table.remove_stream(id);
        table.depart(id, std::move(*record), StreamInput::reset(ErrorCode::PROTOCOL_ERROR), true);
        return std::nullopt;
    }
    if (s.forward && s.has_consumer) {
        // Its charge moves from the connection's window to the stream; parking copies a
        // payload that would keep a larger read buffer alive (InboundStream::push_parked).
        const std::size_t before = granted.size();
        s.park_charged_to(StreamInput::of_data(data), granted);
        return before - granted.size();
    }
    return 0;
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
    s->recv_window -= length;
    if (connection.window < length || s->recv_window < 0) {
        return connection_failure(ctx, H2Error::of(H2ErrorKind::ReceiveWindowUnderflow));
    }
    s->recv_unacked += length;
    s->last_activity = now;
    FrameOutcome out;
    const Bytes& data = payload->data;
    if (!data.empty()) {
        const std::optional<std::size_t> kept =
            take_body_bytes(table, id, *s, data, payload->end_stream, connection.granted);
        (void)connection.charge(length, kept.value_or(0));
        if (!kept) {
            out.failure = PeerFailure::stream(id, ErrorCode::PROTOCOL_ERROR);
            return out;
        }
    } else if (!connection.charge(length)) {
        return connection_failure(ctx, H2Error::of(H2ErrorKind::ReceiveWindowUnderflow));
    } else if (!payload->end_stream) {
        // Neither data nor the end of the body: work without purpose.
        if (std::optional<H2Error> flood = ctx.flood.on_empty_data(now)) {
            return connection_failure(ctx, std::move(*flood));
        }
    }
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

// The allowance's ceiling W is kReceiveWindow less what is held beyond the allowance. The
// bound's is the window plus what the account may still take under its floor plus the
// process's room: granting up to it brings the process to its bound and no further.
std::int64_t connection_credit_ceiling(const ConnectionReceiveWindow& c) {
    const auto beyond = static_cast<std::int64_t>(held_beyond_allowance(c));
    return beyond < kReceiveWindow ? kReceiveWindow - beyond : 0;
}

CreditDecision take_connection_credit(ConnectionReceiveWindow& c, const CreditOutlook& o) {
    CreditDecision d;
    if (!o.receiving) {
        return d;
    }
    const auto free = static_cast<std::int64_t>(
        o.account_held < kConnectionCreditFloor ? kConnectionCreditFloor - o.account_held : 0);
    // The allowance's ceiling, and the share's: the window that brings the account to the
    // share (never below the floor's).
    const auto held = static_cast<std::int64_t>(o.account_held);
    const auto share = static_cast<std::int64_t>(std::min<std::size_t>(o.share, 1ULL << 40));
    const std::int64_t ceiling =
        std::min(connection_credit_ceiling(c), std::max(c.window + share - held, c.window + free));
    // The room, and the bytes between the connection's floor and its account's, which do
    // not count towards the total either: granting both brings the process to its bound
    // exactly. (Without room, no grant of a byte or so.)
    const std::size_t at_floor = std::max<std::size_t>(o.account_held, kConnectionCreditFloor);
    const std::int64_t room =
        o.process_room == 0 ? 0
                            : static_cast<std::int64_t>(
                                  std::min<std::size_t>(o.process_room, kReceiveWindow) +
                                  (at_floor < kHeldInputFloor ? kHeldInputFloor - at_floor : 0));
    std::int64_t target = c.window;
    if (2 * c.window <= ceiling) {
        // Held back by the bound, as far as the room goes, however little: the process is
        // then at its bound, and the room's return wakes the connection.
        const std::int64_t bounded = c.window + free + room;
        d.room_limited = bounded < ceiling;
        target = std::min(ceiling, bounded);
    }
    if (o.starving && 2 * c.window < kStarvingWindow) {
        const auto limit_room =
            static_cast<std::int64_t>(std::min<std::size_t>(o.limit_room, kStarvingWindow));
        target = std::max(target, std::min(kStarvingWindow, c.window + free + limit_room));
        d.limit_held_back = 2 * target < kStarvingWindow;
    }
    if (target > c.window) {
        const auto credit = static_cast<std::uint32_t>(target - c.window);
        c.grant(credit);
        d.update = cmd::SendWindowUpdate{0, credit};
    }
    d.wants_more = 2 * c.window <= ceiling;
    return d;
}

std::size_t connection_credit_share(std::size_t holders, bool holding) {
    const std::size_t among = holders + (holding ? 0 : 1);
    return std::max(kHeldInputBound / std::max<std::size_t>(among, 1), kConnectionCreditFloor);
}

std::optional<cmd::SendWindowUpdate> take_preface_credit(ConnectionReceiveWindow& c,
                                                         std::size_t process_room,
                                                         std::size_t share) {
    const std::int64_t wanted =
        std::min<std::int64_t>(kReceiveWindow, static_cast<std::int64_t>(share)) - c.window;
    const std::int64_t credit = std::min<std::int64_t>(
        wanted, static_cast<std::int64_t>(std::min<std::size_t>(process_room, kReceiveWindow)));
    if (credit <= 0) {
        return std::nullopt;
    }
    c.grant(static_cast<std::uint32_t>(credit));
    return cmd::SendWindowUpdate{0, static_cast<std::uint32_t>(credit)};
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
