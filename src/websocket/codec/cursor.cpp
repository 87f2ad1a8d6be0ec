/*
 * Queues incoming byte segments and hands them out from the front, across segment borders. push
 * adds at the back, peek_prefix copies without consuming, and skip and the take functions consume.
 * offset_ counts the bytes already consumed from the front segment and available_ the unread bytes
 * of the whole queue, so a request is checked against available_ before the segments are walked.
 */
#include "websocket/codec/cursor.hpp"

#include <algorithm>
#include <cstring>

#include "common/kept_piece.hpp"

namespace velmor::websocket {

void SegmentCursor::push(Bytes segment) {
    if (segment.empty()) {
        return;
    }
    available_ += segment.size();
    if (kept_as_is(segment)) {
        segments_.push_back(std::move(segment));
        back_gathered_ = false;
        return;
    }
    // The empty test comes first: consuming pops segments without resetting back_gathered_, so the
    // flag may outlive the segment it described.
    if (segments_.empty() || !back_gathered_ || gathering_full(*segments_.back())) {
        segments_.push_back(Bytes{});
        back_gathered_ = true;
    }
    Bytes& back = *segments_.back();
    const std::size_t before = back.size();
    gather_into(back, segment.span());
    // visit_from's place past the end was counted with the back's old size: it goes back
    // to the back's start, so the bytes just appended are visited.
    if (hint_index_ == segments_.size()) {
        --hint_index_;
        hint_start_ -= before;
    }
}

void SegmentCursor::peek_prefix(std::span<std::uint8_t> out) const {
    if (out.size() > kMaxPeek || out.size() > available_) {
        internal_invariant_failed("websocket peek beyond the buffered bytes");
    }
    // Only the few segments the prefix spans are looked at: this runs once per decode
    // call, however many segments are buffered.
    std::size_t copied = 0;
    // Only the front segment is partly consumed, so later ones are read from their start.
    std::size_t skip = offset_;
    for (std::size_t i = 0; copied < out.size(); ++i) {
        const Bytes& segment = segments_[i];
        std::size_t take = std::min(segment.size() - skip, out.size() - copied);
        std::memcpy(out.data() + copied, segment.data() + skip, take);
        copied += take;
        skip = 0;
    }
}

void SegmentCursor::skip(std::uint64_t n) {
    if (n > available_) {
        internal_invariant_failed("websocket skip beyond the buffered bytes");
    }
    available_ -= n;
    while (n > 0) {
        const Bytes& front = *segments_.front();
        std::size_t rest = front.size() - offset_;
        // A segment used up exactly is popped too, which keeps offset_ below the front's size.
        // With offset_ 3 in a 10-byte front, skip(9) pops it and leaves offset_ 2 in the next.
        if (n < rest) {
            offset_ += static_cast<std::size_t>(n);
            return;
        }
        n -= rest;
        segments_.pop_front();
        offset_ = 0;
        // The pop shifts the segments' indexes, so a remembered place would point at the wrong
        // one.
        forget_hint();
    }
}

void SegmentCursor::take_masked_into(std::span<std::uint8_t> out, const MaskKey& key,
                                     std::size_t phase) {
    if (out.size() > available_) {
        internal_invariant_failed("websocket payload beyond the buffered bytes");
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const Bytes& front = *segments_.front();
        const std::size_t take = std::min(front.size() - offset_, out.size() - done);
        // Adding done carries the mask across borders: after a 5-byte piece from phase 0, the next
        // starts at key byte 1.
        apply_mask(out.subspan(done, take), front.span().subspan(offset_, take), key, phase + done);
        done += take;
        if (offset_ + take == front.size()) {
            segments_.pop_front();
            offset_ = 0;
            forget_hint();
        } else {
            offset_ += take;
        }
    }
    available_ -= out.size();
}

Bytes SegmentCursor::take_masked_payload(std::size_t n, const MaskKey& key) {
    if (n == 0) {
        return Bytes{};
    }
    BytesMut out(n);
    take_masked_into(out.spare().first(n), key, 0);
    out.commit(n);
    return out.split();
}

}  // namespace velmor::websocket
