#pragma once
// What the connection does with a parsed request head: serve it as an ordinary request, or
// take the upgrade path (RFC 6455 §4.2.1 WebSocket, RFC 7540 §3.2 h2c).

#include <cstdint>
#include <optional>

#include "h1/header_parse_state.hpp"
#include "http/peer_settings.hpp"
#include "http/request_head.hpp"
#include "websocket/session/handshake.hpp"

namespace velmor::h1 {

struct RequestKind {
    enum class Tag : std::uint8_t {
        Plain,
        WebSocket,  // a WebSocket attempt: served, or answered with `websocket_refusal`
        H2c,        // answered 101, then HTTP/2
    };
    Tag tag = Tag::Plain;
    // WebSocket only: the handshake's refusal (400, or 426 with sec-websocket-version: 13),
    // nothing for an upgrade the application is asked about.
    std::optional<websocket::UpgradeRefusal> websocket_refusal;
    PeerSettingsUpdate h2c_settings;  // H2c only: the decoded HTTP2-Settings

    static RequestKind plain() { return {}; }
};

// First match wins: Upgrade websocket with the Connection token upgrade is a WebSocket
// attempt, refused or not as websocket::check_upgrade_request decides (the method must be
// GET, with one well-formed key); then Upgrade h2c with the Connection tokens upgrade and
// http2-settings and an HTTP2-Settings field is H2c; anything else is Plain (an Upgrade
// without the matching Connection tokens is just a header).
RequestKind classify_request(const HeaderParseState& state, const RequestMethod& method);

}  // namespace velmor::h1
