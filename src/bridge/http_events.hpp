#pragma once
// Reading the application's HTTP send() messages into events, and building the dicts that
// receive() returns. Loop thread, interpreter lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "http/events.hpp"
#include "http/payload.hpp"
#include "py/dict_helpers.hpp"
#include "py/py_ref.hpp"

namespace velmor::bridge {

// {"type": "http.request"[, "body": ...][, "more_body": True]}.
py::PyRef build_http_request_event(const Bytes& body, bool more_body);
// The same with the body given in pieces, joined into the one bytes object.
py::PyRef build_http_request_event(std::span<const Bytes> pieces, bool more_body);
// {"type": "http.disconnect"}.
py::PyRef build_http_disconnect_event();

// Validates one send() message into an event; nullopt with the exception set (TypeError,
// ValueError, OverflowError, RuntimeError with the message texts) when it does not fit.
std::optional<http::HttpOutboundEvent> read_http_message(PyObject* message);

class MessageKeys;

// Shared with the WebSocket reader.
// A dict or dict subclass, else TypeError for the argument "message".
bool check_message_dict(PyObject* message);
// The "headers" value of a message: absent → empty list. `spare` more entries are reserved
// for what the server appends later, so that the network thread does not grow the list.
// `keys` (the HTTP reader's walk of the message, or none) is read instead of the dict.
bool read_headers(PyObject* message, ResponseHeaders& out, std::size_t spare = 0,
                  MessageKeys* keys = nullptr);
// bytes viewed in place, bytearray copied; anything else TypeError "expected bytes or
// bytearray for ASGI body bytes".
std::optional<PayloadBytes> extract_payload_bytes(PyObject* value);
// An optional bool field: absent → false; otherwise the strict bool rule.
bool read_flag(PyObject* message, py::StaticPyKey& key, bool& out, MessageKeys* keys = nullptr);
// The required "status" of a response start (missing: "{container} is missing required
// field: status"): an unsigned 16-bit integer that is a final three-digit status.
bool read_response_status(PyObject* message, AsgiContainer container, std::uint16_t& out,
                          MessageKeys* keys = nullptr);
// The "body" (absent: empty) and "more_body" (absent: false) of a body message.
bool read_body_fields(PyObject* message, PayloadBytes& body, bool& more_body,
                      MessageKeys* keys = nullptr);
// An unsigned 16-bit integer field (OverflowError "out of range integral type conversion
// attempted" outside 0..65535).
bool convert_u16(PyObject* value, std::uint16_t& out);

}  // namespace velmor::bridge
