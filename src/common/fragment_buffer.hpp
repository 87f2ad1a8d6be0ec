#pragma once
// The payload of a message that arrives in pieces (a WebSocket message's fragments, an
// HTTP/2 header block's CONTINUATION frames), held until it is complete and then joined once.
//
// A large piece is kept as it came, in a buffer of its own (common/kept_piece.hpp); small ones
// are gathered into a buffer that is sealed once it is as large as a kept piece. So nothing doubles
// as a long message grows: a doubling buffer holds the old and the new block at each step, and
// leaves the C library's heaps holding every size it went through, which for a thousand
// incomplete messages costs as much again as the messages. A message that never completes
// costs what arrived of it and no more.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/kept_piece.hpp"

namespace velmor {

class FragmentBuffer {
  public:
    FragmentBuffer() = default;
    explicit FragmentBuffer(Bytes first) { append(std::move(first), std::nullopt); }

    // Appends a piece, kept as it is when that costs at most twice its size (kept_as_is).
    // The buffer of small pieces at most doubles, never beyond `limit` when one is given
    // (the caller has checked that the message fits).
    void append(Bytes piece, std::optional<std::uint64_t> limit);
    // Appends a copy of `bytes` (a slice of a larger buffer, which a kept piece would keep
    // alive whole): a large piece gets a buffer of its exact size.
    void append_copy(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> limit);
    // The whole payload as one shared buffer.
    Bytes freeze() &&;

    std::size_t size() const { return size_; }
    // Bytes of memory held for the payload.
    std::size_t capacity() const { return kept_ + gathered_.capacity(); }

  private:
    void gather(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> limit);
    // The gathered pieces become a piece of their own, in a buffer of their exact size.
    void seal();

    // The pieces so far in order: the kept ones, and the sealed gatherings between them
    // (`gathered_` holds those after the last).
    std::vector<Bytes> pieces_;
    BytesMut gathered_;
    std::size_t kept_ = 0;  // bytes in pieces_
    std::size_t size_ = 0;
};

}  // namespace velmor
