/*
 * Decodes the address header a proxy puts in front of a connection, as a text line (version 1) or
 * a binary block (version 2). For each version a scan function first finds where the header ends
 * or asks for more bytes, and a parse function then turns exactly that stretch into a ProxyHeader.
 * Nothing is kept between calls, so every scan starts again at the first buffered byte. Both
 * parsers pass addresses through format_ip, so the host text does not depend on how the sender
 * spelled the address.
 */
#include "proxy/proxy_header.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "config/server_config.hpp"

namespace velmor::proxy {

namespace {

using Kind = ProxyErrorKind;

constexpr std::string_view kV1Start = "PROXY ";
// PROXY, transport, source, destination, source port, destination port.
constexpr std::size_t kV1Fields = 6;

// Compared in place, without shifting: byte 12 = 0x21 masked with 0xF0 gives 0x20, and its low
// nibble 1 is the PROXY command.
constexpr std::uint8_t kV2Version = 0x20;  // high nibble of byte 12
constexpr std::uint8_t kV2CommandLocal = 0x0;
constexpr std::uint8_t kV2CommandProxy = 0x1;
constexpr std::uint8_t kV2TransportStream = 0x1;
constexpr std::uint8_t kV2FamilyUnspec = 0x0;
constexpr std::uint8_t kV2FamilyInet = 0x1;
constexpr std::uint8_t kV2FamilyInet6 = 0x2;
constexpr std::size_t kV2Inet4Block = 12;  // 4 + 4 address bytes, 2 + 2 port bytes
constexpr std::size_t kV2Inet6Block = 36;  // 16 + 16, 2 + 2

// The size test comes first so that memcmp does not read past a short span.
bool has_v2_signature(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= sizeof kProxyV2Signature &&
           std::memcmp(bytes.data(), kProxyV2Signature, sizeof kProxyV2Signature) == 0;
}

// A v1 address field: UTF-8 and, in full, an IPv4 or IPv6 address of the declared family.
std::expected<std::string, Kind> v1_address(std::string_view field, bool want_v6, Kind invalid) {
    // The caller passes its own `invalid` kind, so source and destination failures stay
    // distinguishable; a family mismatch is reported alike for both. "::1" under TCP4 parses, then
    // fails with V1FamilyMismatch.
    if (!is_valid_utf8(as_bytes(field))) {
        return std::unexpected(invalid);
    }
    auto addr = parse_ip(field);
    if (!addr) {
        return std::unexpected(invalid);
    }
    if (addr->v6 != want_v6) {
        return std::unexpected(Kind::V1FamilyMismatch);
    }
    return format_ip(*addr);
}

// Network byte order, high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443. The caller guarantees
// two readable bytes.
std::uint16_t read_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Reads 16 or 4 bytes with no bounds check, so the address block's length must have been verified
// before the call.
std::string v2_address(const std::uint8_t* p, bool v6) {
    IpAddr addr;
    addr.v6 = v6;
    std::copy_n(p, v6 ? 16 : 4, addr.bytes.begin());
    return format_ip(addr);
}

}  // namespace

std::expected<ProxyHeader, ProxyErrorKind> parse_proxy_v1(std::span<const std::uint8_t> line) {
    const std::string_view text = as_text(line);
    if (text.size() < 2 || !text.ends_with("\r\n")) {
        return std::unexpected(Kind::V1MissingCrlf);
    }
    std::string_view content = text.substr(0, text.size() - 2);
    if (content.empty()) {
        return std::unexpected(Kind::InvalidV1Header);
    }
    // One trailing space would only add a final empty field, which is dropped.
    if (content.ends_with(' ')) {
        content.remove_suffix(1);
    }
    // Split into views of `line`, with no copying. Unfilled entries stay empty views, and `count`
    // tells how many fields were really there.
    std::array<std::string_view, kV1Fields> fields;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t space = content.find(' ', pos);
        // At the last field `space` is npos; the subtraction then gives a huge length, which
        // substr cuts to what is left.
        const std::string_view field = content.substr(pos, space - pos);
        if (count < kV1Fields) {
            fields[count] = field;
        }
        ++count;
        // Stops at the seventh field: that is enough to know there are too many, and it bounds the
        // work on a line full of spaces.
        if (space == std::string_view::npos || count > kV1Fields) {
            break;
        }
        pos = space + 1;
    }
    if (fields[0] != "PROXY" || count < 2) {
        return std::unexpected(Kind::InvalidV1Header);
    }
    bool v6 = false;
    // Settled before the field count is checked, so an UNKNOWN line may carry any number of
    // further fields.
    if (fields[1] == "UNKNOWN") {
        return ProxyHeader::none();
    } else if (fields[1] == "TCP4") {
        v6 = false;
    } else if (fields[1] == "TCP6") {
        v6 = true;
    } else {
        return std::unexpected(Kind::UnsupportedV1Transport);
    }
    if (count != kV1Fields) {
        return std::unexpected(Kind::InvalidV1Header);
    }
    ProxyHeader header;
    header.form = ProxyHeader::Form::ClientAndServer;
    auto source = v1_address(fields[2], v6, Kind::InvalidV1Source);
    if (!source) {
        return std::unexpected(source.error());
    }
    // Fields are checked as source pair, then destination pair, not in line order (2, 4, 3, 5).
    // This decides which error a line with several bad fields reports.
    auto source_port = parse_port_digits(fields[4]);
    if (!source_port) {
        return std::unexpected(Kind::InvalidPort);
    }
    auto destination = v1_address(fields[3], v6, Kind::InvalidV1Destination);
    if (!destination) {
        return std::unexpected(destination.error());
    }
    auto destination_port = parse_port_digits(fields[5]);
    if (!destination_port) {
        return std::unexpected(Kind::InvalidPort);
    }
    header.source = ProxyAddr{std::move(*source), *source_port};
    header.destination = ProxyAddr{std::move(*destination), *destination_port};
    return header;
}

