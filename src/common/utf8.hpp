#pragma once
// UTF-8 validation (the standard rules: no overlongs, no surrogates, at most U+10FFFF), of
// bytes that arrive in pieces (a WebSocket text message, which fails as soon as it is seen
// not to be UTF-8: RFC 6455 §8.1) or of one whole value (a header, a path, a close reason).

#include <cstdint>
#include <optional>
#include <span>

#include "common/error.hpp"

namespace velmor {

// Checks the bytes of one message as they come; the verdict on everything fed so far is
// the same as one check of the concatenation (the same Utf8Error, positions counted from
// the message start), except that a sequence cut at the end of a piece waits for the
// next piece: only finish() calls it incomplete.
class Utf8Validator {
  public:
    // Checks `bytes` after everything fed before. The first error found stays: later
    // calls return it again without looking at their input.
    std::optional<Utf8Error> feed(std::span<const std::uint8_t> bytes);
    // The verdict at the end of the message: the sticky error, or an incomplete sequence.
    std::optional<Utf8Error> finish() const;
    // Starts a new message.
    void reset() { *this = Utf8Validator{}; }

  private:
    std::uint64_t fed_ = 0;  // bytes fed so far
    std::uint64_t sequence_start_ = 0;
    std::uint8_t pending_ = 0;      // continuation bytes the open sequence still needs
    std::uint8_t seen_ = 0;         // continuation bytes of the open sequence so far
    std::uint8_t next_low_ = 0x80;  // range of the next continuation byte
    std::uint8_t next_high_ = 0xBF;
    std::optional<Utf8Error> error_;
};

// One whole value: the verdict of a validator fed `bytes` once and finished. On failure the
// error tells where the valid prefix ends and how long the bad sequence is (0 when the
// input ended inside a sequence).
std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    return !check_utf8(bytes).has_value();
}

}  // namespace velmor
