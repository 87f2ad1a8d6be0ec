#pragma once
// The addresses a request reports in its scope: the server it reached and the client it
// came from. Plain values, so that the access log can print them without the proxy-header
// rules that may change them.

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::http {

// The scope "server" value: (host, port) or (host, None).
struct ScopeServer {
    std::string host;
    std::optional<std::uint16_t> port;
    friend bool operator==(const ScopeServer&, const ScopeServer&) = default;
};

// The scope "client" value: (host, port).
struct ScopeClient {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const ScopeClient&, const ScopeClient&) = default;
};

}  // namespace velmor::http
