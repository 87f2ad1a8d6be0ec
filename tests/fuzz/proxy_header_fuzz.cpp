// PROXY headers and protocol detection: the parsers never fail loudly, the scanners keep
// their contract, and a reader that receives the same bytes in different pieces reaches
// the same answer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>

#include "config/server_config.hpp"
#include "proxy/connection_info.hpp"
#include "proxy/protocol_detection.hpp"
#include "proxy/proxy_header.hpp"

namespace {

using namespace velmor;
using namespace velmor::proxy;

// Tries the bytes in three ways: the whole input goes straight to both header parsers, the part
// after the first four bytes goes through read_in_pieces for v1, v2 and detection, and its short
// prefixes go to the preface scanner. read_in_pieces rescans a growing buffer until the scan stops
// asking for more, and a finish function turns the answer into text, so two deliveries compare as
// strings. A broken promise aborts through check.
void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void check_header(const ProxyHeader& h) {
    // Announced hosts are addresses in their canonical text.
    if (h.form != ProxyHeader::Form::NoAddresses) {
        auto ip = parse_ip(h.source.host);
        // Parsing alone is not enough: a host of 0:0:0:0:0:0:0:1 would parse but print as ::1, and
        // so fail.
        check(ip.has_value() && format_ip(*ip) == h.source.host);
    }
    if (h.form == ProxyHeader::Form::ClientAndServer) {
        auto ip = parse_ip(h.destination.host);
        check(ip.has_value() && format_ip(*ip) == h.destination.host);
    }
    // Starts with no peer address, so a client present after apply can only have come from the
    // header.
    ConnectionInfo info = ConnectionInfo::from_peer(std::nullopt, std::nullopt, false);
    // Every announced source parses back, so trusting any address trusts every source.
    ServerConfig trust_all;
    trust_all.proxy_headers = true;
    trust_all.forwarded_allow_ips.push_back(parse_trusted_peer("*").value());
    info.apply(h, trust_all);
    check(info.client.has_value() == (h.form != ProxyHeader::Form::NoAddresses));
    check(info.forwarded_trusted == (h.form != ProxyHeader::Form::NoAddresses));
}

// Feeds `data` in pieces of the given sizes (cycled); returns the final answer as text.
template <class Scan, class Finish>
std::string read_in_pieces(std::span<const std::uint8_t> data, std::span<const std::uint8_t> sizes,
                           Scan scan, Finish finish) {
    std::string buffer;
    std::size_t offset = 0;
    std::size_t turn = 0;
    while (true) {
        auto answer =
            scan(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
        auto* more = std::get_if<ReadMore>(&answer);
        if (more == nullptr) {
            return finish(buffer, answer);
        }
        // A scan that asks for no more than it already has would contradict itself, since it has
        // just seen those bytes.
        check(more->min_buffered > buffer.size());
        // A cap of 0 would make n 0 below, and the loop would never end.
        check(!more->read_cap || *more->read_cap > 0);
        if (offset == data.size()) {
            // The end-of-input outcome is part of the text, so both deliveries must also agree on
            // how a truncated stream ends.
            return "eof " + std::to_string(static_cast<int>(more->on_eof));
        }
        // Without sizes the rest is offered at once; otherwise pieces are 1 to 64 bytes. Size
        // bytes 200 and 3 give 9, then 4, then 9 again, as 200 % 64 = 8.
        std::size_t n = sizes.empty() ? data.size() : 1 + sizes[turn++ % sizes.size()] % 64;
        // The piece may fall short of min_buffered; the scan then simply runs again on what is
        // there. The read cap holds for both deliveries.
        n = std::min({n, data.size() - offset, more->read_cap.value_or(data.size())});
        buffer.append(reinterpret_cast<const char*>(data.data() + offset), n);
        offset += n;
    }
}

std::string finish_proxy(bool v2, std::string& buffer, const ProxyScan& answer) {
    if (auto* kind = std::get_if<ProxyErrorKind>(&answer)) {
        return "error " + std::to_string(static_cast<int>(*kind));
    }
    // ReadMore never gets here, because read_in_pieces returns only on another answer.
    const std::size_t n = std::get<HeaderLength>(answer).length;
    check(n <= buffer.size());
    if (!v2) {
        check(n <= kProxyV1MaxLine);
    }
    // Only the announced n bytes are parsed. The buffer may hold more, and how much depends on the
    // delivery, so the returned text must not mention its size.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), n);
    auto header = v2 ? parse_proxy_v2(bytes) : parse_proxy_v1(bytes);
    if (!header) {
        // A header whose end was found can still fail to parse, and the kind of error must match
        // between deliveries too.
        return "parse " + std::to_string(static_cast<int>(header.error()));
    }
    check_header(*header);
    return "header " + std::to_string(n);
}

std::string finish_detect(std::string& buffer, const DetectScan& answer) {
    if (auto* kind = std::get_if<ProxyErrorKind>(&answer)) {
        return "error " + std::to_string(static_cast<int>(*kind));
    }
    const auto protocol = std::get<DetectedProtocol>(answer);
    // HTTP/1 can be settled by an early mismatch, but HTTP/2 needs the whole preface in the
    // buffer.
    check(protocol == DetectedProtocol::Http1 || buffer.size() >= kH2PrefaceLength);
    return protocol == DetectedProtocol::Http2 ? "h2" : "h1";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (auto h = parse_proxy_v1(input)) {
        check_header(*h);
    }
    if (auto h = parse_proxy_v2(input)) {
        check_header(*h);
    }
    // The first bytes choose how the rest arrives; the answer must not depend on it.
    const std::size_t split = std::min<std::size_t>(size, 4);
    const auto sizes = input.first(split);
    // An input of four bytes or fewer leaves this empty, so the reads go straight to the
    // end-of-input answer.
    const auto stream = input.subspan(split);
    auto v1 = [](auto b) { return scan_proxy_v1(b); };
    auto v2 = [](auto b) { return scan_proxy_v2(b); };
    auto f1 = [](std::string& b, const ProxyScan& a) { return finish_proxy(false, b, a); };
    auto f2 = [](std::string& b, const ProxyScan& a) { return finish_proxy(true, b, a); };
    auto detect = [](auto b) { return detect_protocol(b); };
    check(read_in_pieces(stream, {}, v1, f1) == read_in_pieces(stream, sizes, v1, f1));
    check(read_in_pieces(stream, {}, v2, f2) == read_in_pieces(stream, sizes, v2, f2));
    check(read_in_pieces(stream, {}, detect, finish_detect) ==
          read_in_pieces(stream, sizes, detect, finish_detect));
    // The HTTP/2 preface is 24 bytes, so prefixes up to 30 cover every cut inside it and a few
    // bytes beyond, which the reported length must leave out.
    for (std::size_t n = 0; n <= std::min<std::size_t>(stream.size(), 30); ++n) {
        auto answer = read_h2_preface(stream.first(n));
        if (auto* found = std::get_if<HeaderLength>(&answer)) {
            check(found->length == kH2PrefaceLength && n >= kH2PrefaceLength);
        }
    }
    return 0;
}
