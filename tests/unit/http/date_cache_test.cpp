#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "config/server_config.hpp"

namespace velmor {
namespace {

TEST(FormatImfFixdate, KnownSeconds) {
    struct Case {
        std::uint64_t second;
        const char* expected;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  // RFC 9110 §5.6.7
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
        {1709251200, "Fri, 01 Mar 2024 00:00:00 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        // Past the last four-digit year the value stays at its last second (29 bytes).
        {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {UINT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_imf_fixdate(c.second), c.expected) << c.second;
    }
}

// Agrees with the C library's broken-down UTC time over many seconds.
TEST(FormatImfFixdate, AgreesWithGmtime) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::uint64_t> any_second(0, 253402300799ULL);
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t s = any_second(rng);
        time_t t = static_cast<time_t>(s);
        struct tm tm{};
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                      days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        ASSERT_EQ(format_imf_fixdate(s), expected) << s;
    }
}

TEST(DateCache, SharesTheValueWithinASecondAndRenewsAfter) {
    DateCache cache;
    Bytes a = cache.value_for(784111777);
    Bytes b = cache.value_for(784111777);
    EXPECT_EQ(a, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(a.data(), b.data());  // the same buffer, not a new format

    Bytes c = cache.value_for(784111778);
    EXPECT_EQ(c, "Sun, 06 Nov 1994 08:49:38 GMT");
    EXPECT_EQ(a, "Sun, 06 Nov 1994 08:49:37 GMT");  // handed-out values never change

    // Any second other than the cached one is renewed, an earlier one included; second 0
    // is a real second, not an empty cache.
    EXPECT_EQ(cache.value_for(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(cache.value_for(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(DateCache, CurrentIsTheWallClockSecond) {
    DateCache cache;
    auto before = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    Bytes now = cache.current();
    auto after = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    ASSERT_EQ(now.size(), 29u);
    bool matches = false;
    for (auto s = before; s <= after; ++s) {
        matches = matches || now == format_imf_fixdate(static_cast<std::uint64_t>(s));
    }
    EXPECT_TRUE(matches) << now.view();
}

// Readers and renewers at once: every value read is the exact text of the second asked.
TEST(DateCache, ConcurrentReadersAndRenewals) {
    DateCache cache;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&cache, &wrong, t] {
            for (int i = 0; i < 20000; ++i) {
                std::uint64_t second = 1000000000 + static_cast<std::uint64_t>((i / 50 + t) % 3);
                if (cache.value_for(second) != format_imf_fixdate(second)) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velmor
