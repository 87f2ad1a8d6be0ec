#pragma once
// Reading the application's WebSocket send() messages into events, and building the
// dicts that receive() returns. Loop thread, interpreter lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "bridge/running_websocket_app.hpp"
#include "common/bytes.hpp"
#include "py/py_ref.hpp"

namespace velmor::bridge {

// Validates one send() message into an event; nullopt with the exception set (TypeError,
// ValueError, OverflowError, UnicodeEncodeError, RuntimeError with the message texts)
// when it does not fit. Whether the event fits the session's phase is the session's call.
std::optional<WebSocketOutboundEvent> read_websocket_message(PyObject* message);

// {"type": "websocket.connect"}.
py::PyRef build_websocket_connect_event();
// {"type": "websocket.receive", "text": str} or {..., "bytes": bytes}.
py::PyRef build_websocket_receive_event(WebSocketFrameKind kind, const Bytes& payload);
// {"type": "websocket.disconnect", "code": int[, "reason": str]}: the reason only when
// it is not empty.
py::PyRef build_websocket_disconnect_event(std::uint16_t code, const Bytes& reason);

}  // namespace velmor::bridge
