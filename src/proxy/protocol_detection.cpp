#include "proxy/protocol_detection.hpp"

#include "http/header_values.hpp"

namespace velmor::proxy {

DetectScan detect_protocol(std::span<const std::uint8_t> buffered) {
    if (buffered.empty()) {
        return ReadMore{1, std::nullopt, ProxyErrorKind::ClosedBeforeRequest};
    }
    // Only 'P' can start the preface; every other client is HTTP/1.1 from its first byte.
    if (buffered[0] != 'P') {
        return DetectedProtocol::Http1;
    }
    if (buffered.size() < kH2PrefaceLength) {
        return ReadMore{kH2PrefaceLength, std::nullopt, ProxyErrorKind::ClosedInDetection};
    }
    const std::string_view start = as_text(buffered.first(kH2PrefaceLength));
    if (start == kH2Preface) {
        return DetectedProtocol::Http2;
    }
    if (start.starts_with(kH2PrefaceStart)) {
        return ProxyErrorKind::BadPreface;
    }
    return DetectedProtocol::Http1;
}

ProxyScan check_h2_preface(std::span<const std::uint8_t> buffered) {
    if (buffered.size() < kH2PrefaceLength) {
        return ReadMore{kH2PrefaceLength, std::nullopt, ProxyErrorKind::ClosedBeforePreface};
    }
    if (as_text(buffered.first(kH2PrefaceLength)) != kH2Preface) {
        return ProxyErrorKind::BadPreface;
    }
    return HeaderLength{kH2PrefaceLength};
}

}  // namespace velmor::proxy
