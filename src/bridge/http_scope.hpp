#pragma once
// Building the ASGI scope dict of a request (HTTP, and the shared parts of the WebSocket
// scope). Runs on the loop thread with the interpreter lock. Values that repeat from request
// to request are made once per process (type, version, method and scheme strings, the
// "asgi" and "extensions" dicts, common header names, "" and "/") or once per connection
// (the default "server" and "client" tuples).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "http/request_context.hpp"
#include "py/py_ref.hpp"

namespace velmor::bridge {

// The scope's default "server" and "client" values of one connection, made once (on the
// loop thread, the only place Python objects are made) and shared by all its requests.
struct ConnectionScopeCache {
    py::PyRef server;  // (host, port-or-None)
    py::PyRef client;  // (host, port), or empty when the connection has no client
    bool server_made = false;
    bool client_made = false;
    // An HTTP scope of this connection for a request that no proxy header overrides. Under
    // the keys that change from request to request (raw_path, path, query_string, headers,
    // method) it holds the first request's value where that is an object the process shares
    // (such as b"/", "/" or "GET"), else None. A copy of it has the keys in scope order
    // already, so a request sets at most five values instead of inserting thirteen, and
    // none whose object is the one already there. Valid for requests with the same
    // http_version, scheme and extensions values (objects kept here to compare by identity;
    // the version and extensions objects live as long as the process).
    py::PyRef http_template;
    PyObject* template_version = nullptr;     // borrowed
    PyObject* template_extensions = nullptr;  // borrowed
    py::PyRef template_scheme;
    // The template's values under those five keys, in the order the scope sets them
    // (borrowed: the template holds them; None where it holds None).
    std::array<PyObject*, 5> template_values{};
};

// The HTTP scope, its "headers" made of `headers` (the request's header list, which the
// start takes out of its head), or empty with an exception set.
py::PyRef build_http_scope(const RequestContext& request, std::span<const RequestHeader> headers);

// The WebSocket scope: no "method"; "http_version" only over HTTP/2; scheme "wss" when the
// effective scheme is https or wss, else "ws"; "subprotocols" (in request order) only when
// the client asked for some. Empty with an exception set on failure.
py::PyRef build_websocket_scope(const RequestContext& request,
                                std::span<const RequestHeader> headers,
                                std::span<const Bytes> subprotocols);

// The percent-decoded path; the path itself when it has no "%" or when the decoded bytes
// are not UTF-8. "%" without two hex digits stays as it is.
std::string decode_path(std::string_view path);

}  // namespace velmor::bridge
