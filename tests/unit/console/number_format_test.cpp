/*
 * Checks the text writer and the number formats built on it. BytesWriter is tested for its move
 * from inline storage to the heap and for independent copies; the table tests then run
 * write_scaled_to, write_elapsed and write_byte_count through render and compare the text.
 */
#include "console/number_format.hpp"

#include <gtest/gtest.h>

namespace velmor::console {
namespace {

using std::chrono::nanoseconds;

// Runs f on a fresh writer and copies the view into a string, because the viewed bytes belong to
// the local writer.
template <class F>
std::string render(F f) {
    BytesWriter<32> out;
    f(out);
    return std::string(out.view());
}

TEST(BytesWriter, InlineUntilFullThenHeap) {
    BytesWriter<21> w;
    // These 20 bytes leave room for one more: the '5' fills all 21 inline bytes, and the '!' after
    // it is the first byte to spill.
    w.append("255.255.255.255:6553");
    w.push_back('5');
    EXPECT_EQ(w.view(), "255.255.255.255:65535");
    EXPECT_FALSE(w.spilled()) << "the longest IPv4 client text fits inline";
    w.push_back('!');
    EXPECT_TRUE(w.spilled());
    EXPECT_EQ(w.view(), "255.255.255.255:65535!");

    // The source has already spilled here, so the copy must duplicate heap bytes; clearing and
    // refilling w would show up in a shared buffer.
    BytesWriter<21> copy(w);
    w.clear();
    w.append("x");
    EXPECT_EQ(copy.view(), "255.255.255.255:65535!") << "copies own their bytes";
    copy = w;
    EXPECT_EQ(copy.view(), "x");
    BytesWriter<4> big;
    big.append(std::string(1000, 'a'));
    big.append_decimal(18446744073709551615ull);
    EXPECT_EQ(big.view(), std::string(1000, 'a') + "18446744073709551615");
}

// Values keep about three significant digits, round half up and drop trailing zeros: 9996/1000 is
// 9.996 and becomes 10, while 99949/1000 stays at 99.9. In the last row, adding half the divisor
// to the value would overflow 64 bits.
TEST(NumberFormat, ScaledValues) {
    struct Case {
        std::uint64_t value, divisor;
        const char* out;
    } cases[] = {
        {1500, 1000, "1.5u"},
        {1050, 1000, "1.05u"},
        {1000, 1000, "1u"},
        {9996, 1000, "10u"},
        {99949, 1000, "99.9u"},
        {99950, 1000, "100u"},
        {100499, 1000, "100u"},
        {100500, 1000, "101u"},
        {0, 1000, "0u"},
        {4, 1000, "0u"},
        {5, 1000, "0.01u"},
        {18446744073709551615ull, 1, "18446744073709551615u"},
        {18446744073709551615ull, 18446744073709551615ull, "1u"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render([&](TextWriter& o) { write_scaled_to(o, c.value, c.divisor, "u"); }),
                  c.out)
            << c.value << "/" << c.divisor;
    }
}

// The unit is chosen before rounding, so 999999999ns gives 1000ms and 59999ms gives 60s. From one
// minute on the remainder is cut, not rounded: 5m 7.999s gives 5m07s. Negative durations print as
// zero.
TEST(NumberFormat, Elapsed) {
    using namespace std::chrono_literals;
    struct Case {
        nanoseconds elapsed;
        const char* out;
    } cases[] = {
        {0ns, "0ms"},
        {400us, "0.4ms"},
        {40us + 999ns, "0.04ms"},
        {5680us, "5.68ms"},
        {250ms, "250ms"},
        {999999999ns, "1000ms"},
        {1234ms, "1.23s"},
        {1250ms, "1.25s"},
        {12500ms, "12.5s"},
        {59999ms, "60s"},
        {60s, "1m00s"},
        {5min + 7s + 999ms, "5m07s"},
        {3599s, "59m59s"},
        {2h + 5min + 59s, "2h05m"},
        {86399s, "23h59m"},
        {86400s + 2h + 59min, "1d02h"},
        {400 * 24h, "400d00h"},
        {-5ns, "0ms"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render([&](TextWriter& o) { write_elapsed(o, c.elapsed); }), c.out)
            << c.elapsed.count();
    }
}

// Units step by 1024 and are also chosen before rounding: 1048575 is one byte short of a mib and
// prints as 1024kib. Beyond tib there is no larger unit, so the number just grows.
TEST(NumberFormat, ByteCounts) {
    struct Case {
        std::uint64_t bytes;
        const char* out;
    } cases[] = {
        {0, "0b"},
        {512, "512b"},
        {1023, "1023b"},
        {1024, "1kib"},
        {1536, "1.5kib"},
        {5000, "4.88kib"},
        {1048575, "1024kib"},
        {1048576, "1mib"},
        {12897485, "12.3mib"},
        {std::uint64_t{2} << 30, "2gib"},
        {(std::uint64_t{1} << 40) + (std::uint64_t{1} << 34), "1.02tib"},
        {18446744073709551615ull, "16777216tib"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render([&](TextWriter& o) { write_byte_count(o, c.bytes); }), c.out) << c.bytes;
    }
}

}  // namespace
}  // namespace velmor::console
