// `bind` entries: "unix:PATH", "fd://N" or a TCP "host:port" / "[host]:port". The host is
// kept as text; names and addresses are not resolved or checked here.

#include <limits>

#include "config/decimal_text.hpp"
#include "config/server_config.hpp"

namespace velmor {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kFdPrefix = "fd://";

std::unexpected<ConfigError> reject(std::string_view kind_word, std::string_view entry,
                                    std::string_view reason) {
    return std::unexpected(ConfigError::invalid_bind_target(kind_word, entry, reason));
}

}  // namespace

// The prefixes are tested before any colon search, otherwise "unix:80" would be taken as host
// "unix" with port 80.
std::expected<BindTarget, ConfigError> parse_bind_target(std::string_view entry, bool fd_is_unix) {
    BindTarget target;
    if (entry.starts_with(kUnixPrefix)) {
        if (entry.size() == kUnixPrefix.size()) {
            return reject("unix", entry, "path must not be empty");
        }
        target.kind = BindTarget::Kind::Unix;
        target.path = std::string(entry.substr(kUnixPrefix.size()));
        return target;
    }
    if (entry.starts_with(kFdPrefix)) {
        // A signed 64-bit decimal: one optional sign, then digits only.
        std::string_view rest = entry.substr(kFdPrefix.size());
        bool negative = false;
        if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
            negative = rest.front() == '-';
            rest.remove_prefix(1);
        }
        constexpr auto kMaxPositive =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // A negative text may reach 2^63, the magnitude of the smallest int64, so
        // "-9223372036854775808" parses here and is refused below as negative rather than as an
        // invalid value.
        auto magnitude =
            config_detail::parse_decimal_digits(rest, negative ? kMaxPositive + 1 : kMaxPositive);
        if (!magnitude) {
            return reject("fd", entry, "invalid value");
        }
        // "-0" passes and gives descriptor 0.
        if (negative && *magnitude != 0) {
            return reject("fd", entry, "must be non-negative");
        }
        target.kind = BindTarget::Kind::Fd;
        // The cast cannot overflow: a negative text only gets here as zero, and a positive one is
        // capped at the int64 maximum.
        target.fd = static_cast<std::int64_t>(*magnitude);
        target.fd_is_unix = fd_is_unix;
        return target;
    }

    std::string_view host;
    std::string_view port_text;
    if (entry.starts_with('[')) {
        const std::string_view inner = entry.substr(1);
        // For "[::1]:8080" the inner text is "::1]:8080" and the match is at 3, giving host "::1"
        // without brackets and port text "8080".
        const std::size_t close = inner.rfind("]:");
        if (close == std::string_view::npos) {
            return reject("TCP", entry, "expected host:port");
        }
        host = inner.substr(0, close);
        port_text = inner.substr(close + 2);
    } else {
        // The last colon splits, so colons earlier in the text stay in the host: "::1:80" gives
        // host "::1" and port 80.
        const std::size_t colon = entry.rfind(':');
        if (colon == std::string_view::npos) {
            return reject("TCP", entry, "expected host:port");
        }
        host = entry.substr(0, colon);
        port_text = entry.substr(colon + 1);
    }
    if (host.empty()) {
        return reject("TCP", entry, "host must not be empty");
    }
    // Port 0, leading zeros and one '+' are accepted, so "+080" is 80; an empty port text or 65536
    // is not.
    auto port = config_detail::parse_unsigned_text(port_text, 65535);
    if (!port) {
        return reject("TCP", entry, "invalid port");
    }
    target.kind = BindTarget::Kind::Tcp;
    target.host = std::string(host);
    target.port = static_cast<std::uint16_t>(*port);
    return target;
}

}  // namespace velmor
