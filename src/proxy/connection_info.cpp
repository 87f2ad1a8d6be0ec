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

void ConnectionInfo::apply(const ProxyHeader& header) {
    switch (header.form) {
        case ProxyHeader::Form::NoAddresses:
            return;
        case ProxyHeader::Form::ClientOnly:
            client = ClientAddr{header.source.host, header.source.port};
            return;
        case ProxyHeader::Form::ClientAndServer:
            client = ClientAddr{header.source.host, header.source.port};
            proxy_server = ServerAddr::tcp(header.destination.host, header.destination.port);
            return;
    }
}

}  // namespace velmor::proxy
