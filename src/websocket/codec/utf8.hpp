#pragma once
// UTF-8 validation of a text message that arrives in pieces (RFC 6455 §8.1: an endpoint
// fails the connection as soon as a text message is seen not to be UTF-8, §5.6).

#include <cstdint>
#include <optional>
#include <span>

#include "common/error.hpp"

namespace velmor::websocket {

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

}  // namespace velmor::websocket
