/*
 * Scans header text in place: the string results are views into the caller's value and must not
 * outlive its bytes. The comma-list readers share for_each_comma_item, which hands them trimmed
 * items until they have their answer; it ignores quotes, while last_csv_token tracks them itself.
 * The body accounting keeps a running total that saturates instead of wrapping.
 */
#include "http/header_values.hpp"

#include <cstring>
#include <limits>

namespace velmor {

std::string_view last_csv_token(std::string_view value) {
    bool in_quotes = false;
    std::size_t last_sep = std::string_view::npos;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '"') {
            in_quotes = !in_quotes;
        } else if (c == '\\') {
            if (in_quotes) {
                ++i;  // the escaped byte is not special
            }
        } else if (c == ',' && !in_quotes) {
            last_sep = i;
        }
    }
    // Without a separator the whole value is the item; after a trailing comma the item is empty.
    // An unclosed quote hides later commas, so `a, "b, c` yields `"b, c`.
    std::string_view tail = last_sep == std::string_view::npos ? value : value.substr(last_sep + 1);
    return trim_ascii_whitespace(tail);
}

std::string_view normalize_forwarded_value(std::string_view value) {
    std::string_view v = trim_ascii_whitespace(value);
    while (!v.empty() && v.front() == '"') {
        v.remove_prefix(1);
    }
    while (!v.empty() && v.back() == '"') {
        v.remove_suffix(1);
    }
    return v;
}

std::optional<HostPort> parse_host_port(std::string_view value) {
    if (value.empty()) {
        return std::nullopt;
    }
    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    if (value.front() == '[') {
        auto close = value.find(']', 1);
        // `[::1]:8000` splits into host `::1` and port text `8000`; empty brackets or a missing
        // `]` are invalid.
        if (close == std::string_view::npos || close == 1) {
            return std::nullopt;
        }
        host = value.substr(1, close - 1);
        if (close + 1 == value.size()) {
            return HostPort{host, std::nullopt};
        }
        if (value[close + 1] != ':') {
            return std::nullopt;
        }
        port_text = value.substr(close + 2);
        has_port = true;
    } else {
        auto colon = value.rfind(':');
        if (colon == std::string_view::npos) {
            return HostPort{value, std::nullopt};
        }
        std::string_view before = value.substr(0, colon);
        // Two or more colons without brackets mean a bare IPv6 text, so `::1` is all host and its
        // last group is not read as a port.
        if (before.find(':') != std::string_view::npos) {
            return HostPort{value, std::nullopt};
        }
        if (before.empty()) {
            return std::nullopt;
        }
        host = before;
        port_text = value.substr(colon + 1);
        has_port = true;
    }
    if (has_port) {
        auto port = parse_port_digits(port_text);
        if (!port) {
            return std::nullopt;
        }
        return HostPort{host, port};
    }
    return HostPort{host, std::nullopt};
}

namespace {

// Calls f(item) for every comma item, trimmed; stops when f returns false.
template <class F>
void for_each_comma_item(ByteSpan value, F&& f) {
    // An empty value still yields one empty item, and a trailing comma yields an empty last one,
    // so callbacks must cope with empty items.
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        while (end < value.size() && value[end] != ',') {
            ++end;
        }
        if (!f(trim_ascii_whitespace(value.subspan(start, end - start)))) {
            return;
        }
        if (end >= value.size()) {
            return;
        }
        start = end + 1;
    }
}

}  // namespace

bool header_contains_token(ByteSpan value) {
    bool found = false;
    for_each_comma_item(value, [&](ByteSpan item) {
        if (ascii_equal_ignore_case(item, "trailers")) {
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

bool header_is_single_token(ByteSpan value) {
    int items = 0;
    bool chunked = false;
    for_each_comma_item(value, [&](ByteSpan item) {
        // Empty items do not count, so `chunked,` passes, while `gzip, chunked` stops at its
        // second item and fails.
        if (item.empty()) {
            return true;
        }
        ++items;
        if (items > 1) {
            return false;
        }
        chunked = ascii_equal_ignore_case(item, "chunked");
        return true;
    });
    return items == 1 && chunked;
}

ConnectionTokens parse_connection_header_tokens(ByteSpan value) {
    ConnectionTokens t;
    for_each_comma_item(value, [&](ByteSpan item) {
        if (ascii_equal_ignore_case(item, "close")) {
            t.close = true;
        } else if (ascii_equal_ignore_case(item, "upgrade")) {
            t.upgrade = true;
        } else if (ascii_equal_ignore_case(item, "http2-settings")) {
            t.http2_settings = true;
        }
        return !(t.close && t.upgrade && t.http2_settings);
    });
    return t;
}

std::optional<std::uint64_t> parse_content_length_header(ByteSpan value) {
    ByteSpan digits = trim_ascii_whitespace(value);
    // The largest 64-bit value has 20 digits; longer text is refused even when the excess is
    // leading zeros.
    if (digits.empty() || digits.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (auto c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        std::uint64_t d = c - '0';
        // Tested before multiplying, since the result could wrap. With v at 1844674407370955161 a
        // next digit of 5 just fits and 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            return std::nullopt;
        }
        v = v * 10 + d;
    }
    return v;
}

RequestBodyVerdict RequestBodyState::check_next(std::uint64_t length) const {
    std::uint64_t total = received + length;
    // A wrapped unsigned sum is smaller than what it started from; pinning it at the maximum keeps
    // it from passing as a small total.
    if (total < received) {
        total = std::numeric_limits<std::uint64_t>::max();
    }
    // The limit comes first, so a chunk that passes both bounds reports ExceedsLimit.
    if (limit && total > *limit) {
        return RequestBodyVerdict::ExceedsLimit;
    }
    if (declared_length && total > *declared_length) {
        return RequestBodyVerdict::ExceedsDeclaredLength;
    }
    return RequestBodyVerdict::Ok;
}

RequestBodyVerdict RequestBodyState::record_chunk(std::uint64_t length) {
    // The verdict must be taken before received changes, or the chunk would count twice. The bytes
    // are counted whatever the verdict.
    auto verdict = check_next(length);
    std::uint64_t total = received + length;
    received = total < received ? std::numeric_limits<std::uint64_t>::max() : total;
    if (counter) {
        counter->fetch_add(length, std::memory_order_relaxed);
    }
    return verdict;
}

}  // namespace velmor
