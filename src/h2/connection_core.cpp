#include "h2/connection_core.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "frame/frame_writer.hpp"

namespace velmor::h2 {

using frame::ErrorCode;

namespace {

// The connections of the process whose account holds more than its credit floor: those
// the bound is shared among (connection_credit_share).
std::atomic<std::size_t> g_credit_holders{0};

}  // namespace

ConnectionCore::~ConnectionCore() {
    if (holding_credit_) {
        g_credit_holders.fetch_sub(1, std::memory_order_relaxed);
    }
}

std::size_t ConnectionCore::credit_share() {
    const bool holding = held_.held() > kConnectionCreditFloor;
    if (holding != holding_credit_) {
        holding_credit_ = holding;
        if (holding) {
            g_credit_holders.fetch_add(1, std::memory_order_relaxed);
        } else {
            g_credit_holders.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    return connection_credit_share(g_credit_holders.load(std::memory_order_relaxed), holding);
}

ConnectionCore::ConnectionCore(ConnectionLimits limits)
    : limits_(limits),
      held_(std::make_shared<HeldAccount>()),
      bodies_(std::make_shared<HeldAccount>(held_.shared())),
      streams_(limits.max_concurrent_streams) {
    receive_.held = bodies_.shared().get();
    receive_.granted = HeldBytes(held_.shared(), kInitialConnectionWindow);
    buffered_ = HeldBytes(held_.shared(), 0);
}

void ConnectionCore::write_preface() {
    frame::ConnectionSettings settings;
    settings.header_table_size = static_cast<std::uint32_t>(hpack::kDefaultTableSize);
    settings.enable_push = false;
    settings.max_concurrent_streams = limits_.max_concurrent_streams;
    settings.initial_window_size = static_cast<std::uint32_t>(kStreamReceiveWindow);
    settings.max_frame_size = limits_.max_inbound_frame_size;
    if (limits_.header_block.max_header_list_size != 0) {
        settings.max_header_list_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            limits_.header_block.max_header_list_size, frame::kMaxWindowSize));
    }
    // RFC 8441 §3: extended CONNECT reaches the WebSocket seam.
    settings.enable_connect_protocol = true;
    frame::append_settings(writer_.output().buffer(), settings);
    // The connection window grows to the stream window it announces as far as the process
    // has room for it; otherwise it stays at the protocol's, and grows with the room.
    const std::size_t share = credit_share();
    std::optional<cmd::SendWindowUpdate> credit;
    {
        const HeldRoomClaim room(static_cast<std::size_t>(kReceiveWindow));
        credit = take_preface_credit(receive_, room.size(), share);
    }
    if (credit) {
        frame::append_window_update(writer_.output().buffer(), 0, credit->increment);
    }
    (void)credit_share();  // counted among the holders once it holds more than its floor
}

void ConnectionCore::begin_upgraded(const PeerSettingsUpdate& settings) {
    (void)writer_.apply_peer_settings(settings);
    streams_.note_client_stream(1);
}

ControlContext ConnectionCore::control_context() {
    return ControlContext{streams_,           flood_,
                          settings_received_, graceful_,
                          block_.has_value(), writer_.data_frames_written(),
                          &own_pings_};
}

void ConnectionCore::send_ping_probe() {
    frame::append_frame(writer_.output().buffer(),
                        frame::FrameHeader{static_cast<std::uint32_t>(OwnPings::kPayload.size()), 0,
                                           static_cast<std::uint8_t>(frame::FrameType::PING), 0},
                        OwnPings::kPayload);
    ++own_pings_.unanswered;
}

HeadersContext ConnectionCore::headers_context(ControlContext& control) {
    return HeadersContext{control,         decoder_,      block_, limits_.header_block,
                          answer_headers_, held_.shared()};
}

FrameResult ConnectionCore::fail_connection(H2Error error, std::optional<ErrorCode> code) {
    PeerFailure f =
        PeerFailure::connection(std::move(error), streams_.highest_client_stream_id(), code);
    (void)writer_.process(f.goaway());
    ended_ = true;
    FrameResult r;
    r.connection_error = std::move(*f.error);
    return r;
}

void ConnectionCore::note_reset(std::uint32_t id) {
    // Only a client still sending may have frames in flight; one that had ended its side
    // keeps the answers of a closed stream.
    if (const InboundStream* s = streams_.find(id); s != nullptr && s->receiving()) {
        streams_.note_reset_by_us(id);
    }
}

void ConnectionCore::reset_stream(std::uint32_t id, ErrorCode code) {
    note_reset(id);
    // The record goes at once and its consumer gets the reset after what it was already
    // handed; the writer forgets the stream after its RST_STREAM.
    if (std::optional<InboundStream> record = streams_.remove_stream(id)) {
        streams_.depart(id, std::move(*record), StreamInput::reset(code), true);
    }
    (void)writer_.process(cmd::ResetStream{code, id});
}

void ConnectionCore::write_answer(std::uint32_t id, std::uint16_t status,
                                  const ResponseHeaders& headers, bool request_complete) {
    writer_.write_answer(id, status, headers);
    if (!request_complete) {
        // RFC 9113 §8.1: the response is complete, the request body is not wanted; what the
        // client sent meanwhile is ignored.
        (void)writer_.process(cmd::ResetStream{ErrorCode::NO_ERROR, id});
        streams_.note_reset_by_us(id);
    }
}

std::optional<std::uint32_t> ConnectionCore::ingress_stream(std::optional<std::uint32_t> id) const {
    // Only a running task can have hand-overs to discard or later ones to refuse; recording
    // a stream that has none would keep its id until the connection ends.
    if (id && streams_.has_task(*id)) {
        return id;
    }
    return std::nullopt;
}

FrameResult ConnectionCore::apply(FrameOutcome outcome, Instant now) {
    FrameResult r;
    auto failed_with = [&](H2Error error) {
        FrameResult failed = fail_connection(std::move(error));
        failed.drop_ingress_stream = ingress_stream(outcome.drop_ingress_stream);
        return failed;
    };
    for (WriterCommand& c : outcome.commands) {
        WriteStep step = writer_.process(std::move(c));
        if (step.error) {
            return failed_with(std::move(*step.error));
        }
        if (step.stream_error) {
            if (std::optional<H2Error> flood = flood_.on_stream_refused(now)) {
                return failed_with(std::move(*flood));
            }
        }
    }
    if (outcome.failure) {
        PeerFailure& f = *outcome.failure;
        switch (f.kind) {
            case PeerFailure::Kind::Stream:
                // Past the limit the connection ends instead: its GOAWAY is the answer.
                if (std::optional<H2Error> flood = outcome.over_concurrency_limit
                                                       ? flood_.on_stream_over_limit(now)
                                                       : flood_.on_stream_refused(now)) {
                    return failed_with(std::move(*flood));
                }
                reset_stream(f.stream_id, f.code);
                outcome.drop_ingress_stream = f.stream_id;
                break;
            case PeerFailure::Kind::Connection: {
                (void)writer_.process(f.goaway());
                ended_ = true;
                r.connection_error = std::move(*f.error);
                break;
            }
        }
    }
    r.drop_ingress_stream = ingress_stream(outcome.drop_ingress_stream);
    return r;
}

void ConnectionCore::apply_writer_response_closes() {
    for (const ClosedStream& c : writer_.take_closed()) {
        if (c.reset) {
            note_reset(c.stream_id);
            if (std::optional<InboundStream> record = streams_.remove_stream(c.stream_id)) {
                streams_.depart(c.stream_id, std::move(*record), StreamInput::reset(*c.reset),
                                true);
            }
            continue;
        }
        if (std::optional<InboundStream> record = streams_.response_closed(c.stream_id)) {
            streams_.depart(c.stream_id, std::move(*record), std::nullopt, true);
            continue;
        }
        // Its task ended before the writer wrote the END_STREAM: the request side that is
        // still open gets the NO_ERROR reset stream_task_ended would have given it.
        if (const InboundStream* s = streams_.find(c.stream_id);
            s != nullptr && !s->task_live && s->receive_state == ReceiveState::HalfClosedLocal) {
            reset_stream(c.stream_id, ErrorCode::NO_ERROR);
        }
    }
}

FrameResult ConnectionCore::on_frame(const frame::Frame& f, Instant now) {
    if (ended_) {
        return {};
    }
    apply_writer_response_closes();
    ControlContext control = control_context();
    FrameOutcome routed;
    switch (route_frame(control, f, routed)) {
        case FrameRoute::Fail:
            return apply(std::move(routed), now);
        case FrameRoute::Ignore:
            if (std::optional<H2Error> flood = flood_.on_inert_frame(now)) {
                return fail_connection(std::move(*flood));
            }
            return {};
        case FrameRoute::Control:
            return apply(handle_control_frame(control, f, now), now);
        case FrameRoute::Data:
            return apply(handle_data_frame(control, receive_, f, now), now);
        case FrameRoute::Headers:
        case FrameRoute::Continuation:
            break;
    }
    HeadersContext ctx = headers_context(control);
    HeadersOutcome out = f.is(frame::FrameType::HEADERS) ? handle_headers_frame(ctx, f, now)
                                                         : handle_continuation_frame(ctx, f, now);
    FrameResult r = apply(std::move(out.frame), now);
    if (out.answer && !r.connection_error) {
        write_answer(out.answer->stream_id, out.answer->status, out.answer->headers,
                     out.answer->request_complete);
    }
    if (!out.new_stream || r.connection_error) {
        return r;
    }
    StreamOpening opening =
        classify_new_stream(out.new_stream->head, limits_.max_request_body_size);
    switch (opening.kind) {
        case StreamOpening::Kind::Answer: {
            ResponseHeaders headers = std::move(opening.headers);
            headers.insert(headers.end(), answer_headers_.begin(), answer_headers_.end());
            write_answer(out.new_stream->stream_id, opening.status, headers,
                         out.new_stream->end_stream);
            return r;
        }
        case StreamOpening::Kind::Http:
        case StreamOpening::Kind::WebSocket:
            r.start = StreamStart{std::move(*out.new_stream),
                                  opening.kind == StreamOpening::Kind::WebSocket};
            return r;
    }
    return r;
}

void ConnectionCore::start_stream(const StreamStart& start, bool has_body_consumer, Instant now) {
    const NewStream& n = start.stream;
    InboundStream record;
    record.receive_state = n.end_stream ? ReceiveState::HalfClosedRemote : ReceiveState::Open;
    record.is_websocket = start.websocket;
    record.has_consumer = has_body_consumer;
    record.content_length = n.head.meta.content_length;
    // A WebSocket stream's input is a session, not a body: its messages are limited one by
    // one (websocket_max_message_size), never their sum.
    if (limits_.max_request_body_size != 0 && !start.websocket) {
        record.body_limit = limits_.max_request_body_size;
    }
    record.opened_at = now;
    record.last_activity = now;
    if (has_body_consumer) {
        record.hold_for_consumer(std::make_shared<HeldAccount>(bodies_.shared()));
        if (start.websocket) {
            // Its consumer is the session, which takes what comes and holds it on an
            // account of its own: that account is the one the process may ask to end.
            record.account.shared()->set_withheld(input_shut_);
        }
    }
    InboundStream& opened = streams_.open(n.stream_id, std::move(record));
    if (n.end_stream && opened.has_consumer) {
        // A consumer on a stream whose body is already complete reads the end at once.
        opened.park(StreamInput::end());
    }
    writer_.open_stream(n.stream_id);
}

void ConnectionCore::answer_stream(std::uint32_t id, std::uint16_t status,
                                   const ResponseHeaders& headers, bool request_complete) {
    write_answer(id, status, headers, request_complete);
}

WriteStep ConnectionCore::execute(WriterCommand command) {
    if (ended_) {
        // Nothing follows the GOAWAY that ended the connection.
        return {};
    }
    WriteStep step = writer_.process(std::move(command));
    if (step.error && !ended_) {
        (void)fail_connection(*step.error);
        step.flush = true;
    }
    return step;
}

void ConnectionCore::stream_task_ended(std::uint32_t id) {
    apply_writer_response_closes();
    if (const InboundStream* s = streams_.find(id);
        s != nullptr && s->receive_state == ReceiveState::HalfClosedLocal) {
        reset_stream(id, ErrorCode::NO_ERROR);
        apply_writer_response_closes();
    } else if (const StreamWriteState* w = writer_.stream(id);
               w != nullptr && !w->trailers &&
               (w->chunks.empty() || !w->chunks.back().end_stream)) {
        // The writer still has the response, and no end of it is queued.
        reset_stream(id, ErrorCode::INTERNAL_ERROR);
        apply_writer_response_closes();
    }
    streams_.task_ended(id);
}

void ConnectionCore::egress() {
    if (ended_) {
        return;
    }
    if (writer_.wants_flush()) {
        writer_.flush_pending();
    }
    apply_writer_response_closes();
    for (const cmd::SendWindowUpdate& credit : collect_stream_credits(streams_)) {
        (void)writer_.process(credit);
    }
    return_connection_credit();
    tell_input_shut();
}

void ConnectionCore::tell_input_shut() {
    const bool shut = receive_.window < kMinUsefulWindow;
    if (shut == input_shut_) {
        return;
    }
    input_shut_ = shut;
    streams_.for_each([shut](std::uint32_t, InboundStream& s) {
        if (s.is_websocket && s.account) {
            s.account.shared()->set_withheld(shut);
        }
    });
}

void ConnectionCore::return_connection_credit() {
    credit_again_ = false;
    // Most passes of a connection with credit to spare end here, without a look at its
    // streams.
    const std::size_t share = credit_share();
    if (2 * receive_.window > connection_credit_ceiling(receive_) &&
        receive_.window >= kStarvingWindow / 2) {
        return;
    }
    CreditOutlook outlook;
    bool awaiting = false;  // a stream awaits its body without starving (yet)
    streams_.for_each([&](std::uint32_t, const InboundStream& s) {
        outlook.receiving = outlook.receiving || s.receiving();
        if (s.starving()) {
            outlook.starving = true;
        } else if (s.awaits_body()) {
            awaiting = true;
        }
    });
    // A couple of looks at most: each arm that fails saw its condition hold meanwhile.
    for (int look = 0; look < 3; ++look) {
        CreditDecision d;
        {
            const std::size_t total = held_input_total();
            // The room is claimed until the grant is charged: connections on other threads
            // granting at the same moment see it taken.
            const HeldRoomClaim room(static_cast<std::size_t>(kReceiveWindow));
            outlook.account_held = held_.held();
            outlook.process_room = room.size();
            outlook.limit_room = total < kHeldCreditLimit ? kHeldCreditLimit - total : 0;
            outlook.share = share;
            d = take_connection_credit(receive_, outlook);
        }
        if (d.update) {
            (void)writer_.process(*d.update);
        }
        // Woken when a consumer takes bytes (the ceiling rises, and the account falls),
        // when the process has room again, and when a stream starts starving, as far as
        // each would bring credit.
        const bool starving_gets_more =
            awaiting && !outlook.starving && 2 * receive_.window < kStarvingWindow;
        if ((!d.wants_more && !starving_gets_more && !d.limit_held_back) ||
            held_wake_.wake == nullptr) {
            return;
        }
        bool armed =
            !d.wants_more || bodies_.held() == 0 || bodies_.arm_below(bodies_.held(), held_wake_);
        if (armed && ((d.wants_more && d.room_limited) || d.limit_held_back)) {
            // Woken when the process falls below its bound, or (a starving stream's credit
            // held back) below the credit limit.
            armed = held_.arm_room(held_wake_, kConnectionCreditFloor,
                                   d.limit_held_back ? kHeldCreditLimit : kHeldInputBound);
        }
        if (armed && starving_gets_more) {
            streams_.for_each([&](std::uint32_t, InboundStream& s) {
                if (armed && s.awaits_body() && !s.starving()) {
                    // Its application takes what it was handed, then waits in receive().
                    armed = s.account.held() > 0 ? s.account.arm_below(1, held_wake_)
                                                 : s.account.arm_demand(held_wake_);
                }
            });
        }
        if (armed) {
            return;
        }
        outlook.starving = outlook.starving || streams_.has_starving_stream();
    }
    credit_again_ = true;
}

void ConnectionCore::hold_input_clocks(Instant now) {
    streams_.for_each([&](std::uint32_t, InboundStream& s) {
        if (s.receiving() && input_blocked(s)) {
            s.last_activity = now;
        }
    });
}

std::optional<RequestInputDeadline> ConnectionCore::request_input_deadline(
    std::chrono::steady_clock::duration header_timeout,
    std::chrono::steady_clock::duration body_idle) const {
    std::optional<RequestInputDeadline> best;
    if (block_ && header_timeout.count() > 0) {
        best = RequestInputDeadline{RequestInputDeadline::Kind::HeaderBlock, block_->stream_id,
                                    *h2::header_block_deadline(block_, header_timeout)};
    }
    if (body_idle.count() > 0) {
        streams_.for_each([&](std::uint32_t id, const InboundStream& s) {
            if (!s.receiving() || s.is_websocket || input_blocked(s)) {
                return;
            }
            const Instant at = s.last_activity + body_idle;
            if (!best || at < best->at) {
                best = RequestInputDeadline{RequestInputDeadline::Kind::BodyIdle, id, at};
            }
        });
    }
    return best;
}

FrameResult ConnectionCore::on_request_input_timeout(const RequestInputDeadline& deadline,
                                                     std::chrono::steady_clock::duration body_idle,
                                                     Instant now) {
    switch (deadline.kind) {
        case RequestInputDeadline::Kind::HeaderBlock: {
            if (!block_ || block_->stream_id != deadline.stream_id) {
                return {};
            }
            ControlContext control = control_context();
            HeadersContext ctx = headers_context(control);
            return apply(h2::expire_header_block(ctx), now);
        }
        case RequestInputDeadline::Kind::BodyIdle: {
            const InboundStream* s = streams_.find(deadline.stream_id);
            if (s == nullptr || s->last_activity + body_idle > now || input_blocked(*s) ||
                !s->receiving()) {
                return {};
            }
            // Not counted against the peer: a body stalls at most once per stream and timeout.
            reset_stream(deadline.stream_id, ErrorCode::CANCEL);
            FrameResult r;
            r.drop_ingress_stream = ingress_stream(deadline.stream_id);
            return r;
        }
    }
    return {};
}

void ConnectionCore::begin_shutdown() {
    if (graceful_ == GracefulShutdown::Deadline || ended_) {
        return;
    }
    graceful_ = GracefulShutdown::Deadline;
    (void)writer_.process(
        cmd::SendGoAway{true, streams_.highest_client_stream_id(), ErrorCode::NO_ERROR, Bytes{}});
}

bool ConnectionCore::drained() const {
    return graceful_ != GracefulShutdown::NotDraining && streams_.empty() && !block_ &&
           streams_.departures() == 0 && writer_.stream_count() == 0;
}

}  // namespace velmor::h2
