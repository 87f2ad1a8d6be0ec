/*
 * Translates between the application's WebSocket message dicts and the session's event types. On
 * the way in, a dict's type string picks a reader, which pulls out the fields and returns one
 * outbound event; each failure comes back as an empty optional with a Python exception set, so
 * callers only pass it on. On the way out, three builders make the dicts that receive() resolves
 * to. Whether an event suits the current phase is not examined here. The cached type strings are
 * plain globals without a lock, so the code relies on running with the interpreter lock held.
 */
#include "bridge/websocket_events.hpp"

#include <string_view>

#include "bridge/http_events.hpp"
#include "py/asyncio_bridge.hpp"
#include "py/dict_helpers.hpp"
#include "websocket/app_events.hpp"

namespace velmor::bridge {

using py::PyRef;
using py::StaticPyKey;

namespace {

StaticPyKey k_type("type");
StaticPyKey k_subprotocol("subprotocol");
StaticPyKey k_code("code");
StaticPyKey k_reason("reason");
StaticPyKey k_text("text");
StaticPyKey k_bytes("bytes");

// Type strings of the built events: null until first used, then kept for the life of the process.
PyObject* g_connect = nullptr;
PyObject* g_receive = nullptr;
PyObject* g_disconnect = nullptr;

// If interning fails, the cell stays null and the exception is set, so the next call tries again.
// The returned pointer is the cell's own reference, which callers must not release.
PyObject* cached_str(PyObject*& cell, const char* text) {
    if (cell == nullptr) {
        cell = PyUnicode_InternFromString(text);
    }
    return cell;
}

// A field whose None counts as absent: `out` stays empty then. False with the exception
// set when the lookup raised.
bool get_optional(PyObject* message, StaticPyKey& key, PyRef& out) {
    // An empty result alone is ambiguous: `failed` separates a lookup that raised from a key that
    // is simply absent.
    bool failed = false;
    out = key.get_item(message, failed);
    if (failed) {
        return false;
    }
    if (out && out.get() == Py_None) {
        out = PyRef{};
    }
    return true;
}

// A str (or subclass) as UTF-8; TypeError naming str otherwise, UnicodeEncodeError for
// lone surrogates.
std::optional<std::string_view> str_utf8(PyObject* value) {
    if (!PyUnicode_Check(value)) {
        py::raise_type_mismatch(value, "str");
        return std::nullopt;
    }
    Py_ssize_t len = 0;
    // The buffer belongs to the str object, so the returned view is good only while the caller
    // keeps a reference to it. The explicit length preserves embedded NUL characters.
    const char* text = PyUnicode_AsUTF8AndSize(value, &len);
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string_view(text, static_cast<std::size_t>(len));
}

bool read_text_field(PyObject* message, StaticPyKey& key, std::optional<std::string>& out) {
    PyRef value;
    if (!get_optional(message, key, value)) {
        return false;
    }
    if (value) {
        auto text = str_utf8(value.get());
        if (!text) {
            return false;
        }
        // Copied, because `value` drops its reference on return and the view could dangle.
        out.emplace(*text);
    }
    return true;
}

std::optional<WebSocketOutboundEvent> read_send(PyObject* message) {
    PyRef text;
    PyRef bytes;
    if (!get_optional(message, k_text, text) || !get_optional(message, k_bytes, bytes)) {
        return std::nullopt;
    }
    // Equal means both present or both absent, and either is refused. Presence counts, not
    // content: {"text": "", "bytes": None} is a valid empty text message, while {"text": "",
    // "bytes": b""} is ambiguous.
    if (static_cast<bool>(text) == static_cast<bool>(bytes)) {
        py::raise_error(AsgiError::ambiguous_websocket_send());
        return std::nullopt;
    }
    if (text) {
        auto utf8 = str_utf8(text.get());
        if (!utf8) {
            return std::nullopt;
        }
        // Shorter text is copied, so the event holds no Python object; text of exactly
        // kGatherPayloadMin bytes already takes the borrowed path below.
        if (utf8->size() < websocket::kGatherPayloadMin) {
            return ws_outbound::Send{WebSocketFrameKind::Text,
                                     PayloadBytes(Bytes::copy_from(*utf8))};
        }
        // The str keeps its UTF-8 form for its whole life: the session writes from it.
        const auto* data = reinterpret_cast<const std::uint8_t*>(utf8->data());
        // Moving `text` into the owner keeps the str alive as long as the payload needs it.
        // Pointer and size come from the view, so the move does not disturb them.
        return ws_outbound::Send{
            WebSocketFrameKind::Text,
            PayloadBytes::external(data, utf8->size(), py::shared_owner(std::move(text)))};
    }
    // Large bytes are viewed, not copied: the session writes them from the object.
    auto payload = extract_payload_bytes(bytes.get());
    if (!payload) {
        return std::nullopt;
    }
    return ws_outbound::Send{WebSocketFrameKind::Binary, std::move(*payload)};
}

std::optional<WebSocketOutboundEvent> read_close(PyObject* message) {
    ws_outbound::Close close;
    PyRef code;
    if (!get_optional(message, k_code, code)) {
        return std::nullopt;
    }
    // With no code given, the event keeps its default of 1000.
    if (code && !convert_u16(code.get(), close.code)) {
        return std::nullopt;
    }
    std::optional<std::string> reason;
    if (!read_text_field(message, k_reason, reason)) {
        return std::nullopt;
    }
    // A missing, None or empty reason all end up as empty bytes.
    if (reason) {
        close.reason = Bytes::copy_from(*reason);
    }
    return close;
}

std::optional<WebSocketOutboundEvent> read_response_start(PyObject* message) {
    ws_outbound::ResponseStart start;
    // The status is read first, and a failure there skips the headers, so the first exception is
    // the one reported.
    if (!read_response_status(message, AsgiContainer::WebSocketHttpResponseStart, start.status) ||
        !read_headers(message, start.headers)) {
        return std::nullopt;
    }
    return start;
}

std::optional<WebSocketOutboundEvent> read_response_body(PyObject* message) {
    ws_outbound::ResponseBody body;
    if (!read_body_fields(message, body.body, body.more_body)) {
        return std::nullopt;
    }
    return body;
}

}  // namespace

std::optional<WebSocketOutboundEvent> read_websocket_message(PyObject* message) {
    if (!check_message_dict(message)) {
        return std::nullopt;
    }
    bool failed = false;
    PyRef type = k_type.get_item(message, failed);
    if (failed) {
        return std::nullopt;
    }
    // Only a missing key is reported as a missing field. A None type is not treated as absent: it
    // fails the str check below with a TypeError.
    if (!type) {
        py::raise_error(AsgiError::missing_field(AsgiContainer::Message, "type"));
        return std::nullopt;
    }
    // `kind` views the buffer of `type`, which therefore has to stay in scope through the
    // comparisons and the final error.
    auto kind = str_utf8(type.get());
    if (!kind) {
        return std::nullopt;
    }
    if (*kind == "websocket.send") {
        return read_send(message);
    }
    if (*kind == "websocket.accept") {
        ws_outbound::Accept accept;
        // None or no subprotocol leaves the optional empty, whereas "" is passed on as a present,
        // empty string.
        if (!read_text_field(message, k_subprotocol, accept.subprotocol) ||
            !read_headers(message, accept.headers)) {
            return std::nullopt;
        }
        return accept;
    }
    if (*kind == "websocket.close") {
        return read_close(message);
    }
    if (*kind == "websocket.http.response.start") {
        return read_response_start(message);
    }
    if (*kind == "websocket.http.response.body") {
        return read_response_body(message);
    }
    py::raise_error(AsgiError::unsupported(AsgiChannel::WebSocket, *kind));
    return std::nullopt;
}

PyRef build_websocket_connect_event() {
    PyObject* type = cached_str(g_connect, "websocket.connect");
    if (type == nullptr) {
        return {};
    }
    py::PyDictScratch<1> d;
    d.push(k_type, PyRef::borrow(type));
    return d.finish();
}

PyRef build_websocket_receive_event(WebSocketFrameKind kind, const Bytes& payload) {
    PyObject* type = cached_str(g_receive, "websocket.receive");
    if (type == nullptr) {
        return {};
    }
    const auto* data = reinterpret_cast<const char*>(payload.data());
    const auto size = static_cast<Py_ssize_t>(payload.size());
    py::PyDictScratch<2> d;
    d.push(k_type, PyRef::borrow(type));
    if (kind == WebSocketFrameKind::Text) {
        // The codec checked the text: it is valid UTF-8.
        d.push(k_text, PyRef::steal(PyUnicode_DecodeUTF8(data, size, nullptr)));
    } else {
        // Like the text branch, this copies the payload, so the dict does not depend on the link's
        // buffer. An empty message still gets its key, with b"" as the value.
        d.push(k_bytes, PyRef::steal(PyBytes_FromStringAndSize(data, size)));
    }
    return d.finish();
}

PyRef build_websocket_disconnect_event(std::uint16_t code, const Bytes& reason) {
    PyObject* type = cached_str(g_disconnect, "websocket.disconnect");
    if (type == nullptr) {
        return {};
    }
    py::PyDictScratch<3> d;
    d.push(k_type, PyRef::borrow(type));
    d.push(k_code, PyRef::steal(PyLong_FromLong(code)));
    // Code 1005 with no reason, as repeated receive() calls get after the disconnect, yields just
    // the type and code keys.
    if (!reason.empty()) {
        d.push(k_reason, PyRef::steal(PyUnicode_DecodeUTF8(
                             reinterpret_cast<const char*>(reason.data()),
                             static_cast<Py_ssize_t>(reason.size()), "replace")));
    }
    return d.finish();
}

}  // namespace velmor::bridge
