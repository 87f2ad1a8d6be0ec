#include "http/response_headers.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <string_view>

#include "common/smallvec_deque.hpp"
#include "http/header_values.hpp"

namespace velmor::http {

namespace {

constexpr std::string_view kContentLength = "content-length";

// Appended pairs must be valid header fields; the configured ones were validated when the
// configuration was read and the others are made here, so a failure is a broken invariant.
void check_appended_field(const ResponseHeader& field) {
    if (!is_valid_response_header_name(field.name.span()) ||
        !is_valid_response_header_value(field.value.span())) {
        internal_invariant_failed("a default or configured response header is not a valid field");
    }
}

// The decimal texts of the lengths below kTabledLengths, four characters apart and built at
// compile time: the content-length value of most small responses is a view of this table,
// so a response does not allocate (and a network thread release) a block for its digits.
constexpr std::size_t kTabledLengths = 10000;
constexpr std::size_t kTabledDigits = 4;
constexpr auto kLengthTexts = [] {
    std::array<char, kTabledLengths * kTabledDigits> table{};
    for (std::size_t n = 0; n < kTabledLengths; ++n) {
        char reversed[kTabledDigits] = {};
        std::size_t count = 0;
        std::size_t rest = n;
        do {
            reversed[count++] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        for (std::size_t i = 0; i < count; ++i) {
            table[n * kTabledDigits + i] = reversed[count - 1 - i];
        }
    }
    return table;
}();

PayloadBytes length_text(std::uint64_t length) {
    if (length < kTabledLengths) {
        std::size_t count = length < 10 ? 1 : length < 100 ? 2 : length < 1000 ? 3 : 4;
        return PayloadBytes::from_static(
            std::string_view(kLengthTexts.data() + length * kTabledDigits, count));
    }
    char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    if (ec != std::errc{}) {
        internal_invariant_failed("a 64-bit length does not fit its decimal buffer");
    }
    return PayloadBytes(Bytes::copy_from(std::string_view(digits, end - digits)));
}

}  // namespace

ResponseHeaderScan inspect_response_headers(const ResponseHeaders& headers) {
    ResponseHeaderScan scan;
    bool seen_content_length = false;
    for (const auto& field : headers) {
        std::string_view name = field.name.view();
        if (name == kDateHeaderName) {
            scan.has_date = true;
        } else if (name == kServerHeaderName) {
            scan.has_server = true;
        } else if (name == kContentLength) {
            if (seen_content_length) {
                scan.content_length = DeclaredContentLength::invalid();
                continue;
            }
            seen_content_length = true;
            auto parsed = parse_content_length_header(field.value.span());
            scan.content_length =
                parsed ? DeclaredContentLength::valid(*parsed) : DeclaredContentLength::invalid();
        }
    }
    return scan;
}

void apply_default_response_headers_with_scan(ResponseHeaders& headers, ResponseHeaderScan& scan,
                                              const ServerConfig& config) {
    const DefaultFieldsDue due = default_fields_due(scan, config);
    headers.reserve(headers.size() + (due.server ? 1 : 0) + (due.date ? 1 : 0) +
                    config.response_headers.size());
    if (due.server) {
        headers.push_back(ResponseHeader::from_static(kServerHeaderName, kServerHeaderValue));
        scan.has_server = true;
    }
    if (due.date) {
        // The date cache checks its value when it formats one.
        headers.push_back(ResponseHeader{PayloadBytes::from_static(kDateHeaderName),
                                         PayloadBytes(config.date_cache.current())});
        scan.has_date = true;
    }
    for (const auto& configured : config.response_headers) {
        ResponseHeader field{PayloadBytes(configured.name), PayloadBytes(configured.value)};
        check_appended_field(field);
        headers.push_back(std::move(field));
    }
}

void canonicalize_fixed_length_response_headers_with_scan(ResponseHeaders& headers,
                                                          ResponseHeaderScan& scan,
                                                          std::uint64_t length) {
    if (scan.content_length == DeclaredContentLength::valid(length)) {
        return;
    }
    PayloadBytes text = length_text(length);

    bool replaced = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (headers[i].name.view() == kContentLength) {
            if (replaced) {
                continue;  // a later content-length header is removed
            }
            headers[i].value = text;
            replaced = true;
        }
        if (kept != i) {
            headers[kept] = std::move(headers[i]);
        }
        ++kept;
    }
    headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(kept), headers.end());
    if (!replaced) {
        // Room for the server and date headers too, which the default headers add next:
        // one allocation instead of one per growth.
        headers.reserve(headers.size() + kMostAddedResponseHeaders);
        headers.push_back(ResponseHeader{PayloadBytes::from_static(kContentLength), text});
    }
    scan.content_length = DeclaredContentLength::valid(length);
}

void remove_content_length_headers_with_scan(ResponseHeaders& headers, ResponseHeaderScan& scan) {
    std::erase_if(headers,
                  [](const ResponseHeader& field) { return field.name.view() == kContentLength; });
    scan.content_length = DeclaredContentLength::none();
}

}  // namespace velmor::http
