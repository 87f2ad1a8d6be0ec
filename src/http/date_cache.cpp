// The cached `date` header value (declared with the configuration record, whose only
// mutable part it is) and its IMF-fixdate formatting.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/smallvec_deque.hpp"
#include "config/server_config.hpp"
#include "http/payload.hpp"

namespace velmor {

namespace {

// 9999-12-31T23:59:59Z, the last second with a four-digit year. Later seconds are
// formatted as this one so that the value always has the fixed 29 bytes of RFC 9110
// §5.6.7; a wall clock never gets there.
constexpr std::uint64_t kLastFourDigitYearSecond = 253402300799;

constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void put_digits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

std::uint64_t wall_clock_second() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before the epoch counts as the epoch.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

// Calendar arithmetic only (std::chrono's proleptic Gregorian calendar): no gmtime, no
// strftime, so the result depends on neither the locale nor the time-zone state, and the
// function is safe on any thread.
std::string format_imf_fixdate(std::uint64_t unix_second) {
    using namespace std::chrono;
    if (unix_second > kLastFourDigitYearSecond) {
        unix_second = kLastFourDigitYearSecond;
    }
    auto secs = static_cast<std::int64_t>(unix_second);
    sys_days day{days{secs / 86400}};
    auto in_day = static_cast<unsigned>(secs % 86400);
    year_month_day ymd{day};
    weekday wd{day};

    // "Sun, 06 Nov 1994 08:49:37 GMT"
    std::string out = "Www, DD Mmm YYYY HH:MM:SS GMT";
    out.replace(0, 3, kDayNames[wd.c_encoding()]);
    put_digits(&out[5], static_cast<unsigned>(ymd.day()), 2);
    out.replace(8, 3, kMonthNames[static_cast<unsigned>(ymd.month()) - 1]);
    put_digits(&out[12], static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
    put_digits(&out[17], in_day / 3600, 2);
    put_digits(&out[20], in_day / 60 % 60, 2);
    put_digits(&out[23], in_day % 60, 2);
    return out;
}

Bytes DateCache::value_for(std::uint64_t unix_second) {
    {
        std::shared_lock read(lock_);
        if (second_ == unix_second && !value_.empty()) {
            return value_;  // shares the cached buffer
        }
    }
    // Format outside the lock; the exclusive lock only covers the store. Threads crossing
    // into a new second together may each store; the last store wins, and a cache left
    // with an older second is renewed by the next reader.
    Bytes fresh = Bytes::copy_from(format_imf_fixdate(unix_second));
    {
        std::unique_lock write(lock_);
        second_ = unix_second;
        value_ = fresh;
    }
    return fresh;
}

namespace {

// Every response of every network thread asks for the value. Taking it from the shared
// cache each time would cost a lock and a reference count on one cache line all threads
// write; each thread keeps its own copy instead, renewed once a second. The value depends
// on the second alone, so the copy serves any cache.
const Bytes& thread_copy(DateCache& cache) {
    struct ThreadCopy {
        std::uint64_t second = 0;
        Bytes value;
    };
    thread_local ThreadCopy mine;
    const std::uint64_t second = wall_clock_second();
    if (mine.second != second || mine.value.empty()) {
        mine.value = Bytes::copy_from(cache.value_for(second).span());
        mine.second = second;
        // Checked here, once a second, rather than on every response that carries it.
        if (!is_valid_response_header_value(mine.value.span())) {
            internal_invariant_failed("the formatted date is not a valid header value");
        }
    }
    return mine.value;
}

}  // namespace

Bytes DateCache::current() {
    return thread_copy(*this);
}

std::span<const std::uint8_t> DateCache::current_view() {
    return thread_copy(*this).span();
}

}  // namespace velmor
