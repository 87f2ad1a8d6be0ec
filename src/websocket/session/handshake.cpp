/*
 * Judges an upgrade request, then checks and completes the application's accept.
 * check_upgrade_request yields a refusal, which refusal_status and refusal_headers turn into an
 * answer. For an accept, complete_accept_headers runs both validators before it adds the server's
 * own headers, and over HTTP/1.1 its result is what write_accept_head expects as the completed
 * list. The functions share no state, so the caller carries each result to the next step.
 */
#include "websocket/session/handshake.hpp"

#include "http/header_values.hpp"
#include "http/response_head.hpp"
#include "http/response_headers.hpp"
#include "websocket/accept_key.hpp"

namespace velmor::websocket {

namespace {

VelmorError handshake_error(WebSocketErrorKind kind) {
    return WebSocketError::of(kind);
}

}  // namespace

std::optional<UpgradeRefusal> check_upgrade_request(const UpgradeFacts& facts) {
    if (!facts.version_13) {
        return UpgradeRefusal::UnsupportedVersion;
    }
    if (!facts.method_allowed) {
        return UpgradeRefusal::BadRequest;
    }
    // The key rules count only when key_required is set; an HTTP/2 request clears it and passes
    // without a key.
    if (facts.key_required && (!facts.has_key || facts.duplicate_key)) {
        return UpgradeRefusal::BadRequest;
    }
    // Either limit refuses on its own, and a value equal to the limit passes: 64 subprotocols are
    // accepted and 65 are not, while a single name of 20,000 bytes is refused by the byte limit of
    // 16,384.
    if (facts.subprotocols > kMaxRequestedSubprotocols ||
        facts.subprotocol_bytes > kMaxRequestedSubprotocolBytes) {
        return UpgradeRefusal::BadRequest;
    }
    return std::nullopt;
}

std::uint16_t refusal_status(UpgradeRefusal refusal) {
    switch (refusal) {
        case UpgradeRefusal::UnsupportedVersion:
            return 426;
        case UpgradeRefusal::BadRequest:
            return 400;
    }
    return 400;
}

ResponseHeaders refusal_headers(UpgradeRefusal refusal) {
    switch (refusal) {
        case UpgradeRefusal::UnsupportedVersion:
            // This must stay paired with the 426 of refusal_status, since the header is what tells
            // the client which version to retry with.
            return {ResponseHeader::from_static("sec-websocket-version", "13")};
        case UpgradeRefusal::BadRequest:
            return {};
    }
    return {};
}

VoidResult validate_accepted_subprotocol(std::span<const Bytes> requested,
                                         std::optional<std::string_view> chosen) {
    if (!chosen) {
        return {};
    }
    // Tested before the search, so an empty choice fails as EmptySubprotocol even if the requested
    // list held an empty entry.
    if (chosen->empty()) {
        return fail(handshake_error(WebSocketErrorKind::EmptySubprotocol));
    }
    // The bytes must match exactly: with "chat" requested, a choice of "Chat" runs through the
    // whole list and is refused.
    for (const Bytes& offered : requested) {
        if (offered.view() == *chosen) {
            return {};
        }
    }
    return fail(handshake_error(WebSocketErrorKind::SubprotocolNotRequested));
}

VoidResult validate_accept_headers(std::span<const ResponseHeader> headers) {
    for (const auto& header : headers) {
        const std::string_view name = header.name.view();
        // front() on an empty view is undefined, so empty names have to be skipped before the test
        // for a leading colon.
        if (name.empty()) {
            continue;
        }
        if (name.front() == ':' || ascii_equal_ignore_case(name, "sec-websocket-protocol") ||
            ascii_equal_ignore_case(name, "sec-websocket-extensions")) {
            return fail(handshake_error(WebSocketErrorKind::AcceptReservedHeaders));
        }
    }
    return {};
}

Result<ResponseHeaders> complete_accept_headers(std::span<const Bytes> requested,
                                                std::optional<std::string_view> chosen,
                                                ResponseHeaders app_headers,
                                                const std::optional<DeflateAgreement>& deflate,
                                                const ServerConfig& config) {
    // Both checks must come before the server adds its headers, because validate_accept_headers
    // would refuse the very names pushed below. When both would fail, the subprotocol error is the
    // one returned.
    if (auto ok = validate_accepted_subprotocol(requested, chosen); !ok) {
        return fail(std::move(ok.error()));
    }
    if (auto ok = validate_accept_headers(app_headers); !ok) {
        return fail(std::move(ok.error()));
    }
    ResponseHeaders headers = std::move(app_headers);
    if (chosen) {
        // The check above kept this name out of the application's headers, so the list holds it
        // once. The value is copied because chosen is only a view of memory owned elsewhere.
        headers.push_back({PayloadBytes::from_static("sec-websocket-protocol"),
                           PayloadBytes(Bytes::copy_from(*chosen))});
    }
    if (deflate) {
        headers.push_back({PayloadBytes::from_static("sec-websocket-extensions"),
                           PayloadBytes(Bytes::copy_from(deflate->response_value()))});
    }
    // Scanned after the pushes so that the scan describes the list the defaults are applied to;
    // headers added between these two calls would be missing from it.
    http::ResponseHeaderScan scan = http::inspect_response_headers(headers);
    http::apply_default_response_headers_with_scan(headers, scan, config);
    return headers;
}

// The fixed extent of 24 is the length of 16 key bytes in base64, so the caller must have checked
// the key's length before making the span. Nothing is validated here: completed should come from
// complete_accept_headers.
void write_accept_head(http::HeadBuffer& head, std::span<const std::uint8_t, 24> client_key,
                       std::span<const ResponseHeader> completed) {
    const auto accept = websocket_accept(
        std::string_view(reinterpret_cast<const char*>(client_key.data()), client_key.size()));
    head.append(http::kSwitchingProtocolsLine);
    head.append(http::kConnectionUpgradeLine);
    head.append(http::kUpgradeWebsocketLine);
    head.append(http::kWebsocketAcceptPrefix);
    head.append(std::string_view(accept.data(), accept.size()));
    head.append(http::kCrlf);
    http::append_header_lines(head, completed);
    // The empty line ends the head, so it must be the last append; the bytes after it belong to
    // WebSocket frames.
    head.append(http::kCrlf);
}

}  // namespace velmor::websocket
