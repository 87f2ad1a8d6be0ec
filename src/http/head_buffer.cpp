/*
 * Moves a response head between buffers and from the inline array to the heap. A null heap_ means
 * the bytes are in inline_, so a moved-from buffer is reset to empty at inline capacity.
 */
#include "http/head_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmor::http {

HeadBuffer::HeadBuffer(HeadBuffer&& other) noexcept
    : heap_(std::move(other.heap_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, kInlineCapacity)) {
    if (!heap_) {
        std::memcpy(inline_.data(), other.inline_.data(), size_);
    }
}

HeadBuffer& HeadBuffer::operator=(HeadBuffer&& other) noexcept {
    if (this != &other) {
        heap_ = std::move(other.heap_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, kInlineCapacity);
        if (!heap_) {
            std::memcpy(inline_.data(), other.inline_.data(), size_);
        }
    }
    return *this;
}

void HeadBuffer::grow(std::size_t more) {
    std::size_t wanted = size_ + more;
    // Doubling alone may fall short: 100 bytes plus 2000 more needs 2100, not 1024.
    std::size_t grown = std::max(wanted, capacity_ * 2);
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    // Must precede replacing heap_, which frees any old block.
    std::memcpy(fresh.get(), data(), size_);
    heap_ = std::move(fresh);
    capacity_ = grown;
}

}  // namespace velmor::http
