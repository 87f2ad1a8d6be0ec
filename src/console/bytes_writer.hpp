#pragma once
// A text sink with N bytes of inline room that moves to the heap only when a write would
// not fit (growing to the next power of two), so the usual access-log line and client
// text are formatted without allocating. `TextWriter` is the size-independent interface
// the formatters take; `BytesWriter<N>` supplies the inline bytes (the shape of LLVM's
// SmallVector / SmallVectorImpl).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace velmor::console {

class TextWriter {
  public:
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    void append(std::string_view text);
    void push_back(char c) {
        if (size_ == capacity_) {
            grow(size_ + 1);
        }
        data_[size_++] = c;
    }
    void append_decimal(std::uint64_t value);
    // Appends `c` until the text is `width` bytes long (nothing when it already is).
    void pad_to(std::size_t width, char c);
    void clear() { size_ = 0; }

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Whether the text outgrew the inline room.
    bool spilled() const { return heap_ != nullptr; }

  protected:
    TextWriter(char* inline_data, std::size_t inline_capacity)
        : data_(inline_data), capacity_(inline_capacity) {}
    ~TextWriter() = default;

  private:
    void grow(std::size_t needed);

    char* data_;  // the inline bytes of the BytesWriter, or heap_
    std::size_t size_ = 0;
    std::size_t capacity_;
    std::unique_ptr<char[]> heap_;
};

namespace detail {
// A base of BytesWriter listed before TextWriter, so the bytes exist before TextWriter
// is given their address.
template <std::size_t N>
struct InlineBytes {
    std::array<char, N> inline_bytes;
};
}  // namespace detail

template <std::size_t N>
class BytesWriter final : private detail::InlineBytes<N>, public TextWriter {
  public:
    BytesWriter() : TextWriter(this->inline_bytes.data(), N) {}
    BytesWriter(const BytesWriter& other) : BytesWriter() { append(other.view()); }
    BytesWriter& operator=(const BytesWriter& other) {
        if (this != &other) {
            clear();
            append(other.view());
        }
        return *this;
    }
};

}  // namespace velmor::console
