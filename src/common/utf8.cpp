/*
 * Checks UTF-8 with a small state machine whose state lives in the validator, so a sequence may
 * begin in one piece and end in a later one. A lead byte fixes how many continuation bytes must
 * follow and the range of the first; later bytes are tested against that. Runs of ASCII are
 * skipped a word at a time between sequences. Pieces must be fed in message order, and finish() is
 * what turns a still open sequence into an error.
 */
#include "common/utf8.hpp"

#include <cstring>

namespace velmor {

std::optional<Utf8Error> Utf8Validator::feed(std::span<const std::uint8_t> bytes) {
    if (error_) {
        return error_;
    }
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    auto fail = [&](std::uint64_t start, std::uint8_t length) {
        error_ = Utf8Error{static_cast<std::size_t>(start), length};
        return error_;
    };
    while (i < n) {
        if (pending_ > 0) {
            const std::uint8_t b = bytes[i];
            if (b < next_low_ || b > next_high_) {
                // Counts the lead byte and the accepted continuations, not the offending byte: E2
                // 82 41 reports length 2.
                return fail(sequence_start_, static_cast<std::uint8_t>(seen_ + 1));
            }
            // Only the first continuation byte has a narrowed range (RFC 3629 §4).
            next_low_ = 0x80;
            next_high_ = 0xBF;
            ++seen_;
            --pending_;
            ++i;
            continue;
        }
        // ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            // Tests the top bit of all eight bytes at once, so byte order does not matter.
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            i += 8;
        }
        if (i >= n) {
            break;
        }
        const std::uint8_t b0 = bytes[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        // RFC 3629 §4: no overlong forms, no surrogates, nothing above U+10FFFF.
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        std::uint8_t need;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) {
                low = 0xA0;
            } else if (b0 == 0xED) {
                high = 0x9F;
            }
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) {
                low = 0x90;
            } else if (b0 == 0xF4) {
                high = 0x8F;
            }
        } else {
            return fail(fed_ + i, 1);
        }
        // A message position, not an index into this piece, since the error may surface in a later
        // call.
        sequence_start_ = fed_ + i;
        pending_ = need;
        seen_ = 0;
        next_low_ = low;
        next_high_ = high;
        ++i;
    }
    fed_ += n;
    return std::nullopt;
}

std::optional<Utf8Error> Utf8Validator::finish() const {
    if (error_) {
        return error_;
    }
    if (pending_ > 0) {
        return Utf8Error{static_cast<std::size_t>(sequence_start_), 0};
    }
    return std::nullopt;
}

std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes) {
    Utf8Validator validator;
    if (auto error = validator.feed(bytes)) {
        return error;
    }
    return validator.finish();
}

}  // namespace velmor
