#pragma once
// The access log's compact numbers: durations and byte counts with a few significant
// digits, formatted with integer arithmetic only.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "console/bytes_writer.hpp"

namespace velmor::console {

// value / divisor with a unit: 100 and more as a whole number (round half up); below 10
// with two decimals and below 100 with one (chosen before rounding, round half up), a
// zero last decimal left out (1.50 -> 1.5, 1.00 -> 1; 9.996 -> 10). `divisor` > 0.
void write_scaled_to(TextWriter& out, std::uint64_t value, std::uint64_t divisor,
                     std::string_view unit);

// 1d02h, 2h05m, 5m07s (larger units truncated); 1.25s from whole milliseconds under a
// minute; 5.68ms from whole microseconds under a second. A negative duration counts as 0.
void write_elapsed(TextWriter& out, std::chrono::nanoseconds elapsed);

// 512b, 1.5kib, 12.3mib, 2gib, 1.02tib (binary multiples).
void write_byte_count(TextWriter& out, std::uint64_t bytes);

}  // namespace velmor::console
