#pragma once
// The received bytes of a WebSocket connection that are not decoded yet, kept as the
// segments they arrived in (one per transport read) with a read position in the oldest.
// Small reads are gathered into one segment (common/kept_piece.hpp): a frame trickled in a
// byte at a time costs about its bytes, not a buffer and an entry per read.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/smallvec_deque.hpp"
#include "websocket/codec/mask.hpp"

namespace velmor::websocket {

class SegmentCursor {
  public:
    // Inline segment slots: a frame rarely spans more reads than this.
    static constexpr std::size_t kInlineSegments = 4;
    // The longest frame header (RFC 6455 §5.2): 2 + 8 length bytes + 4 mask bytes.
    static constexpr std::size_t kMaxPeek = 14;

    // Appends a segment, kept as it came when it is large (kept_as_is), else copied into the
    // gathering at the back; an empty one is dropped.
    void push(Bytes segment);

    // Bytes pushed and not yet consumed, over all segments.
    std::uint64_t available() const { return available_; }
    // Segments still held (tests observe that consumed ones are released).
    std::size_t segment_count() const { return segments_.size(); }

    // Copies the first out.size() (<= kMaxPeek, <= available()) bytes across segments
    // without consuming them.
    void peek_prefix(std::span<std::uint8_t> out) const;
    // Consumes n (<= available()) bytes; fully consumed segments are released.
    void skip(std::uint64_t n);
    // Calls `visit` with the buffered bytes [from, available()) in order, one span per
    // segment piece, without consuming them. The spans live until the next change. The
    // segment where the last call started is remembered, so a caller that looks at each
    // new segment once, while nothing is consumed, does work in proportion to the new
    // bytes, not to everything buffered.
    template <class F>
    void visit_from(std::uint64_t from, F&& visit) const {
        const std::uint64_t base = from + offset_;  // from the start of the front segment
        if (base < hint_start_) {
            hint_index_ = 0;
            hint_start_ = 0;
        }
        while (hint_index_ < segments_.size() &&
               base >= hint_start_ + segments_[hint_index_].size()) {
            hint_start_ += segments_[hint_index_].size();
            ++hint_index_;
        }
        for (std::size_t i = hint_index_; i < segments_.size(); ++i) {
            const Bytes& segment = segments_[i];
            const std::uint64_t skip = i == hint_index_ ? base - hint_start_ : 0;
            visit(segment.span().subspan(static_cast<std::size_t>(skip)));
        }
    }
    // Consumes out.size() (<= available()) bytes into `out`, unmasking them with `key` on
    // the way; `phase` is the index of the first of them within the masked payload.
    void take_masked_into(std::span<std::uint8_t> out, const MaskKey& key, std::size_t phase);
    // Consumes n (<= available()) bytes into one new buffer of n bytes, unmasking them with
    // `key` on the way (the only copy a payload byte goes through).
    Bytes take_masked_payload(std::size_t n, const MaskKey& key);

  private:
    void forget_hint() {
        hint_index_ = 0;
        hint_start_ = 0;
    }

    SmallVecDeque<Bytes, kInlineSegments> segments_;
    std::size_t offset_ = 0;  // bytes of the front segment already consumed
    std::uint64_t available_ = 0;
    // The back segment is a gathering of small reads, which push may extend.
    bool back_gathered_ = false;
    // Where visit_from last started: a segment's index from the front and the position of
    // its first byte counted from the front segment's start. Reset whenever the front
    // segment is consumed.
    mutable std::size_t hint_index_ = 0;
    mutable std::uint64_t hint_start_ = 0;
};

}  // namespace velmor::websocket