std::expected<ProxyHeader, ProxyErrorKind> parse_proxy_v2(std::span<const std::uint8_t> header) {
    const std::size_t n = header.size();
    if (n < kProxyV2FixedLength || !has_v2_signature(header)) {
        return std::unexpected(Kind::InvalidV2Header);
    }
    if ((header[12] & 0xF0) != kV2Version) {
        return std::unexpected(Kind::UnsupportedV2Version);
    }
    // The size must match exactly, so surplus bytes are refused as well: a length field of 12
    // needs n = 28, and both 27 and 29 fail. The caller has to cut the span to the scanned length
    // first.
    if (n != kProxyV2FixedLength + read_be16(header.data() + 14)) {
        return std::unexpected(Kind::TruncatedV2Header);
    }
    const std::uint8_t command = header[12] & 0x0F;
    // Answered before byte 13 is looked at, so the family and transport of a LOCAL header do not
    // matter.
    if (command == kV2CommandLocal) {
        return ProxyHeader::none();  // health checks of the proxy itself: keep the socket's
    }
    if (command != kV2CommandProxy) {
        return std::unexpected(Kind::UnsupportedV2Command);
    }
    if ((header[13] & 0x0F) != kV2TransportStream) {
        return std::unexpected(Kind::UnsupportedV2Transport);
    }
    const std::uint8_t family = header[13] >> 4;
    bool v6 = false;
    if (family == kV2FamilyUnspec) {
        return ProxyHeader::none();
    } else if (family == kV2FamilyInet) {
        // A lower bound only: n = 28 is the bare IPv4 block, and a larger n carries TLVs behind
        // it. The pointer reads further down rely on this check and its IPv6 counterpart (n >=
        // 52).
        if (n < kProxyV2FixedLength + kV2Inet4Block) {
            return std::unexpected(Kind::InvalidV2Ipv4);
        }
    } else if (family == kV2FamilyInet6) {
        if (n < kProxyV2FixedLength + kV2Inet6Block) {
            return std::unexpected(Kind::InvalidV2Ipv6);
        }
        v6 = true;
    } else {
        return std::unexpected(Kind::UnsupportedV2Family);
    }
    const std::size_t addr_len = v6 ? 16 : 4;
    // Layout by offset: IPv4 has the source at 16, the destination at 20 and the ports at 24; IPv6
    // has them at 16, 32 and 48.
    const std::uint8_t* source = header.data() + kProxyV2FixedLength;
    const std::uint8_t* destination = source + addr_len;
    const std::uint8_t* ports = destination + addr_len;

    ProxyHeader result;
    result.source = ProxyAddr{v2_address(source, v6), read_be16(ports)};
    const std::uint16_t destination_port = read_be16(ports + 2);
    const bool destination_zero =
        std::all_of(destination, destination + addr_len, [](std::uint8_t b) { return b == 0; });
    if (destination_zero && destination_port == 0) {
        result.form = ProxyHeader::Form::ClientOnly;
        return result;
    }
    result.form = ProxyHeader::Form::ClientAndServer;
    result.destination = ProxyAddr{v2_address(destination, v6), destination_port};
    return result;
}

ProxyScan scan_proxy_v1(std::span<const std::uint8_t> buffered) {
    const std::size_t held = buffered.size();
    if (held < kProxyProbeLength) {
        return ReadMore{kProxyProbeLength, std::nullopt, Kind::ClosedBeforePreamble};
    }
    if (!as_text(buffered).starts_with(kV1Start)) {
        return Kind::ExpectedV1;
    }
    // A line end beyond the first 107 bytes makes the line too long, so the search need
    // not look further.
    const std::size_t window = std::min(held, kProxyV1MaxLine);
    // Starts at 1 because each step looks back one byte. With CR at index 105 and LF at 106 the
    // result is 107, the longest line accepted.
    for (std::size_t i = 1; i < window; ++i) {
        if (buffered[i] == '\n' && buffered[i - 1] == '\r') {
            return HeaderLength{i + 1};
        }
    }
    if (held >= kProxyV1MaxLine) {
        return Kind::V1TooLong;
    }
    // One more byte may be enough to finish the line, so only that is required. With 50 bytes held
    // the answer is at least 51 buffered and at most 57 read, which ends at 107.
    return ReadMore{held + 1, kProxyV1MaxLine - held, Kind::ClosedInV1Header};
}

ProxyScan scan_proxy_v2(std::span<const std::uint8_t> buffered) {
    const std::size_t held = buffered.size();
    if (held < kProxyProbeLength) {
        return ReadMore{kProxyProbeLength, std::nullopt, Kind::ClosedBeforePreamble};
    }
    if (!has_v2_signature(buffered)) {
        return Kind::ExpectedV2;
    }
    if (held < kProxyV2FixedLength) {
        return ReadMore{kProxyV2FixedLength, std::nullopt, Kind::ClosedInV2Header};
    }
    // Computed in std::size_t, so the largest length field gives 16 + 65,535 = 65,551 without
    // wrapping.
    const std::size_t total = kProxyV2FixedLength + read_be16(buffered.data() + 14);
    if (held < total) {
        return ReadMore{total, std::nullopt, Kind::ClosedInV2Header};
    }
    // May be less than `held`: bytes behind the header are not counted, and they belong to
    // whatever follows on the connection.
    return HeaderLength{total};
}

}  // namespace velmor::proxy
