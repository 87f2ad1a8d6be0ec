/*
 * Collects a payload piece by piece and joins it once at the end. Large pieces go straight into an
 * ordered list, while small ones are copied into a gathering buffer that is sealed onto the list
 * before a large piece follows or when it is full enough. Freezing joins the list, then the
 * unsealed rest.
 */
#include "common/fragment_buffer.hpp"

#include <algorithm>

namespace velmor {

void FragmentBuffer::append(Bytes piece, std::optional<std::uint64_t> limit) {
    if (!kept_as_is(piece)) {
        append_copy(piece.span(), limit);
        return;
    }
    // Earlier small pieces must enter the list first, or the payload would be joined out of order.
    seal();
    size_ += piece.size();
    kept_ += piece.size();
    pieces_.push_back(std::move(piece));
}

void FragmentBuffer::append_copy(std::span<const std::uint8_t> bytes,
                                 std::optional<std::uint64_t> limit) {
    if (bytes.size() < kKeptPieceMin) {
        gather(bytes, limit);
        return;
    }
    // The exact-size copy must pass kept_as_is, or the two append methods would call each other
    // endlessly.
    append(Bytes::copy_from(bytes), limit);
}

void FragmentBuffer::gather(std::span<const std::uint8_t> bytes,
                            std::optional<std::uint64_t> limit) {
    size_ += bytes.size();
    if (gathered_.spare_capacity() < bytes.size()) {
        if (gathered_.size() >= kKeptPieceMin) {
            seal();
        }
        // Double, but not past the limit, so a message within the limit never holds much
        // more than the limit.
        std::uint64_t wanted = 2 * static_cast<std::uint64_t>(gathered_.capacity());
        if (limit) {
            wanted = std::min(wanted, *limit);
        }
        // With no seal, 900 bytes held in a capacity of 1000, a 300-byte piece and limit 1500 give
        // max(1200, 1500) = 1500.
        const std::size_t needed = gathered_.size() + bytes.size();
        BytesMut grown(std::max<std::size_t>(needed, static_cast<std::size_t>(wanted)));
        grown.append(gathered_.span());
        gathered_ = std::move(grown);
    }
    gathered_.append(bytes);
}

void FragmentBuffer::seal() {
    if (gathered_.empty()) {
        return;
    }
    // Sealed at its size: what it had spare would be held unseen.
    pieces_.push_back(Bytes::copy_from(gathered_.span()));
    // Only kept_ grows, as gather already counted these bytes in size_.
    kept_ += pieces_.back().size();
    gathered_ = BytesMut{};
}

Bytes FragmentBuffer::freeze() && {
    if (pieces_.empty()) {
        return gathered_.split();
    }
    if (pieces_.size() == 1 && gathered_.empty()) {
        return std::move(pieces_.front());
    }
    BytesMut joined(size_);
    for (const Bytes& piece : pieces_) {
        joined.append(piece.span());
    }
    joined.append(gathered_.span());
    pieces_.clear();
    gathered_ = BytesMut{};
    return joined.split();
}

}  // namespace velmor
