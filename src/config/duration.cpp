#include <algorithm>
#include <bit>
#include <cstdint>

#include "config/server_config.hpp"

namespace velmor {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr int kMantissaBits = 52;
constexpr int kExponentBias = 1075;  // bias 1023 plus the 52 fraction bits

}  // namespace

std::expected<Duration, ConfigError> finite_duration(std::string_view key, double seconds) {
    const auto bits = std::bit_cast<std::uint64_t>(seconds);
    const bool negative = (bits >> 63) != 0;
    const auto biased = static_cast<int>((bits >> kMantissaBits) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << kMantissaBits) - 1);

    if (biased == 0x7FF) {
        return std::unexpected(ConfigError::non_finite_duration(key));  // NaN, infinities
    }
    if (biased == 0 && fraction == 0) {
        return Duration{};  // +0.0 and -0.0
    }
    if (negative) {
        return std::unexpected(ConfigError::non_finite_duration(key));
    }

    // The exact value is mantissa * 2^exponent.
    const std::uint64_t mantissa =
        biased == 0 ? fraction : (fraction | (std::uint64_t{1} << kMantissaBits));
    const int exponent = (biased == 0 ? 1 : biased) - kExponentBias;

    if (exponent >= 0) {
        // A whole number of seconds; it must stay below 2^64.
        if (std::bit_width(mantissa) + exponent > 64) {
            return std::unexpected(ConfigError::out_of_range(key, "below 2^64 seconds"));
        }
        return Duration{mantissa << exponent, 0};
    }

    const int shift = -exponent;
    const std::uint64_t secs = shift >= 64 ? 0 : mantissa >> shift;
    const std::uint64_t sub = shift >= 64 ? mantissa : mantissa & ((std::uint64_t{1} << shift) - 1);
    // sub / 2^shift seconds, times 10^9, rounded to the nearest integer with ties to even.
    // sub * 10^9 < 2^83, so for shift >= 128 the result is below half a nanosecond.
    std::uint64_t nanos = 0;
    if (shift < 128) {
        using u128 = unsigned __int128;
        const u128 product = static_cast<u128>(sub) * kNanosPerSecond;
        u128 quotient = product >> shift;
        const u128 remainder = product & ((u128{1} << shift) - 1);
        const u128 half = u128{1} << (shift - 1);
        if (remainder > half || (remainder == half && (quotient & 1) != 0)) {
            ++quotient;
        }
        nanos = static_cast<std::uint64_t>(quotient);
    }
    if (nanos == kNanosPerSecond) {
        // Below 2^53 seconds whenever there is a fraction, so the carry cannot overflow.
        return Duration{secs + 1, 0};
    }
    return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

std::expected<OptionalDuration, ConfigError> optional_duration(std::string_view key,
                                                               double seconds) {
    if (seconds == 0.0) {
        return OptionalDuration{};  // exactly zero, either sign: off
    }
    auto duration = finite_duration(key, seconds);
    if (!duration) {
        return std::unexpected(std::move(duration.error()));
    }
    return OptionalDuration{*duration};
}

std::chrono::nanoseconds timer_span(Duration d) {
    return std::chrono::seconds(std::min(d.secs, kFarDeadlineSeconds)) +
           std::chrono::nanoseconds(d.nanos);
}

std::optional<std::chrono::nanoseconds> timer_span(const OptionalDuration& d) {
    if (!d) {
        return std::nullopt;
    }
    return timer_span(*d);
}

}  // namespace velmor
