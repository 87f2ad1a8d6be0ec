#pragma once
// The PROXY protocol header (versions 1 and 2, as published by HAProxy): the pure parsers
// and the scanners that tell the socket readers how much to read. The readers themselves
// (in the connection handshake) do, in order:
//   1. `peer_is_trusted(forwarded_allow_ips, peer)` false: fail with
//      ProxyErrorKind::UntrustedPeer before reading anything (independent of
//      `proxy_headers`).
//   2. Run the loop of read_step.hpp with `scan_proxy_v1` / `scan_proxy_v2`.
//   3. On `HeaderLength{n}`: `parse_proxy_v1` / `parse_proxy_v2` on exactly the first n
//      buffered bytes; on success remove those n bytes from the buffer's front (everything
//      after them stays for protocol detection) and return the header; a parse error is
//      returned as it is.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "proxy/read_step.hpp"

namespace velmor::proxy {

// The probe both readers take before looking at the bytes: enough to tell "PROXY " from
// the version 2 signature.
inline constexpr std::size_t kProxyProbeLength = 12;
// Version 1: the longest line, CR LF included (the PROXY protocol's own limit).
inline constexpr std::size_t kProxyV1MaxLine = 107;
// Version 2: the fixed part before the addresses (signature, version and command, family
// and transport, length).
inline constexpr std::size_t kProxyV2FixedLength = 16;
inline constexpr std::uint8_t kProxyV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// One announced address: the parsed IP address written anew in standard text form (IPv4
// dotted decimal; IPv6 canonical per RFC 5952, IPv4-mapped as ::ffff:a.b.c.d) and a port.
struct ProxyAddr {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const ProxyAddr&, const ProxyAddr&) = default;
};

struct ProxyHeader {
    enum class Form : std::uint8_t {
        NoAddresses,      // v1 UNKNOWN; v2 LOCAL; v2 PROXY with family UNSPEC
        ClientOnly,       // v2 INET/INET6 whose destination address and port are all zero
        ClientAndServer,  // v1 TCP4/TCP6; v2 INET/INET6 with a non-zero destination
    };
    Form form = Form::NoAddresses;
    ProxyAddr source;       // ClientOnly and ClientAndServer
    ProxyAddr destination;  // ClientAndServer

    static ProxyHeader none() { return {}; }
    friend bool operator==(const ProxyHeader&, const ProxyHeader&) = default;
};

// The whole line, CR LF included. Checks, in order: the CR LF end (V1MissingCrlf), the
// "PROXY" field and a transport field (InvalidV1Header), the transport (UNKNOWN: no
// addresses, nothing after it is examined; TCP4/TCP6 go on; else UnsupportedV1Transport),
// exactly four more fields (InvalidV1Header), then source address (InvalidV1Source,
// V1FamilyMismatch), source port (InvalidPort), destination address (InvalidV1Destination,
// V1FamilyMismatch), destination port (InvalidPort). Fields are split at every single space
// (empty fields count); one trailing space before the CR LF is tolerated.
std::expected<ProxyHeader, ProxyErrorKind> parse_proxy_v1(std::span<const std::uint8_t> line);

// Exactly 16 + L bytes, L being the length field. Checks, in order: size and signature
// (InvalidV2Header), version nibble 2 (UnsupportedV2Version), the length
// (TruncatedV2Header), the command (LOCAL: no addresses; PROXY goes on; else
// UnsupportedV2Command), the transport STREAM (UnsupportedV2Transport), the family (UNSPEC:
// no addresses; INET needs 12 address bytes, else InvalidV2Ipv4; INET6 36, else
// InvalidV2Ipv6; else UnsupportedV2Family). TLVs after the address block are skipped.
std::expected<ProxyHeader, ProxyErrorKind> parse_proxy_v2(std::span<const std::uint8_t> header);

// A complete header of `length` bytes at the front of the buffer.
struct HeaderLength {
    std::size_t length = 0;
    friend bool operator==(const HeaderLength&, const HeaderLength&) = default;
};
using ProxyScan = std::variant<ReadMore, HeaderLength, ProxyErrorKind>;

// Version 1, over everything buffered:
// - fewer than 12 bytes: ReadMore{12, no cap, ClosedBeforePreamble};
// - not beginning with "PROXY ": ExpectedV1;
// - the first line feed preceded by a carriage return (a line feed at position 0 or after
//   any other byte is passed over and stays part of the line) ends a line of n bytes:
//   n <= 107 gives HeaderLength{n}, a longer line V1TooLong;
// - no such line end and more than 106 bytes held: V1TooLong;
// - otherwise ReadMore{held + 1, cap 107 - held, ClosedInV1Header}: the cap keeps the
//   searched window within 107 bytes.
ProxyScan scan_proxy_v1(std::span<const std::uint8_t> buffered);

// Version 2, over everything buffered:
// - fewer than 12 bytes: ReadMore{12, no cap, ClosedBeforePreamble};
// - the first 12 bytes are not the signature: ExpectedV2;
// - fewer than 16 bytes: ReadMore{16, no cap, ClosedInV2Header};
// - fewer than 16 + L (L from bytes 14-15, up to 65,535): ReadMore{16 + L, no cap,
//   ClosedInV2Header}; the reader grows the buffer when 16 + L exceeds it;
// - otherwise HeaderLength{16 + L}.
ProxyScan scan_proxy_v2(std::span<const std::uint8_t> buffered);

}  // namespace velmor::proxy
