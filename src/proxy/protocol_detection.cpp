#include "proxy/protocol_detection.hpp"

#include <algorithm>

namespace velmor::proxy {

namespace {

// How many of the buffered bytes agree with the preface, counting from the first; the
// answer is the buffered length (at most 24) when every one of them does.
std::size_t preface_match(std::span<const std::uint8_t> buffered) {
    const std::size_t n = std::min(buffered.size(), kH2PrefaceLength);
    std::size_t i = 0;
    while (i < n && buffered[i] == static_cast<std::uint8_t>(kH2Preface[i])) {
        ++i;
    }
    return i;
}

}  // namespace

DetectScan detect_protocol(std::span<const std::uint8_t> buffered) {
    if (buffered.empty()) {
        return ReadMore{1, std::nullopt, ProxyErrorKind::ClosedBeforeRequest};
    }
    // Only 'P' can start the preface; every other client is HTTP/1.1 from its first byte.
    if (buffered[0] != 'P') {
        return DetectedProtocol::Http1;
    }
    // Decided at the first byte that leaves the preface: a short request such as
    // "PUT / HTTP/1.1" with no headers, from a client that then waits for its answer,
    // must not sit on a descriptor until the handshake deadline.
    const std::size_t matched = preface_match(buffered);
    if (matched == kH2PrefaceLength) {
        return DetectedProtocol::Http2;
    }
    if (matched == buffered.size()) {
        return ReadMore{kH2PrefaceLength, std::nullopt, ProxyErrorKind::ClosedInDetection};
    }
    if (matched >= kH2PrefaceStart.size()) {
        return ProxyErrorKind::BadPreface;
    }
    return DetectedProtocol::Http1;
}

ProxyScan read_h2_preface(std::span<const std::uint8_t> buffered) {
    // Refused at the first byte that leaves the preface, for the same reason as above: an
    // HTTP/1.1 client's short request must not hold a descriptor until the deadline.
    const std::size_t matched = preface_match(buffered);
    if (matched == kH2PrefaceLength) {
        return HeaderLength{kH2PrefaceLength};
    }
    if (matched == buffered.size()) {
        return ReadMore{kH2PrefaceLength, std::nullopt, ProxyErrorKind::ClosedBeforePreface};
    }
    return ProxyErrorKind::BadPreface;
}

}  // namespace velmor::proxy
