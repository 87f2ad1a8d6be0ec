#include "common/bytes.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "common/home_pool.hpp"

namespace velmor {

namespace detail {

ByteBlock* ByteBlock::create(std::size_t capacity) {
    // Buffers often end on another thread than the one that filled them (a response body
    // copied on the loop thread, written and dropped by a network thread).
    void* memory = HomePool::allocate(sizeof(ByteBlock) + capacity);
    auto* block = new (memory) ByteBlock;
    block->refs.store(1, std::memory_order_relaxed);
    block->capacity = capacity;
    return block;
}

void ByteBlock::destroy(ByteBlock* block) {
    block->~ByteBlock();
    HomePool::deallocate(block);
}

}  // namespace detail

Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return Bytes{};
    }
    Bytes b;
    b.block_ = detail::ByteBlock::create(data.size());
    std::memcpy(b.block_->data(), data.data(), data.size());
    b.ptr_ = b.block_->data();
    b.len_ = data.size();
    return b;
}

Bytes Bytes::copy_with_room(std::span<const std::uint8_t> data, std::size_t capacity) {
    capacity = std::max(capacity, data.size());
    if (capacity == 0) {
        return Bytes{};
    }
    Bytes b;
    b.block_ = detail::ByteBlock::create(capacity);
    if (!data.empty()) {
        std::memcpy(b.block_->data(), data.data(), data.size());
    }
    b.ptr_ = b.block_->data();
    b.len_ = data.size();
    return b;
}

bool Bytes::extend_in_place(std::span<const std::uint8_t> more) {
    if (more.empty()) {
        return true;
    }
    if (block_ == nullptr || block_->refs.load(std::memory_order_acquire) != 1) {
        return false;
    }
    const std::size_t end = static_cast<std::size_t>(ptr_ - block_->data()) + len_;
    if (block_->capacity - end < more.size()) {
        return false;
    }
    std::memcpy(block_->data() + end, more.data(), more.size());
    len_ += more.size();
    return true;
}

void BytesMut::reserve(std::size_t additional) {
    if (spare_capacity() >= additional) {
        return;
    }
    const bool unique = block_ != nullptr && block_->refs.load(std::memory_order_acquire) == 1;
    // Reuse the block by moving the data to its front when nothing else refers to it and
    // that frees enough room; slices handed out earlier keep the old block otherwise.
    if (unique && block_->capacity - len_ >= additional) {
        std::memmove(block_->data(), block_->data() + begin_, len_);
        begin_ = 0;
        return;
    }
    std::size_t wanted = len_ + additional;
    std::size_t old_capacity = block_ == nullptr ? 0 : block_->capacity;
    // Keep the block size when it would hold the data (a fresh block is needed only because
    // slices still share the old one); grow geometrically when the data itself outgrew it.
    std::size_t new_capacity = old_capacity >= wanted
                                   ? old_capacity
                                   : std::max<std::size_t>({wanted, old_capacity * 2, 64});
    auto* fresh = detail::ByteBlock::create(new_capacity);
    if (len_ > 0) {
        std::memcpy(fresh->data(), block_->data() + begin_, len_);
    }
    detail::ByteBlock::release(block_);
    block_ = fresh;
    begin_ = 0;
}

void BytesMut::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    reserve(bytes.size());
    std::memcpy(block_->data() + begin_ + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
}

void BytesMut::fit(std::size_t slack) {
    if (capacity() - len_ <= slack) {
        return;
    }
    BytesMut exact;
    if (len_ > 0) {
        exact.reserve(len_);
        exact.append(span());
    }
    *this = std::move(exact);
}

Bytes BytesMut::split_to(std::size_t n) {
    Bytes out;
    if (n == 0) {
        return out;
    }
    detail::ByteBlock::retain(block_);
    out.block_ = block_;
    out.ptr_ = block_->data() + begin_;
    out.len_ = n;
    begin_ += n;
    len_ -= n;
    return out;
}

}  // namespace velmor
