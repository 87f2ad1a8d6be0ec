#pragma once
// The rules every response head passes through before it is serialised, on every
// protocol: one scan of the header list, the default `server` / `date` headers and the
// configured extra headers, and the content-length rewrite of a response whose body
// length is known. Pure code over the header list; nothing here can fail.
//
// Header names in a list are validated lower-case tokens, so every name comparison below
// is an exact byte comparison.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "config/server_config.hpp"
#include "http/header_values.hpp"
#include "http/payload.hpp"

namespace velmor::http {

// The content length a header list declares.
struct DeclaredContentLength {
    enum class Kind : std::uint8_t {
        None = 0,     // no content-length header
        Valid = 1,    // exactly one, with a valid value
        Invalid = 2,  // unparsable, or more than one content-length header
    };
    Kind kind = Kind::None;
    std::uint64_t value = 0;  // meaningful for Valid only

    static DeclaredContentLength none() { return {}; }
    static DeclaredContentLength valid(std::uint64_t length) { return {Kind::Valid, length}; }
    static DeclaredContentLength invalid() { return {Kind::Invalid, 0}; }

    // The declared length when it is valid.
    std::optional<std::uint64_t> valid_value() const {
        if (kind == Kind::Valid) {
            return value;
        }
        return std::nullopt;
    }
    friend bool operator==(const DeclaredContentLength&, const DeclaredContentLength&) = default;
};

// The default fields the server adds.
inline constexpr std::string_view kServerHeaderName = "server";
inline constexpr std::string_view kServerHeaderValue = "velmor";
inline constexpr std::string_view kDateHeaderName = "date";

// The most entries the server itself appends to a response's list before the configured
// headers: content-length, server and date. A list made with this much spare room is not
// grown (reallocated) on the network thread for a usual response.
inline constexpr std::size_t kMostAddedResponseHeaders = 3;

// What one pass over a response header list found.
struct ResponseHeaderScan {
    DeclaredContentLength content_length;
    bool has_server = false;
    bool has_date = false;
    friend bool operator==(const ResponseHeaderScan&, const ResponseHeaderScan&) = default;
};

// Scans `headers` once. The first content-length header is read with
// parse_content_length_header (trimmed, 1 to 20 digits, fits 64 bits); any second one
// makes the declared length invalid, even with the same value, so that a complete
// response is always rewritten to carry a single content-length (RFC 9110 §8.6).
ResponseHeaderScan inspect_response_headers(const ResponseHeaders& headers);

// Appends, in this order: ("server", "velmor") when `config.server_header` is on and the
// list has no server header; ("date", the current IMF-fixdate from `config.date_cache`)
// when `config.date_header` is on and the list has no date header; then every configured
// response header, unconditionally (a configured header is added even when the list
// already has one of that name, and never replaces or merges with it). Updates `scan`'s
// flags. Called once per response head, just before it is serialised.
void apply_default_response_headers_with_scan(ResponseHeaders& headers, ResponseHeaderScan& scan,
                                              const ServerConfig& config);

// Which of the server's own fields a response gets: each one the configuration asks for and
// the application did not set.
struct DefaultFieldsDue {
    bool server;
    bool date;
};
inline DefaultFieldsDue default_fields_due(const ResponseHeaderScan& scan,
                                           const ServerConfig& config) {
    return {config.server_header && !scan.has_server, config.date_header && !scan.has_date};
}

// The fields apply_default_response_headers_with_scan would append, in its order, handed
// to `emit(name, value)` as byte spans instead: for a transport that writes them straight
// into its head and leaves the list alone. The date's view lives until the calling thread
// next asks the date cache; `scan` is not updated.
template <class Emit>
void for_each_default_response_header(const ResponseHeaderScan& scan, const ServerConfig& config,
                                      Emit&& emit) {
    const DefaultFieldsDue due = default_fields_due(scan, config);
    if (due.server) {
        emit(as_bytes(kServerHeaderName), as_bytes(kServerHeaderValue));
    }
    if (due.date) {
        emit(as_bytes(kDateHeaderName), config.date_cache.current_view());
    }
    for (const auto& configured : config.response_headers) {
        emit(configured.name.span(), configured.value.span());
    }
}

// Leaves `headers` with exactly one content-length header stating `length`: unchanged when
// `scan` already declares exactly that valid length; otherwise the first content-length
// header gets the decimal value in place (its position is kept), every later one is
// removed, and one is appended at the end when there was none. `scan`'s content length
// becomes valid `length`.
void canonicalize_fixed_length_response_headers_with_scan(ResponseHeaders& headers,
                                                          ResponseHeaderScan& scan,
                                                          std::uint64_t length);

// Removes every content-length header from `headers`, keeping the others in order; `scan`'s
// content length becomes none. For a head that states no length.
void remove_content_length_headers_with_scan(ResponseHeaders& headers, ResponseHeaderScan& scan);

}  // namespace velmor::http
