#pragma once
// The address record of one connection: built from the accepted socket, completed by the
// PROXY header of the handshake, then frozen and shared by every request of the connection
// (the scope's "server" and "client", the trusted proxy-header rules, the access log).

#include <cstdint>
#include <optional>
#include <string>

#include "config/server_config.hpp"
#include "proxy/proxy_header.hpp"

namespace velmor::proxy {

// The server side of a connection: a Unix socket path, or a TCP host text with a port.
struct ServerAddr {
    enum class Kind : std::uint8_t { Unix, Tcp };
    Kind kind = Kind::Tcp;
    std::string host;        // Tcp: the host text; Unix: the socket path
    std::uint16_t port = 0;  // Tcp only

    static ServerAddr unix_path(std::string path) { return {Kind::Unix, std::move(path), 0}; }
    static ServerAddr tcp(std::string host, std::uint16_t port) {
        return {Kind::Tcp, std::move(host), port};
    }
    friend bool operator==(const ServerAddr&, const ServerAddr&) = default;
};

// The client as the server sees it. The port means something only with its host.
struct ClientAddr {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const ClientAddr&, const ClientAddr&) = default;
};

struct ConnectionInfo {
    // The TCP peer as accepted; none on Unix-domain sockets. A PROXY header never changes it.
    std::optional<SocketAddr> peer;
    // The accepting side as the accept loop saw it; none when unknown.
    std::optional<ServerAddr> server;
    // The destination a PROXY header announced (always the TCP form); none otherwise.
    std::optional<ServerAddr> proxy_server;
    // Initially the peer's address text (format_ip) and port; replaced by a PROXY source.
    std::optional<ClientAddr> client;
    // Forwarded / X-Forwarded-* headers of this connection are to be applied
    // (`proxy_headers` and `forwarded_allow_ips`): decided from the socket peer, then again
    // from the source a PROXY header reports. The balancer that sends a PROXY header relays
    // the client's bytes untouched, so its own trust must not vouch for the client's headers.
    bool forwarded_trusted = false;

    // `peer` and `server` as given, `client` from the peer, no `proxy_server`.
    static ConnectionInfo from_peer(std::optional<SocketAddr> peer,
                                    std::optional<ServerAddr> server, bool forwarded_trusted);

    // Completes the record with a successful handshake's PROXY header: no addresses changes
    // nothing; a source replaces `client` and decides `forwarded_trusted` anew by the
    // source's address (`config.proxy_headers` and `config.forwarded_allow_ips`); a
    // destination sets `proxy_server`. `peer` and `server` stay.
    void apply(const ProxyHeader& header, const ServerConfig& config);
};

}  // namespace velmor::proxy
