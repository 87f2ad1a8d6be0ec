// IPv4 and IPv6 address texts: the strict input forms (dotted decimal without leading
// zeros; RFC 4291 section 2.2) and the canonical output of RFC 5952.

#include <cstdint>

#include "common/ascii.hpp"
#include "config/server_config.hpp"

namespace velmor {

namespace {

constexpr std::size_t kIpv6Groups = 8;
constexpr std::size_t kMaxHexDigitsPerGroup = 4;  // RFC 4291 section 2.2: one to four

// Four dotted decimal parts into out[0..3].
bool parse_dotted(std::string_view text, std::uint8_t* out) {
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        // Stopping after three digits keeps the value at 999 or less. A fourth digit is left in
        // place and then fails the dot test or the final length test.
        while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - start;
        // A lone "0" is fine, but "01" is refused.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
            return false;
        }
        out[part] = static_cast<std::uint8_t>(value);
    }
    // Text left after the fourth part, as in "1.2.3.4.5", makes the whole parse fail.
    return pos == text.size();
}

// The colon-separated groups of one side of a "::" (or of a whole uncompressed address)
// into `groups`, returning how many were written, or -1. A dotted IPv4 tail counts as two
// groups and is allowed only as the last piece of the address (`tail_allowed`).
int parse_groups(std::string_view text, bool tail_allowed, std::uint16_t* groups,
                 std::size_t room) {
    // An empty side is normal next to "::", as on the left of "::1". For an uncompressed address
    // the caller refuses the 0 because it needs eight groups.
    if (text.empty()) {
        return 0;
    }
    std::size_t count = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t colon = text.find(':', pos);
        const std::string_view piece = text.substr(
            pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
        const bool last = colon == std::string_view::npos;
        // Where no tail is allowed, a dotted piece falls through to the hex checks and fails
        // there, because '.' is not a hex digit.
        if (last && tail_allowed && piece.find('.') != std::string_view::npos) {
            std::uint8_t v4[4];
            // Room for both groups is checked before either is written.
            if (count + 2 > room || !parse_dotted(piece, v4)) {
                return -1;
            }
            groups[count++] = static_cast<std::uint16_t>((v4[0] << 8) | v4[1]);
            groups[count++] = static_cast<std::uint16_t>((v4[2] << 8) | v4[3]);
            return static_cast<int>(count);
        }
        // An empty piece means a stray colon at the start or end of this side. The room test must
        // come before the write below, since it is what keeps `groups` in bounds.
        if (piece.empty() || piece.size() > kMaxHexDigitsPerGroup || count >= room) {
            return -1;
        }
        unsigned value = 0;
        for (char c : piece) {
            const int h = hex_digit_value(static_cast<std::uint8_t>(c));
            if (h < 0) {
                return -1;
            }
            value = (value << 4) | static_cast<unsigned>(h);
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (last) {
            return static_cast<int>(count);
        }
        // After a trailing colon this equals the text size, so the next round sees an empty piece
        // and fails.
        pos = colon + 1;
    }
}

void append_dotted(std::string& out, const std::uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            out.push_back('.');
        }
        out.append(std::to_string(b[i]));
    }
}

void append_hex_group(std::string& out, std::uint16_t group) {
    static constexpr char kDigits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned nibble = (group >> shift) & 0xF;
        // Leading zero nibbles are skipped, but the last one is always written: 0x00A0 gives "a0"
        // and 0 gives "0".
        if (nibble != 0 || started || shift == 0) {
            out.push_back(kDigits[nibble]);
            started = true;
        }
    }
}

}  // namespace

// The most significant byte goes first, so 0x7F000001 is 127.0.0.1.
IpAddr IpAddr::v4_of(std::uint32_t host_order) {
    IpAddr a;
    a.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
    a.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
    a.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
    a.bytes[3] = static_cast<std::uint8_t>(host_order);
    return a;
}

std::optional<IpAddr> parse_ipv4(std::string_view text) {
    IpAddr a;
    if (!parse_dotted(text, a.bytes.data())) {
        return std::nullopt;
    }
    return a;
}

