#pragma once
// The opening handshake's decisions (RFC 6455 §4.2), as pure functions over the request's
// upgrade facts and the application's accept: the refusals given before the application
// is asked, the checks of an accept, the completed accept header list and the HTTP/1.1
// 101 head. Nothing here writes; the transports send what these build.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "config/server_config.hpp"
#include "http/head_buffer.hpp"
#include "http/payload.hpp"
#include "websocket/deflate_offer.hpp"

namespace velmor::websocket {

// Not from an RFC (RFC 6455 §4.1 bounds neither): the most subprotocols a handshake may
// request, and their bytes together. An application chooses among a few; each becomes a
// Python string its session holds for its life, so a handshake that lists more is refused
// (400) rather than cut short, which could drop the one the application looks for.
inline constexpr std::size_t kMaxRequestedSubprotocols = 64;
inline constexpr std::size_t kMaxRequestedSubprotocolBytes = 16 * 1024;

// What the protocol layer learned about an upgrade request.
struct UpgradeFacts {
    // HTTP/1.1: the method is GET (RFC 6455 §4.1); HTTP/2: an extended CONNECT with the
    // :protocol websocket (RFC 8441 §4).
    bool method_allowed = false;
    // A sec-websocket-version value was exactly 13.
    bool version_13 = false;
    // One well-formed sec-websocket-key and no second one (HTTP/1.1 only; HTTP/2 has none).
    bool key_required = true;
    bool has_key = false;
    bool duplicate_key = false;
    // The subprotocols requested, and their bytes together (RequestHeaderMeta).
    std::size_t subprotocols = 0;
    std::size_t subprotocol_bytes = 0;
};

// Why an upgrade request is answered before the application is asked.
enum class UpgradeRefusal : std::uint8_t {
    // RFC 6455 §4.4: a version other than 13 gets 426 and the versions the server speaks.
    UnsupportedVersion,
    // RFC 6455 §4.2.1: not GET, no valid key, or two keys; or more subprotocols than
    // kMaxRequestedSubprotocols or kMaxRequestedSubprotocolBytes allow.
    BadRequest,
};

// The refusal for `facts`, or nothing for a valid request. The version is checked first:
// a client speaking another version learns which one to retry with.
std::optional<UpgradeRefusal> check_upgrade_request(const UpgradeFacts& facts);
// 426 or 400.
std::uint16_t refusal_status(UpgradeRefusal refusal);
// The headers of the refusal answer besides the defaults: sec-websocket-version: 13 for
// 426, none for 400.
ResponseHeaders refusal_headers(UpgradeRefusal refusal);

// The checks of the application's accept, in the order the session runs them.
// No subprotocol is fine; an empty one is EmptySubprotocol; one the client did not list
// (compared byte for byte, case-sensitive) is SubprotocolNotRequested.
VoidResult validate_accepted_subprotocol(std::span<const Bytes> requested,
                                         std::optional<std::string_view> chosen);
// Names the server sets itself: a pseudo header (":..."), sec-websocket-protocol or
// sec-websocket-extensions in any letter case is AcceptReservedHeaders. Values are not
// examined; an empty name is passed over.
VoidResult validate_accept_headers(std::span<const ResponseHeader> headers);

// Checks the accept and completes its header list: the application's headers in their
// order, then sec-websocket-protocol (the chosen subprotocol), then sec-websocket-extensions
// (when `deflate` is agreed), then the default server and date headers and the configured
// extra headers. Fails with the accept's refusal; the list is then left untouched.
Result<ResponseHeaders> complete_accept_headers(std::span<const Bytes> requested,
                                                std::optional<std::string_view> chosen,
                                                ResponseHeaders app_headers,
                                                const std::optional<DeflateAgreement>& deflate,
                                                const ServerConfig& config);

// The HTTP/1.1 accept head (RFC 6455 §4.2.2): the 101 status line, Connection: Upgrade,
// Upgrade: websocket, Sec-WebSocket-Accept computed from `client_key`, the completed
// header lines (connection, content-length and transfer-encoding left out) and the blank
// line. Neither a length nor a transfer coding: the connection is no longer HTTP.
void write_accept_head(http::HeadBuffer& head, std::span<const std::uint8_t, 24> client_key,
                       std::span<const ResponseHeader> completed);

}  // namespace velmor::websocket
