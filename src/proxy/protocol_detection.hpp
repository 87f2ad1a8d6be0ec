#pragma once
// Protocol detection after the optional PROXY header: HTTP/1.1, or HTTP/2 with prior
// knowledge, recognised by the RFC 9113 section 3.4 client connection preface. The
// socket readers run the loop of read_step.hpp with these scanners; HTTP/1.1 consumes
// nothing, HTTP/2 consumes the 24 preface bytes from the buffer's front.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "proxy/proxy_header.hpp"
#include "proxy/read_step.hpp"

namespace velmor::proxy {

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t kH2PrefaceLength = 24;
// A client that sends these first bytes but not the whole preface is refused.
inline constexpr std::string_view kH2PrefaceStart = "PRI * HTTP/2.0";

enum class DetectedProtocol : std::uint8_t {
    Http1,  // nothing consumed
    Http2,  // the first kH2PrefaceLength buffered bytes are the preface: consume them
};
using DetectScan = std::variant<ReadMore, DetectedProtocol, ProxyErrorKind>;

// With `http1` on, over everything buffered:
// - empty: ReadMore{1, no cap, ClosedBeforeRequest};
// - first byte not 'P': Http1 at once;
// - the preface: Http2;
// - fewer than 24 bytes, all of them the preface's: ReadMore{24, no cap, ClosedInDetection};
// - "PRI * HTTP/2.0" followed by a byte the preface does not have: BadPreface (the caller
//   answers with the GOAWAY);
// - otherwise Http1, as soon as a byte differs from the preface (no waiting for 24).
DetectScan detect_protocol(std::span<const std::uint8_t> buffered);

// The step of reading the client preface, with `http1` off and after an h2c upgrade, over
// everything buffered:
// - the preface: HeaderLength{24} (consume it);
// - fewer than 24 bytes, all of them the preface's: ReadMore{24, no cap, ClosedBeforePreface};
// - otherwise BadPreface as soon as a byte differs, nothing consumed.
ProxyScan read_h2_preface(std::span<const std::uint8_t> buffered);

}  // namespace velmor::proxy
