#include "h1/request_kind.hpp"

namespace velmor::h1 {

RequestKind classify_request(const HeaderParseState& state, const RequestMethod& method) {
    if (state.upgrade_websocket && state.connection_upgrade) {
        if (!state.meta.websocket_version_13) {
            return {RequestKind::Tag::UnsupportedWebSocketVersion};
        }
        if (method.is(MethodKind::Get) && state.meta.websocket_key &&
            !state.meta.duplicate_websocket_key) {
            return {RequestKind::Tag::WebSocket, state.meta.permessage_deflate_offered};
        }
        return {RequestKind::Tag::InvalidWebSocket};
    }
    if (state.http2_settings && state.upgrade_h2c && state.connection_upgrade &&
        state.connection_http2_settings) {
        return {RequestKind::Tag::H2c, false, *state.http2_settings};
    }
    return RequestKind::plain();
}

}  // namespace velmor::h1
