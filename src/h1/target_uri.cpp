/*
 * Splits a target into scheme, authority and path-and-query by position, then checks the
 * characters of each part. The small predicates feed is_scheme, is_pct_text and
 * parse_host_and_port, and parse_target_uri combines those for both forms. The results are views,
 * so the target's text must outlive them. Whether an empty host or port is acceptable is decided
 * in parse_target_uri, since the two forms differ on it.
 */
#include "h1/target_uri.hpp"

#include "http/header_values.hpp"

namespace velmor::h1 {

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986 §2.3 unreserved and §2.2 sub-delims.
bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// RFC 3986 §3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) {
        return false;
    }
    for (char c : s.substr(1)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Every byte unreserved, a sub-delim, `extra` (when given) or part of a "%" HEXDIG HEXDIG.
bool is_pct_text(std::string_view s, char extra) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must exist before they are read: for "%4" at i = 0, 2 >= 2 fails the
            // text, while "%41" has size 3 and goes on.
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
                return false;
            }
            // Skips the two digits; the loop's own increment then passes the last of them.
            i += 2;
        } else if (!is_unreserved(c) && !is_sub_delim(c) && !(extra != '\0' && c == extra)) {
            return false;
        }
    }
    return true;
}

// An empty string passes, so "h:" is accepted here and the caller decides whether that will do.
bool is_port(std::string_view s) {
    for (char c : s) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// An IP literal's host keeps its brackets. A port that is absent (no colon) differs from one that
// is empty (a colon with nothing after it).
struct HostPort {
    std::string_view host;
    std::optional<std::string_view> port;
};

// RFC 3986 §3.2.2 host [ ":" port ]. The host may be empty here; callers decide.
std::optional<HostPort> parse_host_and_port(std::string_view s) {
    std::string_view host;
    std::string_view rest;
    if (!s.empty() && s[0] == '[') {
        // IP-literal: IPv6address or IPvFuture; their bytes are unreserved, sub-delims, ":".
        auto close = s.find(']');
        // A closing bracket at index 1 means "[]", a literal with nothing inside.
        if (close == std::string_view::npos || close == 1) {
            return std::nullopt;
        }
        for (char c : s.substr(1, close - 1)) {
            if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') {
                return std::nullopt;
            }
        }
        // For "[::1]:80" the bracket closes at 4, so the host is "[::1]" and the rest is ":80".
        host = s.substr(0, close + 1);
        rest = s.substr(close + 1);
    } else {
        auto colon = s.find(':');
        // Without a colon the position is npos, and substr then takes the whole string as the
        // host.
        host = s.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : s.substr(colon);
        if (!is_pct_text(host, '\0')) {  // reg-name (IPv4 addresses fit its syntax)
            return std::nullopt;
        }
    }
    if (rest.empty()) {
        return HostPort{host, std::nullopt};
    }
    // Refuses text stuck to a literal, as in "[::1]x", and a second colon outside brackets:
    // "a:b:1" leaves "b:1" as the port, which is not all digits.
    if (rest[0] != ':' || !is_port(rest.substr(1))) {
        return std::nullopt;
    }
    return HostPort{host, rest.substr(1)};
}

bool is_path_and_query(std::string_view s) {
    for (char c : s) {
        // Where char is signed, bytes from 0x80 on are negative and would count as below 0x20; the
        // cast lets them pass.
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<TargetUri> parse_target_uri(std::string_view target) {
    auto colon = target.find(':');
    // The "://" test keeps "host:443" out of this branch. "urn:x" falls through as well and fails
    // below, because "x" is not a port.
    if (colon != std::string_view::npos && target.substr(colon).starts_with("://") &&
        is_scheme(target.substr(0, colon))) {
        std::string_view scheme = target.substr(0, colon);
        std::string_view rest = target.substr(colon + 3);
        auto authority_end = rest.find_first_of("/?");
        std::string_view authority = rest.substr(0, authority_end);
        std::string_view path_and_query = authority_end == std::string_view::npos
                                              ? std::string_view{}
                                              : rest.substr(authority_end);

        std::string_view host_port = authority;
        // The split is at the first "@". A second one lands in the host or port, where it is not
        // an allowed character, so "u@v@h" is refused.
        if (auto at = authority.find('@'); at != std::string_view::npos) {
            if (!is_pct_text(authority.substr(0, at), ':')) {
                return std::nullopt;
            }
            host_port = authority.substr(at + 1);
        }
        auto parsed = parse_host_and_port(host_port);
        if (!parsed) {
            return std::nullopt;
        }
        bool http_scheme =
            ascii_equal_ignore_case(scheme, "http") || ascii_equal_ignore_case(scheme, "https");
        if (http_scheme && parsed->host.empty()) {
            return std::nullopt;
        }
        if (!is_path_and_query(path_and_query)) {
            return std::nullopt;
        }
        return TargetUri{scheme, authority, path_and_query};
    }

    // authority-form: uri-host ":" port
    auto parsed = parse_host_and_port(target);
    // Stricter than the absolute form: "h" and "h:" both fail here. Userinfo fails earlier, since
    // "@" is not allowed in a host.
    if (!parsed || parsed->host.empty() || !parsed->port || parsed->port->empty()) {
        return std::nullopt;
    }
    return TargetUri{std::nullopt, target, {}};
}

}  // namespace velmor::h1
