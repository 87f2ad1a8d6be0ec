/*
 * Keeps the records of a connection's client streams from opening to removal and queues body items
 * for their consumers. Removal runs through take, which files a task that is still live under the
 * way its stream ended and lists the consumer for release. When items are still owed, the removed
 * record goes on to depart, which withdraws that release until departed puts it back. The state is
 * plain members without locks, so calls must not run concurrently.
 */
#include "h2/stream_table.hpp"

#include <algorithm>
#include <utility>

#include "common/kept_piece.hpp"

namespace velmor::h2 {

void InboundStream::push_parked(StreamInput item) {
    // End and Reset items, items that carry their own charge and payloads kept as they are become
    // entries of their own. Clearing the flag stops a later small payload from being appended to
    // one of them.
    if (item.kind != StreamInput::Kind::Data || item.held.size() > 0 || kept_as_is(item.data)) {
        parked_back_gathered = false;
        pending.push_back(std::move(item));
        return;
    }
    // The held check matters after unpark_failed: a gathered item put back can be the last entry
    // while the flag is still set, and bytes appended to it would be missing from the charge it
    // carries.
    if (pending.empty() || !parked_back_gathered || pending.back().held.size() > 0 ||
        gathering_full(pending.back().data)) {
        pending.push_back(StreamInput::of_data(Bytes{}));
        parked_back_gathered = true;
    }
    gather_into(pending.back().data, item.data.span());
}

StreamInput InboundStream::take_parked(std::size_t merge_limit) {
    StreamInput item = std::move(pending.front());
    pending.pop_front();
    pending_bytes -= item.data.size();
    if (item.kind != StreamInput::Kind::Data || item.held.size() > 0) {
        return item;  // an item put back keeps the charge it had
    }
    std::size_t joined = item.data.size();
    std::size_t count = 0;
    // Counting first lets the merged buffer be allocated once at its final size. With a limit of
    // 256 KiB and parked items of 200, 50 and 10 KiB, the second fits (250) but the third would
    // make 260, so count is 1 and the third stays parked.
    for (const StreamInput& next : pending) {
        if (next.kind != StreamInput::Kind::Data || next.held.size() > 0 ||
            joined + next.data.size() > merge_limit) {
            break;
        }
        joined += next.data.size();
        ++count;
    }
    if (count > 0) {
        BytesMut merged(joined);
        merged.append(item.data.span());
        for (; count > 0; --count) {
            merged.append(pending.front().data.span());
            pending_bytes -= pending.front().data.size();
            pending.pop_front();
        }
        item.data = merged.split();
    }
    // The charge leaves parked_held only here, once the joined size is known, so that it covers
    // the merged bytes in one piece.
    item.held = parked_held.split(item.data.size());
    return item;
}

// The table grows with the streams actually open: slots reserved up front for the
// configured limit would stay with every connection, idle ones included.
StreamTable::StreamTable(std::uint32_t max_concurrent_streams)
    : max_concurrent_(max_concurrent_streams) {}

ReceiveState StreamTable::receive_state(std::uint32_t id) const {
    if (const InboundStream* s = find(id)) {
        return s->receive_state;
    }
    // RFC 9113 §5.1.1: client streams are odd; an id not above the highest one seen can
    // never be opened again.
    if (id % 2 == 0 || id <= highest_) {
        return ReceiveState::Closed;
    }
    return ReceiveState::Idle;
}

InboundStream* StreamTable::find(std::uint32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

const InboundStream* StreamTable::find(std::uint32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

void StreamTable::note_client_stream(std::uint32_t id) {
    if (id > highest_) {
        highest_ = id;
    }
}

// A record already stored under the id is taken out first, because emplace would keep the old one
// and not insert the new.
InboundStream& StreamTable::open(std::uint32_t id, InboundStream record) {
    note_client_stream(id);
    (void)take(id);
    return streams_.emplace(id, std::move(record)).first->second;
}

std::optional<InboundStream> StreamTable::take(std::uint32_t id, Ending ending) {
    auto it = streams_.find(id);
    if (it == streams_.end()) {
        return std::nullopt;
    }
    std::optional<InboundStream> out(std::move(it->second));
    streams_.erase(it);
    // A task that has already reported its end goes into no set: no further notice would come to
    // erase the id, and as an orphan it would occupy a slot for good.
    if (out->task_live) {
        switch (ending) {
            case Ending::Reset:
                orphan_tasks_.insert(id);
                break;
            case Ending::Clean:
                finishing_tasks_.insert(id);
                break;
            case Ending::Cancelled:
                cancelled_tasks_.insert(id);
                break;
        }
    }
    if (out->has_consumer) {
        released_.push_back(id);
    }
    return out;
}

std::optional<InboundStream> StreamTable::remove_stream(std::uint32_t id) {
    return take(id);
}

std::optional<InboundStream> StreamTable::cancel_stream(std::uint32_t id) {
    return take(id, Ending::Cancelled);
}

FinishInput StreamTable::finish_request_input(std::uint32_t id) {
    InboundStream* s = find(id);
    if (s == nullptr) {
        return {FinishInput::Kind::UnknownStream, std::nullopt};
    }
    // RFC 9113 §8.1.1: a body whose length differs from content-length is malformed; the
    // check comes before any change so the caller can reset the stream as it stands.
    if (s->content_length && *s->content_length != s->received) {
        return {FinishInput::Kind::ContentLengthMismatch, std::nullopt};
    }
    switch (s->receive_state) {
        case ReceiveState::Open:
            s->receive_state = ReceiveState::HalfClosedRemote;
            return {FinishInput::Kind::Finished, std::nullopt};
        case ReceiveState::HalfClosedLocal:
        case ReceiveState::Closed: {
            // The state is read for the argument before take erases the record. After the call `s`
            // dangles, and only `removed` may be used.
            std::optional<InboundStream> removed =
                take(id, s->receive_state == ReceiveState::HalfClosedLocal ? Ending::Clean
                                                                           : Ending::Reset);
            removed->receive_state = ReceiveState::Closed;
            return {FinishInput::Kind::Finished, std::move(removed)};
        }
        // A repeated end of input changes nothing; the record stays until the response closes.
        case ReceiveState::Idle:
        case ReceiveState::HalfClosedRemote:
            return {FinishInput::Kind::Finished, std::nullopt};
    }
    return {FinishInput::Kind::Finished, std::nullopt};
}

// The mirror of finish_request_input: whichever side ends second removes the record. A repeated
// call finds HalfClosedLocal and leaves the stream waiting for the client's end.
std::optional<InboundStream> StreamTable::response_closed(std::uint32_t id) {
    InboundStream* s = find(id);
    if (s == nullptr) {
        return std::nullopt;
    }
    switch (s->receive_state) {
        case ReceiveState::Open:
            s->receive_state = ReceiveState::HalfClosedLocal;
            return std::nullopt;
        case ReceiveState::HalfClosedRemote:
        case ReceiveState::Closed: {
            std::optional<InboundStream> removed =
                take(id, s->receive_state == ReceiveState::HalfClosedRemote ? Ending::Clean
                                                                            : Ending::Reset);
            removed->receive_state = ReceiveState::Closed;
            return removed;
        }
        case ReceiveState::Idle:
        case ReceiveState::HalfClosedLocal:
            return std::nullopt;
    }
    return std::nullopt;
}

void StreamTable::depart(std::uint32_t id, InboundStream record, std::optional<StreamInput> last,
                         bool keep_parked) {
    if (!record.has_consumer || !record.forward) {
        return;
    }
    if (!keep_parked) {
        record.drop_parked();
    }
    // Parked after the drop above, so `last` survives it and is delivered behind whatever was
    // kept.
    if (last) {
        record.park(std::move(*last));
    }
    // Nothing is owed to the consumer, so the release that take listed stands.
    if (record.pending.empty()) {
        return;
    }
    // Withdraws the release listed by take; otherwise the channel would be closed before the
    // departing items reached it.
    std::erase(released_, id);
    departures_.insert_or_assign(id, std::move(record));
}

void StreamTable::deliver_end(std::uint32_t id, FinishInput finished) {
    if (finished.removed) {
        depart(id, std::move(*finished.removed), StreamInput::end(), true);
        return;
    }
    // The response is still unfinished here, so End queues in the live record behind the body
    // items.
    if (InboundStream* s = find(id); s != nullptr && s->has_consumer && s->forward) {
        s->park(StreamInput::end());
    }
}

void StreamTable::departed(std::uint32_t id) {
    // Listing the id only when a departure was really erased keeps a repeated or unrelated call
    // from releasing a consumer twice.
    if (departures_.erase(id) > 0) {
        released_.push_back(id);
    }
}

void StreamTable::consumer_gone(std::uint32_t id) {
    if (InboundStream* s = find(id); s != nullptr && s->has_consumer) {
        s->forward = false;
        // With the flag cleared, a later take of this record does not list the id for release
        // again.
        s->has_consumer = false;
        s->drop_parked();
        released_.push_back(id);
    }
    // The consumer may belong to a record that has already left the table; its undelivered items
    // are then discarded with the departure.
    departed(id);
}

bool StreamTable::has_starving_stream() const {
    return std::ranges::any_of(streams_, [](const auto& entry) { return entry.second.starving(); });
}

void StreamTable::shift_input_clocks(std::chrono::steady_clock::duration d) {
    for (auto& [id, stream] : streams_) {
        stream.last_activity += d;
    }
}

void StreamTable::task_ended(std::uint32_t id) {
    // While the record exists, clearing the flag is enough: a later take sees no live task and
    // files the id nowhere.
    if (InboundStream* s = find(id)) {
        s->task_live = false;
        return;
    }
    orphan_tasks_.erase(id);
    finishing_tasks_.erase(id);
    cancelled_tasks_.erase(id);
}

bool StreamTable::has_task(std::uint32_t id) const {
    if (const InboundStream* s = find(id)) {
        return s->task_live;
    }
    return orphan_tasks_.contains(id) || finishing_tasks_.contains(id) ||
           cancelled_tasks_.contains(id);
}

void StreamTable::note_reset_by_us(std::uint32_t id) {
    // An id already remembered is not stored twice, which would push out an older one for nothing.
    if (reset_by_us(id)) {
        return;
    }
    if (reset_by_us_.size() < kRememberedResets) {
        reset_by_us_.push_back(id);
        return;
    }
    // Once full, the oldest entry is replaced: the 129th id goes into slot 0 and next_reset_
    // becomes 1, and after slot 127 it wraps back to 0.
    reset_by_us_[next_reset_] = id;
    next_reset_ = (next_reset_ + 1) % kRememberedResets;
}

bool StreamTable::reset_by_us(std::uint32_t id) const {
    // A short scan, and none for a connection that reset nothing.
    return !reset_by_us_.empty() && std::ranges::find(reset_by_us_, id) != reset_by_us_.end();
}

}  // namespace velmor::h2
