/*
 * Turns the flags and values that header parsing left in HeaderParseState into the choice between
 * the WebSocket, h2c and ordinary paths.
 */
#include "h1/request_kind.hpp"

namespace velmor::h1 {

RequestKind classify_request(const HeaderParseState& state, const RequestMethod& method) {
    if (state.upgrade_websocket && state.connection_upgrade) {
        // RFC 6455 §4.1: the opening handshake is a GET carrying one sec-websocket-key.
        const websocket::UpgradeFacts facts{
            .method_allowed = method.is(MethodKind::Get),
            .version_13 = state.meta.websocket_version_13,
            .key_required = true,
            .has_key = state.meta.websocket_key.has_value(),
            .duplicate_key = state.meta.duplicate_websocket_key,
            .subprotocols = state.meta.subprotocol_count,
            .subprotocol_bytes = state.meta.subprotocol_bytes,
        };
        // A refused handshake still returns here with its refusal, so it never falls through to
        // the h2c test or to Plain.
        return {RequestKind::Tag::WebSocket, websocket::check_upgrade_request(facts), {}};
    }
    if (state.http2_settings && state.upgrade_h2c && state.connection_upgrade &&
        state.connection_http2_settings) {
        // The dereference relies on the http2_settings test in the condition above.
        return {RequestKind::Tag::H2c, std::nullopt, *state.http2_settings};
    }
    return RequestKind::plain();
}

}  // namespace velmor::h1
