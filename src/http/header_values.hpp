#pragma once
// Small pure readers of request header values (over the byte helpers of common/ascii.hpp),
// shared by the HTTP/1.1 parser, the HTTP/2
// request decoder, the trusted proxy-header rules and the response header scan, and the
// request-body accounting record. None of them allocates or fails loudly: a value that does
// not fit its grammar reads as invalid, absent or false and the caller decides.
//
// ASCII whitespace here is SP, HT, LF, FF and CR (never VT).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/ascii.hpp"
#include "common/error.hpp"

namespace velmor {

// The last comma-separated item, trimmed; commas inside double-quoted strings (with
// backslash escapes) do not separate. No quotes are removed.
std::string_view last_csv_token(std::string_view value);
// Trimmed, then every leading and trailing double quote removed.
std::string_view normalize_forwarded_value(std::string_view value);

struct HostPort {
    std::string_view host;  // never empty when valid
    std::optional<std::uint16_t> port;
};
// host[:port], [ipv6][:port] or a bare IPv6 text; invalid gives nullopt.
std::optional<HostPort> parse_host_port(std::string_view value);

// Some comma item of the value, trimmed, is "trailers" in any case.
bool header_contains_token(ByteSpan value);
// Exactly one non-empty comma item, and it is "chunked" in any case.
bool header_is_single_token(ByteSpan value);

struct ConnectionTokens {
    bool close = false;
    bool upgrade = false;
    bool http2_settings = false;
};
ConnectionTokens parse_connection_header_tokens(ByteSpan value);

// Trimmed, then 1 to 20 ASCII digits fitting an unsigned 64-bit number.
std::optional<std::uint64_t> parse_content_length_header(ByteSpan value);

enum class RequestBodyVerdict : std::uint8_t {
    Ok = 0,
    ExceedsLimit = 1,
    ExceedsDeclaredLength = 2
};

// Request-body accounting against the declared length and the configured limit.
struct RequestBodyState {
    std::optional<std::uint64_t> declared_length;
    std::optional<std::uint64_t> limit;
    std::uint64_t received = 0;
    // The access log's received-byte counter, when one exists.
    std::shared_ptr<std::atomic<std::uint64_t>> counter;

    // Counts `length` more bytes; reaching a limit exactly is Ok, only passing it is not.
    RequestBodyVerdict record_chunk(std::uint64_t length);
    // The verdict for `length` more bytes without counting them.
    RequestBodyVerdict check_next(std::uint64_t length) const;
};

}  // namespace velmor
