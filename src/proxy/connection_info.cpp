#include "proxy/connection_info.hpp"

namespace velmor::proxy {

ConnectionInfo ConnectionInfo::from_peer(std::optional<SocketAddr> peer,
                                         std::optional<ServerAddr> server, bool forwarded_trusted) {
    ConnectionInfo info;
    info.peer = peer;
    info.server = std::move(server);
    if (peer) {
        info.client = ClientAddr{format_ip(peer->ip), peer->port};
    }
    info.forwarded_trusted = forwarded_trusted;
    return info;
}

namespace {

// Whether the forwarding headers of a client a PROXY header announced are to be applied.
// The source text is the parser's own rendering of an address, so it always parses; should
// it not, the headers are not trusted.
bool source_is_trusted(const ProxyAddr& source, const ServerConfig& config) {
    if (!config.proxy_headers) {
        return false;
    }
    const std::optional<IpAddr> addr = parse_ip(source.host);
    return addr && address_is_trusted(config.forwarded_allow_ips, *addr);
}

}  // namespace

void ConnectionInfo::apply(const ProxyHeader& header, const ServerConfig& config) {
    switch (header.form) {
        case ProxyHeader::Form::NoAddresses:
            // LOCAL / UNKNOWN: the connection's own addresses stand, and so does their trust.
            return;
        case ProxyHeader::Form::ClientOnly:
            client = ClientAddr{header.source.host, header.source.port};
            forwarded_trusted = source_is_trusted(header.source, config);
            return;
        case ProxyHeader::Form::ClientAndServer:
            client = ClientAddr{header.source.host, header.source.port};
            forwarded_trusted = source_is_trusted(header.source, config);
            proxy_server = ServerAddr::tcp(header.destination.host, header.destination.port);
            return;
    }
}

}  // namespace velmor::proxy
