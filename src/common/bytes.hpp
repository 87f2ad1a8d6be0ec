#pragma once
// Reference-counted byte buffers with cheap slicing (`Bytes`) and a growable builder
// whose front can be cut off as `Bytes` without copying (`BytesMut`).
//
// A `Bytes` never changes the bytes it refers to; a `BytesMut` only ever writes into
// the part of its block that no `Bytes` refers to, so a slice handed out stays valid and
// unchanged for as long as it lives, whatever the builder does afterwards.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velmor {

namespace detail {

// One heap block: an atomic reference count and the bytes behind it.
struct ByteBlock {
    std::atomic<std::uint32_t> refs;
    std::size_t capacity;
    // The bytes follow the header in the same allocation.
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }

    static ByteBlock* create(std::size_t capacity);
    static void retain(ByteBlock* block) {
        if (block != nullptr) {
            block->refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Inline: most buffers released on a request's path are empty or moved from, and
    // those should cost a test, not a call.
    static void release(ByteBlock* block) {
        if (block != nullptr && block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            destroy(block);
        }
    }

  private:
    static void destroy(ByteBlock* block);
};

}  // namespace detail

class Bytes {
  public:
    Bytes() = default;
    // A copy of `data` in a new block.
    static Bytes copy_from(std::span<const std::uint8_t> data);
    static Bytes copy_from(std::string_view text) {
        return copy_from(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    // A view of static storage (string literals); no reference count.
    static Bytes from_static(std::string_view text) {
        Bytes b;
        b.ptr_ = reinterpret_cast<const std::uint8_t*>(text.data());
        b.len_ = text.size();
        return b;
    }

    Bytes(const Bytes& other) : block_(other.block_), ptr_(other.ptr_), len_(other.len_) {
        detail::ByteBlock::retain(block_);
    }
    Bytes(Bytes&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)),
          ptr_(std::exchange(other.ptr_, nullptr)),
          len_(std::exchange(other.len_, 0)) {}
    Bytes& operator=(const Bytes& other) {
        if (this != &other) {
            Bytes copy(other);
            swap(copy);
        }
        return *this;
    }
    Bytes& operator=(Bytes&& other) noexcept {
        Bytes moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~Bytes() { detail::ByteBlock::release(block_); }

    void swap(Bytes& other) noexcept {
        std::swap(block_, other.block_);
        std::swap(ptr_, other.ptr_);
        std::swap(len_, other.len_);
    }

    // A copy of `data` in a new block of at least `capacity` bytes, the rest of which
    // extend_in_place can fill.
    static Bytes copy_with_room(std::span<const std::uint8_t> data, std::size_t capacity);

    const std::uint8_t* data() const { return ptr_; }
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    std::uint8_t operator[](std::size_t i) const { return ptr_[i]; }
    // The memory these bytes keep alive: their whole block, whatever part of it they cover
    // (0 for static data).
    std::size_t block_capacity() const { return block_ == nullptr ? 0 : block_->capacity; }
    // Appends `more` after these bytes in their own block, when nothing else refers to the
    // block (so nobody can see the bytes after them) and it has room; false, changing
    // nothing, otherwise.
    bool extend_in_place(std::span<const std::uint8_t> more);
    std::span<const std::uint8_t> span() const { return {ptr_, len_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(ptr_), len_}; }
    const std::uint8_t* begin() const { return ptr_; }
    const std::uint8_t* end() const { return ptr_ + len_; }

    // The bytes [from, from + count) sharing this buffer. Requires from + count <= size().
    Bytes slice(std::size_t from, std::size_t count) const {
        Bytes b(*this);
        b.ptr_ += from;
        b.len_ = count;
        return b;
    }
    Bytes slice_from(std::size_t from) const { return slice(from, len_ - from); }
    // Removes and returns the first n bytes (n <= size()).
    Bytes split_to(std::size_t n) {
        Bytes head = slice(0, n);
        ptr_ += n;
        len_ -= n;
        return head;
    }
    void advance(std::size_t n) {
        ptr_ += n;
        len_ -= n;
    }
    // A slice of this buffer covering `inner`, which must lie inside it. An empty `inner` may
    // carry any address (a default string_view has none), so it never takes part in the
    // pointer arithmetic.
    Bytes slice_ref(std::span<const std::uint8_t> inner) const {
        if (inner.empty()) {
            return slice(0, 0);
        }
        return slice(static_cast<std::size_t>(inner.data() - ptr_), inner.size());
    }

    friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }
    friend bool operator==(const Bytes& a, std::string_view b) { return a.view() == b; }

  private:
    friend class BytesMut;
    friend class PayloadBytes;  // keeps the block without the view's copy of ptr_ and len_
    detail::ByteBlock* block_ = nullptr;
    const std::uint8_t* ptr_ = nullptr;
    std::size_t len_ = 0;
};

// A growable byte buffer: [begin, begin + len) holds data, the rest of the block is spare
// room to read into. `split_to` hands out the front as `Bytes` sharing the block.
class BytesMut {
  public:
    BytesMut() = default;
    explicit BytesMut(std::size_t capacity) { reserve(capacity); }
    BytesMut(const BytesMut&) = delete;
    BytesMut& operator=(const BytesMut&) = delete;
    BytesMut(BytesMut&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)),
          begin_(std::exchange(other.begin_, 0)),
          len_(std::exchange(other.len_, 0)) {}
    BytesMut& operator=(BytesMut&& other) noexcept {
        if (this != &other) {
            detail::ByteBlock::release(block_);
            block_ = std::exchange(other.block_, nullptr);
            begin_ = std::exchange(other.begin_, 0);
            len_ = std::exchange(other.len_, 0);
        }
        return *this;
    }
    ~BytesMut() { detail::ByteBlock::release(block_); }

