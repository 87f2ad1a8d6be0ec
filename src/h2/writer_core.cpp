/*
 * Turns writer commands into HTTP/2 frame bytes while tracking send windows, queued body chunks
 * and the end of each stream. `process` dispatches a command: heads and control frames go to the
 * output at once, while queued DATA and trailers wait in the ready queue until `flush_pending`
 * gives streams their turns. Window grants and larger initial windows put stalled streams back in
 * that queue. A stream must be opened first, since response commands for an id without state are
 * dropped. Beside the bytes, the state records which streams closed, regained room or became
 * parked.
 */
#include "h2/writer_core.hpp"

#include <algorithm>
#include <utility>

#include "frame/frame_writer.hpp"

namespace velmor::h2 {

namespace {

using frame::ErrorCode;

// Signed 64-bit, like the windows it is compared with, so a window plus an increment can be
// checked before it is stored, and negative windows stay representable.
constexpr std::int64_t kMaxWindow = frame::kMaxWindowSize;

}  // namespace

// ---- WriterOutput --------------------------------------------------------------------

void WriterOutput::seal() {
    // Closes the bytes gathered so far into a segment of their own; an empty buffer adds no
    // segment. Pointer and size are read before the move because `sealed` hands its content to the
    // segment.
    if (!buffer_.empty()) {
        Bytes sealed = buffer_.split();
        const std::uint8_t* data = sealed.data();
        const std::size_t size = sealed.size();
        segments_.push_back(Segment{PayloadBytes(std::move(sealed)), data, size});
    }
}

void WriterOutput::reference(const PayloadBytes& payload, std::size_t offset, std::size_t size) {
    // Sealing first keeps wire order: the frame header already in the buffer must precede the
    // payload it describes. The segment holds the payload along with the pointer into it, so the
    // bytes are sent without being copied into the buffer.
    seal();
    segments_.push_back(Segment{payload, payload.data() + offset, size});
}

std::size_t WriterOutput::size() const {
    std::size_t n = buffer_.size();
    for (const Segment& s : segments_) {
        n += s.size;
    }
    return n;
}

std::vector<WriterOutput::Segment> WriterOutput::take() {
    // Without this, bytes still in the buffer would be left out of the segments handed over.
    seal();
    return std::exchange(segments_, {});
}

// ---- WriterState ----------------------------------------------------------------------

WriterState::WriterState() = default;

StreamWriteState* WriterState::find(std::uint32_t id) {
    auto it = states_.find(id);
    return it == states_.end() ? nullptr : &it->second;
}

const StreamWriteState* WriterState::stream(std::uint32_t id) const {
    auto it = states_.find(id);
    return it == states_.end() ? nullptr : &it->second;
}

std::size_t WriterState::queued_bytes(std::uint32_t id) const {
    const StreamWriteState* s = stream(id);
    return s == nullptr ? 0 : s->queued_bytes;
}

WriteStep WriterState::apply_peer_settings(const PeerSettingsUpdate& update) {
    cmd::UpdatePeerSettings c{update};
    return handle(c);
}

void WriterState::open_stream(std::uint32_t id) {
    StreamWriteState s;
    // A new stream starts with the peer's current initial window. Marking the windows as changed
    // lets the next `take_parked_changes` report a stream opened under an initial window of 0.
    s.send_window = peer_initial_window_;
    windows_changed_ = true;
    states_.insert_or_assign(id, std::move(s));
}

void WriterState::schedule_back(std::uint32_t id, StreamWriteState& s) {
    // The flag keeps a live stream's id in the ready queue at most once, so several commands in a
    // row do not earn it several turns in one pass.
    if (!s.scheduled) {
        s.scheduled = true;
        ready_.push_back(id);
    }
}

void WriterState::schedule_front(std::uint32_t id, StreamWriteState& s) {
    if (!s.scheduled) {
        s.scheduled = true;
        ready_.push_front(id);
    }
}

void WriterState::end_stream(std::uint32_t id, bool closed, std::optional<ErrorCode> reset) {
    // Callers must not touch their `StreamWriteState` afterwards: the erase destroys it along with
    // any queued chunks and trailers. An unknown id is accepted, and `closed` still records it.
    auto it = states_.find(id);
    if (it != states_.end()) {
        // A sender waiting for room must learn that the stream is gone.
        if (it->second.queued_bytes >= kStreamSendBufferLimit) {
            writable_.push_back(id);
        }
        if (it->second.parked) {
            // A parked stream that ends is reported as no longer parked, since the scan in
            // `take_parked_changes` will not find it again.
            unparked_.emplace_back(id, false);
        }
        // An id still in the ready queue is skipped as stale.
        states_.erase(it);
    }
    if (closed) {
        closed_.push_back(ClosedStream{id, reset});
    }
}

std::vector<std::pair<std::uint32_t, bool>> WriterState::take_parked_changes() {
    // Returns transitions only, as (id, parked) pairs. Streams that ended while parked come first,
    // and they are returned even when no window changed; the flag merely spares the scan over all
    // states.
    std::vector<std::pair<std::uint32_t, bool>> changes = std::exchange(unparked_, {});
    if (!std::exchange(windows_changed_, false)) {
        return changes;
    }
    for (auto& [id, s] : states_) {
        // Without a window of its own (whatever waits for it, even nothing yet): its client
        // paused this stream, or opened it paused.
        const bool parked = s.send_window <= 0;
        if (parked != s.parked) {
            s.parked = parked;
            changes.emplace_back(id, parked);
        }
    }
    return changes;
}

void WriterState::write_reset(std::uint32_t id, ErrorCode code) {
    // The frame is written even when the stream has no write state, for example when it was never
    // opened here. Chunks still queued for the stream are dropped by `end_stream`.
    frame::append_rst_stream(out_.buffer(), id, code);
    end_stream(id, true, code);
}

bool WriterState::write_head(std::uint32_t id, std::optional<std::uint16_t> status,
                             const ResponseHeaders& headers, bool end_stream) {
    // Header compression is stateful across the connection, so blocks must reach the peer in the
    // order they were encoded; that is why the block is appended right after encoding. A failed
    // encoding appends nothing, and the caller decides how to end the stream.
    Result<Bytes> block = encoder_.encode_header_block(status, headers);
    if (!block) {
        return false;
    }
    frame::append_header_block(out_.buffer(), block->span(), id, end_stream,
                               static_cast<std::uint32_t>(peer_max_frame_size_));
    return true;
}

void WriterState::write_data(std::uint32_t id, const PayloadBytes& payload, std::size_t offset,
                             std::size_t size, bool end_stream, StreamWriteState* s) {
    // The length in the header must match the bytes added next. Large payloads are referenced and
    // small ones copied, which avoids a separate segment for each small chunk.
    frame::append_frame_header(
        out_.buffer(),
        frame::FrameHeader{size, id, static_cast<std::uint8_t>(frame::FrameType::DATA),
                           end_stream ? frame::flags::kEndStream : std::uint8_t{0}});
    if (size >= kCopyThreshold) {
        out_.reference(payload, offset, size);
    } else if (size > 0) {
        out_.buffer().append(payload.span().subspan(offset, size));
    }
    // DATA counts against both the connection's and the stream's window. Callers check these
    // limits beforehand, as nothing here stops them from going negative.
    connection_window_ -= static_cast<std::int64_t>(size);
    ++data_frames_written_;
    if (s != nullptr) {
        s->send_window -= static_cast<std::int64_t>(size);
        windows_changed_ = true;
    }
}

void WriterState::write_answer(std::uint32_t id, std::uint16_t status,
                               const ResponseHeaders& headers) {
    // Answers with a head alone, END_STREAM set. On success no write state is removed and no close
    // is recorded; if the head cannot be encoded, the reset does both.
    if (!write_head(id, status, headers, true)) {
        write_reset(id, ErrorCode::INTERNAL_ERROR);
    }
}

void WriterState::queue_chunk(std::uint32_t id, StreamWriteState& s, PendingChunk chunk) {
    // Counts payload bytes only, so an empty chunk adds nothing to the backlog. The stream is
    // scheduled even if its window is shut: its turn then writes nothing, and a later window grant
    // schedules it again.
    s.queued_bytes += chunk.payload.size();
    s.chunks.push_back(std::move(chunk));
    schedule_back(id, s);
    blocked_on_connection_ = false;
}

void WriterState::handle(cmd::SendHeaders& c) {
    StreamWriteState* s = find(c.stream_id);
    if (s == nullptr) {
        return;
    }
    if (s->phase != WritePhase::AwaitingHeaders) {
        // A second head: the response is broken; nothing more of it is written.
        force_reset(c.stream_id);
        return;
    }
    if (!write_head(c.stream_id, c.status, c.headers, c.end_stream)) {
        force_reset(c.stream_id);
        return;
    }
    if (c.end_stream) {
        end_stream(c.stream_id, true);
    } else {
        s->phase = WritePhase::Open;
    }
}

void WriterState::handle(cmd::SendFinalResponse& c) {
    StreamWriteState* s = find(c.stream_id);
    if (s == nullptr) {
        return;
    }
    const std::size_t length = c.body.size();
    if (length == 0 || s->phase != WritePhase::AwaitingHeaders) {
        // An empty body needs only a head with END_STREAM. A response in the wrong phase takes the
        // same path, where the head's own phase check resets the stream.
        cmd::SendHeaders head{true, c.status, c.stream_id, std::move(c.headers)};
        handle(head);
        return;
    }
    const std::int64_t frame_cap =
        static_cast<std::int64_t>(std::min(peer_max_frame_size_, kMaxDataFrame));
    const auto l = static_cast<std::int64_t>(length);
    if (!write_head(c.stream_id, c.status, c.headers, false)) {
        force_reset(c.stream_id);
        return;
    }
    // The whole body must fit in one frame and both windows. With a 500-byte body and a stream
    // window of 300, this test fails: the head goes out without END_STREAM, the body is queued,
    // and later turns send 300 bytes and then, once more window is granted, 200.
    if (l <= std::min({connection_window_, s->send_window, frame_cap})) {
        // The common small response: HEADERS and one DATA with END_STREAM, back to back.
        write_data(c.stream_id, c.body, 0, length, true, s);
        end_stream(c.stream_id, true);
        return;
    }
    s->phase = WritePhase::Open;
    queue_chunk(c.stream_id, *s, PendingChunk{std::move(c.body), 0, true});
}

void WriterState::handle(cmd::SendTrailers& c) {
    StreamWriteState* s = find(c.stream_id);
    if (s == nullptr) {
        return;
    }
    // Trailers are accepted once, and only after a head that left the stream open.
    if (s->phase != WritePhase::Open || s->trailers) {
        force_reset(c.stream_id);
        return;
    }
    s->trailers = std::move(c.trailers);
    // Trailers use no flow-control window, so the stream goes to the front unless it already has a
    // place. They are still written only after its own chunks are gone.
    schedule_front(c.stream_id, *s);
    blocked_on_connection_ = false;
}

void WriterState::handle(cmd::SendData& c) {
    StreamWriteState* s = find(c.stream_id);
    if (s == nullptr) {
        return;
    }
    if (s->phase != WritePhase::Open) {
        force_reset(c.stream_id);
        return;
    }
    queue_chunk(c.stream_id, *s, PendingChunk{std::move(c.payload), 0, c.end_stream});
}

WriteStep WriterState::handle(cmd::UpdatePeerSettings& c) {
    const PeerSettingsUpdate& u = c.update;
    if (u.initial_window_size) {
        const std::int64_t delta =
            static_cast<std::int64_t>(*u.initial_window_size) - peer_initial_window_;
        // All streams are checked before any is changed, so an overflow leaves every window and
        // the stored initial size as they were.
        for (const auto& [id, s] : states_) {
            if (s.send_window + delta > kMaxWindow) {
                return WriteStep{false, H2Error::of(H2ErrorKind::SettingsWindowOverflow)};
            }
        }
        peer_initial_window_ = *u.initial_window_size;
        for (auto& [id, s] : states_) {
            // A window may become negative. If the initial size falls from 65535 to 1000 when a
            // stream has 5535 left, delta is -64535 and its window becomes -59000; the stream then
            // waits until grants bring it above 0.
            s.send_window += delta;
            windows_changed_ = true;
            // Streams that waited for their own window go on when it grows.
            if (delta > 0 && s.send_window > 0 && s.has_pending_output()) {
                schedule_back(id, s);
            }
        }
    }
    // Zero stands for a setting the peer did not send.
    if (u.max_frame_size != 0) {
        peer_max_frame_size_ = u.max_frame_size;
    }
    if (u.header_table_size) {
        // The encoder keeps at most its own maximum, whatever the peer allows.
        encoder_.update_max_size(*u.header_table_size);
    }
    return {};
}

WriteStep WriterState::handle(cmd::GrantSendWindow& c) {
    if (c.stream_id == 0) {
        if (connection_window_ + c.increment > kMaxWindow) {
            return WriteStep{true, H2Error::of(H2ErrorKind::SendWindowOverflow)};
        }
        connection_window_ += c.increment;
        // New connection credit lets a pass run again; the stream that was held up is already at
        // the front of the ready queue.
        blocked_on_connection_ = false;
        return {};
    }
    StreamWriteState* s = find(c.stream_id);
    // A grant can arrive after the stream's state is gone, and is then ignored.
    if (s == nullptr) {
        return {};
    }
    if (s->send_window + c.increment > kMaxWindow) {
        // RFC 9113 §6.9.1: a stream error on a stream.
        write_reset(c.stream_id, ErrorCode::FLOW_CONTROL_ERROR);
        return WriteStep{.stream_error = true};
    }
    s->send_window += c.increment;
    windows_changed_ = true;
    if (s->send_window > 0 && s->has_pending_output()) {
        schedule_back(c.stream_id, *s);
    }
    return {};
}

WriteStep WriterState::process(WriterCommand command) {
    // The first value of a returned step asks for the output to be flushed: always for
    // FlushPending, and as the command says for GOAWAY.
    struct Visitor {
        WriterState& w;
        WriteStep operator()(cmd::SendHeaders& c) {
            w.handle(c);
            return {};
        }
        WriteStep operator()(cmd::SendFinalResponse& c) {
            w.handle(c);
            return {};
        }
        WriteStep operator()(cmd::SendTrailers& c) {
            w.handle(c);
            return {};
        }
        WriteStep operator()(cmd::SendData& c) {
            w.handle(c);
            return {};
        }
        WriteStep operator()(cmd::FlushPending&) {
            w.flush_pending();
            return WriteStep{true, std::nullopt};
        }
        WriteStep operator()(cmd::ResetStream& c) {
            w.write_reset(c.stream_id, c.code);
            return {};
        }
        WriteStep operator()(cmd::SendSettingsAck&) {
            frame::append_settings_ack(w.out_.buffer());
            return {};
        }
        WriteStep operator()(cmd::UpdatePeerSettings& c) { return w.handle(c); }
        WriteStep operator()(cmd::ForgetStream& c) {
            w.end_stream(c.stream_id, false);
            return {};
        }
        WriteStep operator()(cmd::GrantSendWindow& c) { return w.handle(c); }
        WriteStep operator()(cmd::SendWindowUpdate& c) {
            frame::append_window_update(w.out_.buffer(), c.stream_id, c.increment);
            return {};
        }
        WriteStep operator()(cmd::SendPingAck& c) {
            frame::append_ping_ack(w.out_.buffer(), c.data);
            return {};
        }
        WriteStep operator()(cmd::SendGoAway& c) {
            frame::append_goaway(w.out_.buffer(), c.last_stream_id, c.code, c.debug.span());
            return WriteStep{c.flush, std::nullopt};
        }
    };
    return std::visit(Visitor{*this}, command);
}

// Writes the stream's chunks until they run out, a window shuts or the turn's budget is spent.
// True means only that the connection window stopped it. False covers the other outcomes,
// including the stream having ended, so the caller must look the state up again.
bool WriterState::write_chunks(std::uint32_t id, StreamWriteState& s, std::size_t& budget) {
    const std::size_t frame_cap = std::min(peer_max_frame_size_, kMaxDataFrame);
    while (!s.chunks.empty()) {
        PendingChunk& c = s.chunks.front();
        const std::size_t rest = c.payload.size() - c.offset;
        if (rest == 0) {
            // An empty chunk needs no window: it may carry the end of the stream.
            const bool end = c.end_stream;
            write_data(id, c.payload, 0, 0, end, &s);
            s.chunks.pop_front();
            if (end) {
                end_stream(id, true);
                return false;
            }
            continue;
        }
        if (connection_window_ <= 0) {
            return true;
        }
        if (s.send_window <= 0) {
            return false;
        }
        // With a frame cap of 16384 and ample windows and budget, a 20000-byte chunk becomes
        // frames of 16384 and 3616 bytes. END_STREAM can only go on the second, where `n == rest`.
        const std::size_t n =
            std::min({static_cast<std::size_t>(s.send_window),
                      static_cast<std::size_t>(connection_window_), frame_cap, rest, budget});
        budget -= n;
        const bool end = n == rest && c.end_stream;
        write_data(id, c.payload, c.offset, n, end, &s);
        c.offset += n;
        const std::size_t before = s.queued_bytes;
        s.queued_bytes -= n;
        // Reports room just once, on the write that takes the backlog from the limit or above to
        // below it.
        if (before >= kStreamSendBufferLimit && s.queued_bytes < kStreamSendBufferLimit) {
            writable_.push_back(id);
        }
        if (end) {
            // Chunks queued behind the end are dropped with the state.
            end_stream(id, true);
            return false;
        }
        if (c.offset == c.payload.size()) {
            s.chunks.pop_front();
        }
        if (budget == 0) {
            return false;
        }
    }
    return false;
}

void WriterState::flush_pending() {
    // The count is fixed up front, so a stream put back during this pass waits for the next one,
    // and a long body cannot keep the others from their turns.
    std::size_t visits = ready_.size();
    while (visits-- > 0 && !ready_.empty()) {
        const std::uint32_t id = ready_.front();
        ready_.pop_front();
        StreamWriteState* s = find(id);
        if (s == nullptr) {
            continue;
        }
        // Cleared as the id leaves the queue; otherwise the scheduling calls below would do
        // nothing.
        s->scheduled = false;
        std::size_t budget = kTurnBudget;
        const bool blocked = write_chunks(id, *s, budget);
        s = find(id);
        if (s == nullptr) {
            continue;
        }
        if (s->chunks.empty() && s->trailers) {
            ResponseHeaders trailers = std::move(*s->trailers);
            s->trailers.reset();
            if (!write_head(id, std::nullopt, trailers, true)) {
                force_reset(id);
                continue;
            }
            end_stream(id, true);
            continue;
        }
        if (blocked) {
            // The stream waits at the front for connection window; no pass runs until a
            // connection WINDOW_UPDATE or new output arrives.
            schedule_front(id, *s);
            blocked_on_connection_ = true;
            return;
        }
        if (s->has_pending_output() && connection_window_ > 0 && s->send_window > 0) {
            schedule_back(id, *s);
        }
    }
}

}  // namespace velmor::h2
