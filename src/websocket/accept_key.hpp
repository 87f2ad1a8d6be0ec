#pragma once
// The Sec-WebSocket-Accept value of an opening handshake (RFC 6455 §4.2.2).

#include <array>
#include <string_view>

namespace velmor::websocket {

// RFC 6455 §1.3: appended to the client's key before hashing.
inline constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The base64 (RFC 4648 §4, padded) of the SHA-1 digest of `key` followed by the GUID:
// 28 ASCII bytes, the last one "=". `key` is the client's sec-websocket-key as received
// (24 base64 characters, not decoded).
std::array<char, 28> websocket_accept(std::string_view key);

}  // namespace velmor::websocket
