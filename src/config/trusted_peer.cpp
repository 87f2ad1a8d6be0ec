// `forwarded_allow_ips` entries and the trust rule shared by the PROXY readers, the
// connection task and the X-Forwarded-For walk.

#include "common/ascii.hpp"
#include "config/decimal_text.hpp"
#include "config/server_config.hpp"

namespace velmor {

namespace {

// These widths bound a parsed prefix and fill in the prefix of an exact address, which
// entry_matches does not read for that kind.
constexpr std::uint8_t kIpv4Bits = 32;
constexpr std::uint8_t kIpv6Bits = 128;
constexpr std::size_t kMaxPrefixValue = 255;  // the prefix is read as an unsigned 8-bit number

std::size_t address_length(const IpAddr& addr) {
    return addr.v6 ? 16 : 4;
}

// Whether the first `prefix` bits of a and b agree (both of the same family).
bool same_prefix(const IpAddr& a, const IpAddr& b, unsigned prefix) {
    std::size_t i = 0;
    for (; prefix >= 8; prefix -= 8, ++i) {
        if (a.bytes[i] != b.bytes[i]) {
            return false;
        }
    }
    // A prefix of 0 matches every address of the family. With 128, i is now 16, so reading
    // bytes[i] would run past the array.
    if (prefix == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - prefix));
    return (a.bytes[i] & mask) == (b.bytes[i] & mask);
}

IpAddr clear_host_bits(IpAddr addr, unsigned prefix) {
    for (std::size_t i = 0; i < address_length(addr); ++i) {
        const unsigned bit = static_cast<unsigned>(i) * 8;
        if (bit >= prefix) {
            addr.bytes[i] = 0;
        } else if (prefix - bit < 8) {
            addr.bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - (prefix - bit)));
        }
    }
    return addr;
}

bool entry_matches(const TrustedPeer& entry, const IpAddr& addr) {
    switch (entry.kind) {
        case TrustedPeer::Kind::AnyPeer:
            return true;
        case TrustedPeer::Kind::UnixPeer:
            return false;
        case TrustedPeer::Kind::ExactAddr:
            // Equality covers the family flag and all 16 bytes, so the twelve unused bytes of an
            // IPv4 address count too.
            return entry.network == addr;
        case TrustedPeer::Kind::Ipv4Net:
            return !addr.v6 && same_prefix(entry.network, addr, entry.prefix);
        case TrustedPeer::Kind::Ipv6Net:
            return addr.v6 && same_prefix(entry.network, addr, entry.prefix);
    }
    return false;
}

}  // namespace

std::expected<TrustedPeer, ConfigError> parse_trusted_peer(std::string_view item) {
    TrustedPeer peer;
    if (ascii_equal_ignore_case(item, "unix")) {
        peer.kind = TrustedPeer::Kind::UnixPeer;
        return peer;
    }
    if (item == "*") {
        peer.kind = TrustedPeer::Kind::AnyPeer;
        return peer;
    }
    const std::size_t slash = item.find('/');
    if (slash == std::string_view::npos) {
        auto addr = parse_ip(item);
        if (!addr) {
            return std::unexpected(ConfigError::invalid_trusted_proxy(item));
        }
        peer.kind = TrustedPeer::Kind::ExactAddr;
        peer.network = *addr;
        peer.prefix = addr->v6 ? kIpv6Bits : kIpv4Bits;
        return peer;
    }
    auto addr = parse_ip(item.substr(0, slash));
    auto prefix = config_detail::parse_unsigned_text(item.substr(slash + 1), kMaxPrefixValue);
    if (!addr || !prefix) {
        return std::unexpected(ConfigError::invalid_trusted_proxy(item));
    }
    // A prefix that parsed but is wider than the family, such as 33 for IPv4, gets the CIDR error.
    // same_prefix relies on this bound to stay inside the 16 bytes.
    if (*prefix > (addr->v6 ? kIpv6Bits : kIpv4Bits)) {
        return std::unexpected(ConfigError::invalid_trusted_proxy_cidr(item));
    }
    peer.kind = addr->v6 ? TrustedPeer::Kind::Ipv6Net : TrustedPeer::Kind::Ipv4Net;
    peer.prefix = static_cast<std::uint8_t>(*prefix);
    peer.network = clear_host_bits(*addr, peer.prefix);
    return peer;
}

bool address_is_trusted(std::span<const TrustedPeer> peers, const IpAddr& addr) {
    for (const auto& entry : peers) {
        if (entry_matches(entry, addr)) {
            return true;
        }
    }
    return false;
}

bool peer_is_trusted(std::span<const TrustedPeer> peers, const std::optional<SocketAddr>& peer) {
    if (peer) {
        return address_is_trusted(peers, peer->ip);
    }
    // Without an address there is nothing to compare, so only the kind counts. An empty list
    // trusts no one on either path.
    for (const auto& entry : peers) {
        if (entry.kind == TrustedPeer::Kind::AnyPeer || entry.kind == TrustedPeer::Kind::UnixPeer) {
            return true;
        }
    }
    return false;
}

}  // namespace velmor