    std::uint8_t* data() { return block_ == nullptr ? nullptr : block_->data() + begin_; }
    const std::uint8_t* data() const {
        return block_ == nullptr ? nullptr : block_->data() + begin_;
    }
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }
    std::span<const std::uint8_t> span() const { return {data(), len_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data()), len_}; }
    // Bytes that can be appended without reallocating.
    std::size_t spare_capacity() const {
        return block_ == nullptr ? 0 : block_->capacity - begin_ - len_;
    }
    std::size_t capacity() const { return block_ == nullptr ? 0 : block_->capacity - begin_; }

    // Makes room for at least `additional` more bytes after the data.
    void reserve(std::size_t additional);
    // The spare room after the data; valid until the next reserve/append.
    std::span<std::uint8_t> spare() {
        return block_ == nullptr ? std::span<std::uint8_t>{}
                                 : std::span(block_->data() + begin_ + len_, spare_capacity());
    }
    // Marks n bytes of the spare room as data (after a read into `spare()`).
    void commit(std::size_t n) { len_ += n; }
    void append(std::span<const std::uint8_t> bytes);
    void append(std::string_view text) {
        append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    void push_back(std::uint8_t byte) {
        if (spare_capacity() == 0) {
            reserve(1);
        }
        block_->data()[begin_ + len_] = byte;
        ++len_;
    }

    // Removes the first n bytes (n <= size()) and returns them without copying.
    Bytes split_to(std::size_t n);
    // Removes and returns all data.
    Bytes split() { return split_to(len_); }
    // Drops the first n bytes (n <= size()).
    void advance(std::size_t n) {
        begin_ += n;
        len_ -= n;
        if (len_ == 0 && block_ != nullptr && block_->refs.load(std::memory_order_acquire) == 1) {
            begin_ = 0;
        }
    }
    void clear() { advance(len_); }
    // Holds the data in a block of exactly its size (none when there is no data) when the
    // block has more than `slack` bytes besides it: a buffer that waits keeps what it
    // holds, not the room it was read into.
    void fit(std::size_t slack = 0);
    // Shortens the data to n bytes (n <= size()).
    void truncate(std::size_t n) { len_ = n; }

  private:
    detail::ByteBlock* block_ = nullptr;
    std::size_t begin_ = 0;
    std::size_t len_ = 0;
};

}  // namespace velmor