std::optional<IpAddr> parse_ipv6(std::string_view text) {
    std::uint16_t head[kIpv6Groups];
    std::uint16_t tail[kIpv6Groups];
    // The first "::" splits the text. In "1:::2" the right side is then ":2", which fails on its
    // empty first piece.
    const std::size_t gap = text.find("::");
    int head_count = 0;
    int tail_count = 0;
    if (gap == std::string_view::npos) {
        head_count = parse_groups(text, true, head, kIpv6Groups);
        // This also catches the -1 of a failed parse.
        if (head_count != static_cast<int>(kIpv6Groups)) {
            return std::nullopt;
        }
    } else {
        const std::string_view after = text.substr(gap + 2);
        if (after.find("::") != std::string_view::npos) {
            return std::nullopt;  // at most one compression
        }
        // The "::" stands for at least one zero group (RFC 4291 section 2.2, form 2).
        head_count = parse_groups(text.substr(0, gap), false, head, kIpv6Groups - 1);
        if (head_count < 0) {
            return std::nullopt;
        }
        // Head and tail together may fill at most seven groups, which leaves one for the gap. The
        // negative check above has to come first, because head_count is subtracted in unsigned
        // arithmetic here.
        tail_count = parse_groups(after, true, tail, kIpv6Groups - 1 - head_count);
        if (tail_count < 0) {
            return std::nullopt;
        }
    }
    IpAddr a;
    a.v6 = true;
    // Starts as zeros, so the groups neither loop below writes are the ones "::" stands for.
    std::uint16_t groups[kIpv6Groups] = {};
    for (int i = 0; i < head_count; ++i) {
        groups[i] = head[i];
    }
    // The tail is aligned to the end: "2001:db8::1" fills groups 0, 1 and 7, and 2 to 6 stay zero.
    for (int i = 0; i < tail_count; ++i) {
        groups[kIpv6Groups - tail_count + i] = tail[i];
    }
    for (std::size_t i = 0; i < kIpv6Groups; ++i) {
        a.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        a.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
    }
    return a;
}

// At most one of the two parsers can accept a text: without a colon the IPv6 parser finds two
// groups at most, and the IPv4 parser refuses colons.
std::optional<IpAddr> parse_ip(std::string_view text) {
    if (auto v4 = parse_ipv4(text)) {
        return v4;
    }
    return parse_ipv6(text);
}

std::string format_ip(const IpAddr& addr) {
    std::string out;
    if (!addr.v6) {
        out.reserve(15);
        append_dotted(out, addr.bytes.data());
        return out;
    }
    std::uint16_t groups[kIpv6Groups];
    for (std::size_t i = 0; i < kIpv6Groups; ++i) {
        groups[i] = static_cast<std::uint16_t>((addr.bytes[2 * i] << 8) | addr.bytes[2 * i + 1]);
    }
    // Eight groups of four digits and seven colons.
    out.reserve(39);
    // RFC 5952 section 5: an IPv4-mapped address keeps its IPv4 part in dotted decimal.
    if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
        groups[5] == 0xFFFF) {
        out.append("::ffff:");
        append_dotted(out, addr.bytes.data() + 12);
        return out;
    }
    // RFC 5952 section 4.2: "::" replaces the longest run of two or more zero groups, the
    // first one when runs tie.
    std::size_t best_start = kIpv6Groups;
    // Starting at 1 means a single zero group is never compressed. If no run qualifies, best_start
    // stays at 8, which the output loop never reaches.
    std::size_t best_len = 1;
    for (std::size_t i = 0; i < kIpv6Groups;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < kIpv6Groups && groups[j] == 0) {
            ++j;
        }
        // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 has runs
        // at 2 and 5 and is written "2001:db8::1:0:0:1".
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    for (std::size_t i = 0; i < kIpv6Groups; ++i) {
        if (i == best_start) {
            out.append("::");
            // Together with the loop's own increment this lands on the first group after the run.
            i += best_len - 1;
            continue;
        }
        // The group right after the run gets no colon of its own, because "::" already ends with
        // one.
        if (i > 0 && i != best_start + best_len) {
            out.push_back(':');
        }
        append_hex_group(out, groups[i]);
    }
    return out;
}

}  // namespace velmor
