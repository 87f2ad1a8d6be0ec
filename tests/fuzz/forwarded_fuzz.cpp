// Trusted proxy headers: any header values resolve without failing, and an override is
// only ever recorded when it differs from the connection's own value.
// Input: lines "<selector byte><value>", the selector choosing the header name.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/forwarded.hpp"

namespace {

using namespace velmor;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Picked by the line's first byte modulo the seven entries: 'a' is 97, and 97 % 7 = 6 gives
// "host".
constexpr std::string_view kNames[] = {"forwarded",
                                       "x-forwarded-for",
                                       "x-forwarded-proto",
                                       "x-forwarded-host",
                                       "x-forwarded-port",
                                       "x-forwarded-prefix",
                                       "host"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) {
        return 0;
    }
    // The low four bits shape the run: bit 0 the target's scheme, bit 1 the configured root path,
    // bit 2 an added "*" entry in the allow list, bit 3 a Unix socket connection instead of a TCP
    // one.
    const std::uint8_t setup = static_cast<std::uint8_t>(input.front());
    input.remove_prefix(1);

    RequestHead head;
    head.target = RequestTarget::origin(Bytes::copy_from((setup & 1) ? "https" : "http"),
                                        Bytes::copy_from("/"));
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        // The last line may have no newline. Without the npos case, `end + 1` would wrap to 0,
        // nothing would be removed and the loop would not end.
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        if (line.empty()) {
            continue;
        }
        RequestHeader header;
        const std::string_view name =
            kNames[static_cast<std::uint8_t>(line.front()) % std::size(kNames)];
        header.name.known = classify_request_header_name(name);
        header.value = Bytes::copy_from(line.substr(1));
        // Has to come before the push: the current size is the index this header is about to take,
        // and the value is still in place because the header has not been moved yet.
        head.meta.observe_known_header(header.name.known, header.value, head.headers.size());
        head.headers.push_back(std::move(header));
    }

    ServerConfig config;
    config.root_path = (setup & 2) ? "/api" : "";
    for (const char* item : {"10.0.0.0/8", "::ffff:0:0/96", "unix"}) {
        config.forwarded_allow_ips.push_back(parse_trusted_peer(item).value());
    }
    if (setup & 4) {
        config.forwarded_allow_ips.push_back(parse_trusted_peer("*").value());
    }
    auto info = (setup & 8) ? proxy::ConnectionInfo::from_peer(
                                  std::nullopt, proxy::ServerAddr::unix_path("/s"), true)
                            : proxy::ConnectionInfo::from_peer(
                                  SocketAddr{parse_ip("10.1.2.3").value(), 4000},
                                  proxy::ServerAddr::tcp("10.0.0.1", 80), true);

    const auto o = http::resolve_scope_overrides(head, info, config);
    // An absent override passes each of these checks. One that is present must change something:
    // "https" recorded for a target that is already "https" aborts.
    check(!o.scheme || *o.scheme != head.target.scheme_text());
    check(!o.root_path || *o.root_path != config.root_path);
    check(!o.client || o.client != http::base_client(info));
    check(!o.server || *o.server != http::base_server(info, config));
    // Same headers and configuration, with only the trust flag cleared: the result must equal a
    // default ScopeOverrides, so no header may have any effect.
    info.forwarded_trusted = false;
    check(http::resolve_scope_overrides(head, info, config) == http::ScopeOverrides{});
    return 0;
}
