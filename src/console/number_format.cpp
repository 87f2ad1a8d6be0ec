/*
 * Turns durations and byte counts into short text appended to a TextWriter. Both public writers
 * pick a unit by size, then hand a value and a divisor to the shared scaling routine; durations
 * from a minute up and counts under 1024 are written directly as whole numbers. Nothing is kept
 * between calls.
 */
#include "console/number_format.hpp"

#include <algorithm>

namespace velmor::console {

namespace {

constexpr std::uint64_t kSecondsPerMinute = 60;
constexpr std::uint64_t kSecondsPerHour = 3600;
constexpr std::uint64_t kSecondsPerDay = 86400;

// Expects a value below 100, since higher digits are dropped; 7 gives 07.
void append_two_digits(TextWriter& out, std::uint64_t value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

void write_scaled_to(TextWriter& out, std::uint64_t value, std::uint64_t divisor,
                     std::string_view unit) {
    using u128 = unsigned __int128;
    const std::uint64_t whole = value / divisor;
    if (whole >= 100) {
        // Summed in 128 bits because adding half the divisor to a value near the 64-bit maximum
        // would wrap.
        out.append_decimal(static_cast<std::uint64_t>((u128{value} + divisor / 2) / divisor));
        out.append(unit);
        return;
    }
    // Chosen from the unrounded quotient: 9996 / 1000 has whole 9, so scale is 100 and rounded is
    // 1000, printed as 10.
    const std::uint64_t scale = whole < 10 ? 100 : 10;
    const auto rounded = static_cast<std::uint64_t>((u128{value} * scale + divisor / 2) / divisor);
    out.append_decimal(rounded / scale);
    std::uint64_t decimals = rounded % scale;
    if (decimals != 0) {
        out.push_back('.');
        // The tenths digit is written even when 0: rounded 105 gives 1.05, while 150 leaves 0
        // after the 5 and ends as 1.5.
        if (scale == 100) {
            out.push_back(static_cast<char>('0' + decimals / 10));
            decimals %= 10;
        }
        if (decimals != 0) {
            out.push_back(static_cast<char>('0' + decimals));
        }
    }
    out.append(unit);
}

void write_elapsed(TextWriter& out, std::chrono::nanoseconds elapsed) {
    // Clamped before the cast, which would turn a negative count into a huge one.
    const auto total_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    const std::uint64_t secs = total_ns / 1'000'000'000;
    const std::uint64_t sub_ns = total_ns % 1'000'000'000;
    if (secs >= kSecondsPerDay) {
        out.append_decimal(secs / kSecondsPerDay);
        out.push_back('d');
        // 95000 s leaves 8600 after the day: 02 is written and the last 1400 s are dropped.
        append_two_digits(out, secs % kSecondsPerDay / kSecondsPerHour);
        out.push_back('h');
    } else if (secs >= kSecondsPerHour) {
        out.append_decimal(secs / kSecondsPerHour);
        out.push_back('h');
        append_two_digits(out, secs % kSecondsPerHour / kSecondsPerMinute);
        out.push_back('m');
    } else if (secs >= kSecondsPerMinute) {
        out.append_decimal(secs / kSecondsPerMinute);
        out.push_back('m');
        append_two_digits(out, secs % kSecondsPerMinute);
        out.push_back('s');
    } else if (secs >= 1) {
        write_scaled_to(out, secs * 1000 + sub_ns / 1'000'000, 1000, "s");
    } else {
        write_scaled_to(out, sub_ns / 1000, 1000, "ms");
    }
}

void write_byte_count(TextWriter& out, std::uint64_t bytes) {
    constexpr std::uint64_t kKib = std::uint64_t{1} << 10;
    constexpr std::uint64_t kMib = std::uint64_t{1} << 20;
    constexpr std::uint64_t kGib = std::uint64_t{1} << 30;
    constexpr std::uint64_t kTib = std::uint64_t{1} << 40;
    if (bytes < kKib) {
        out.append_decimal(bytes);
        out.push_back('b');
    } else if (bytes < kMib) {
        // The unit is fixed before rounding, so 1048575 bytes print as 1024kib.
        write_scaled_to(out, bytes, kKib, "kib");
    } else if (bytes < kGib) {
        write_scaled_to(out, bytes, kMib, "mib");
    } else if (bytes < kTib) {
        write_scaled_to(out, bytes, kGib, "gib");
    } else {
        write_scaled_to(out, bytes, kTib, "tib");
    }
}

}  // namespace velmor::console
