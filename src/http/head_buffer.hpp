#pragma once
// The buffer one HTTP/1.1 response head is assembled in before it leaves in one write.
// Ordinary heads fit the 512 bytes of inline room and need no allocation; a larger head
// moves to the heap, growing geometrically.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace velmor::http {

class HeadBuffer {
  public:
    // Not taken from an RFC: room for a status line, the default headers and a handful of
    // application headers.
    static constexpr std::size_t kInlineCapacity = 512;

    HeadBuffer() = default;
    HeadBuffer(const HeadBuffer&) = delete;
    HeadBuffer& operator=(const HeadBuffer&) = delete;
    HeadBuffer(HeadBuffer&& other) noexcept;
    HeadBuffer& operator=(HeadBuffer&& other) noexcept;
    ~HeadBuffer() = default;

    // Inline: a head is assembled from a dozen small pieces that nearly always fit.
    void append(std::span<const std::uint8_t> bytes) {
        if (capacity_ - size_ < bytes.size()) {
            grow(bytes.size());
        }
        if (!bytes.empty()) {
            std::memcpy(data() + size_, bytes.data(), bytes.size());
            size_ += bytes.size();
        }
    }
    void append(std::string_view text) {
        append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    // Makes the head `n` bytes longer and returns where those bytes go; the caller writes
    // all of them. One capacity check for a piece assembled from several parts.
    std::uint8_t* extend(std::size_t n) {
        if (capacity_ - size_ < n) {
            grow(n);
        }
        std::uint8_t* room = data() + size_;
        size_ += n;
        return room;
    }

    std::span<const std::uint8_t> bytes() const { return {data(), size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data()), size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // True once the head outgrew the inline room.
    bool on_heap() const { return heap_ != nullptr; }

  private:
    // Moves the head to a heap block with room for `more` bytes.
    void grow(std::size_t more);
    const std::uint8_t* data() const { return heap_ ? heap_.get() : inline_.data(); }
    std::uint8_t* data() { return heap_ ? heap_.get() : inline_.data(); }

    std::array<std::uint8_t, kInlineCapacity> inline_;  // uninitialised beyond size_
    std::unique_ptr<std::uint8_t[]> heap_;
    std::size_t size_ = 0;
    std::size_t capacity_ = kInlineCapacity;
};

}  // namespace velmor::http
