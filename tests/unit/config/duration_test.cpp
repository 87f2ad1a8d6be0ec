#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/server_config.hpp"

namespace velmor {
namespace {

TEST(FiniteDuration, RoundsTheExactBinaryValue) {
    // Expected values computed with exact rational arithmetic.
    struct Case {
        double seconds;
        std::uint64_t secs;
        std::uint32_t nanos;
        const char* what;
    } cases[] = {
        {0.0, 0, 0, "zero"},
        {-0.0, 0, 0, "negative zero is zero"},
        {0.0009765625, 0, 976562, "2^-10 s is 976562.5 ns: tie to even (down)"},
        {0.0029296875, 0, 2929688, "3 * 2^-10 s is 2929687.5 ns: tie to even (up)"},
        {1.0000000005, 1, 1, "binary value just above the half"},
        {0.9999999996, 1, 0, "fraction rounds up into the seconds"},
        {0.1, 0, 100000000, "0.1"},
        {1e-9, 0, 1, "one nanosecond"},
        {2.5e-9, 0, 3, "2.5e-9 lies above 2.5 ns"},
        {5e-10, 0, 1, "5e-10 lies above half a nanosecond"},
        {1e-12, 0, 0, "below half a nanosecond"},
        {5e-324, 0, 0, "smallest subnormal"},
        {123456.789, 123456, 789000000, "seconds and fraction"},
        {4503599627370495.5, 4503599627370495, 500000000, "largest double with a fraction bit"},
        {18446744073709549568.0, 18446744073709549568ull, 0, "largest double below 2^64"},
    };
    for (const auto& c : cases) {
        auto d = finite_duration("k", c.seconds);
        ASSERT_TRUE(d.has_value()) << c.what;
        EXPECT_EQ(d->secs, c.secs) << c.what;
        EXPECT_EQ(d->nanos, c.nanos) << c.what;
    }
}

TEST(FiniteDuration, RefusesNonFiniteNegativeAndTooLarge) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {std::nan(""), inf, -inf, -1.0, -1e-300, -5e-324}) {
        auto d = finite_duration("timeout_handshake", bad);
        ASSERT_FALSE(d.has_value()) << bad;
        EXPECT_EQ(d.error().to_string(), "timeout_handshake must be a finite non-negative number");
    }
    for (double big : {18446744073709551616.0, 1e300, std::numeric_limits<double>::max()}) {
        auto d = finite_duration("timeout_keep_alive", big);
        ASSERT_FALSE(d.has_value()) << big;
        EXPECT_EQ(d.error().kind, ConfigErrorKind::OutOfRange);
        EXPECT_EQ(d.error().to_string(), "timeout_keep_alive must be below 2^64 seconds");
    }
}

TEST(OptionalDuration, ZeroIsOffAndTinyIsPresent) {
    EXPECT_EQ(optional_duration("k", 0.0).value(), std::nullopt);
    EXPECT_EQ(optional_duration("k", -0.0).value(), std::nullopt);
    EXPECT_EQ(optional_duration("k", 1e-12).value(), (Duration{0, 0}));
    EXPECT_EQ(optional_duration("k", 2.5).value(), (Duration{2, 500000000}));
    auto nan = optional_duration("timeout_keep_alive", std::nan(""));
    ASSERT_FALSE(nan.has_value());
    EXPECT_EQ(nan.error().to_string(), "timeout_keep_alive must be a finite non-negative number");
    EXPECT_FALSE(optional_duration("k", -3.0).has_value());
}

// What a timer waits for a setting: the nanoseconds are kept, and seconds too many for
// the timer's 64-bit nanosecond count are cut to about 30 years instead of overflowing.
TEST(TimerSpan, KeepsNanosecondsAndCapsFarDeadlines) {
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    constexpr std::uint64_t far = kFarDeadlineSeconds;
    struct Case {
        const char* name;
        Duration d;
        nanoseconds span;
    } cases[] = {
        {"zero", {0, 0}, nanoseconds(0)},
        {"seconds and nanoseconds", {2, 500'000'000}, nanoseconds(2'500'000'000)},
        {"just below the cap", {far - 1, 999'999'999}, seconds(far) - nanoseconds(1)},
        {"at the cap", {far, 0}, seconds(far)},
        {"past the cap", {far + 1, 0}, seconds(far)},
        {"2^64 - 1 seconds",
         {std::numeric_limits<std::uint64_t>::max(), 999'999'999},
         seconds(far) + nanoseconds(999'999'999)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(timer_span(c.d), c.span) << c.name;
        EXPECT_EQ(timer_span(OptionalDuration(c.d)), c.span) << c.name;
    }
    EXPECT_EQ(timer_span(OptionalDuration()), std::nullopt);
}

}  // namespace
}  // namespace velmor
