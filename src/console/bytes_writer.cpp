/*
 * Implements the copying, number formatting and growth behind TextWriter.
 */
#include "console/bytes_writer.hpp"

#include <bit>
#include <cstring>

namespace velmor::console {

void TextWriter::append(std::string_view text) {
    // size_ never exceeds capacity_, so this subtraction cannot wrap.
    if (text.size() > capacity_ - size_) {
        grow(size_ + text.size());
    }
    if (!text.empty()) {
        std::memcpy(data_ + size_, text.data(), text.size());
    }
    size_ += text.size();
}

void TextWriter::append_decimal(std::uint64_t value) {
    // Room for 2^64 - 1, which has 20 digits; they are produced last digit first.
    char digits[20];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        push_back(digits[--n]);
    }
}

void TextWriter::pad_to(std::size_t width, char c) {
    while (size_ < width) {
        push_back(c);
    }
}

void TextWriter::grow(std::size_t needed) {
    const std::size_t capacity = std::bit_ceil(needed);
    auto bigger = std::make_unique<char[]>(capacity);
    // Copy before replacing heap_, since data_ may point into the old block.
    std::memcpy(bigger.get(), data_, size_);
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
}

}  // namespace velmor::console
