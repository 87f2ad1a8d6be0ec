#include "bridge/app_error_log.hpp"

#include <string>

#include "bridge/app_call.hpp"
#include "py/asyncio_bridge.hpp"
#include "py/dict_helpers.hpp"

namespace velmor::bridge {

using py::PyRef;

namespace {

py::StaticPyKey k_exc_info("exc_info");

// The request as it is named in the log record: method and path, with every byte outside
// printable ASCII, and the quote and backslash, written as \xNN so that a target cannot
// forge or break up log lines.
std::string describe_request(const RequestContext& request) {
    std::string out(request.head.method.text());
    out += ' ';
    static constexpr char kHex[] = "0123456789abcdef";
    const Bytes path = request.head.target.path_and_query();
    for (unsigned char c : path.view()) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// logging.getLogger("velmor.error").<level>(message, exc_info=exception). False with a
// Python exception set when logging itself failed.
bool emit(const std::string& message, PyObject* exception, const char* level = "error") {
    PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
    if (!logging) {
        return false;
    }
    PyRef logger =
        PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "velmor.error"));
    if (!logger) {
        return false;
    }
    PyRef error = PyRef::steal(PyObject_GetAttrString(logger.get(), level));
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    PyObject* kw = k_exc_info.key();
    if (!error || !text || kw == nullptr) {
        return false;
    }
    PyRef kwnames = PyRef::steal(PyTuple_Pack(1, kw));
    if (!kwnames) {
        return false;
    }
    PyObject* args[] = {text.get(), exception};
    PyRef done = PyRef::steal(PyObject_Vectorcall(error.get(), args, 1, kwnames.get()));
    return static_cast<bool>(done);
}

// Failures the server finds in what the application did, as opposed to failures of the
// connection or the client.
bool is_application_fault(const VelmorError& error) {
    switch (error.kind()) {
        case VelmorError::Kind::ResponseProtocol:
        case VelmorError::Kind::Asgi:
        case VelmorError::Kind::Pathsend:
        case VelmorError::Kind::BodyLength:
            return true;
        case VelmorError::Kind::Python:  // logged where it was caught
        case VelmorError::Kind::Io:
        case VelmorError::Kind::Join:
        case VelmorError::Kind::Config:
        case VelmorError::Kind::Http1:
        case VelmorError::Kind::H2:
        case VelmorError::Kind::Proxy:
            return false;
        case VelmorError::Kind::WebSocket: {
            // An event with no place where the application sent it, or a return without
            // deciding the handshake (the client got a 500); the other kinds are the
            // peer's or the session's.
            const WebSocketErrorKind kind = error.get_if<WebSocketError>()->kind;
            return kind == WebSocketErrorKind::UnexpectedEvent ||
                   kind == WebSocketErrorKind::AppReturnedBeforeHandshake;
        }
    }
    return false;
}

}  // namespace

void log_app_exception(AppRun& run, const RequestContext& request, PyObject* exception) {
    if (!run.claim_failure_log()) {
        return;
    }
    PyObject* saved = py::take_raised_exception();
    if (!emit("Exception in the application for " + describe_request(request), exception)) {
        // A handler that fails must not turn into a failure of the server.
        PyErr_WriteUnraisable(exception);
    }
    if (saved != nullptr) {
        py::restore_raised_exception(saved);
    }
}

void log_client_left(AppRun& run, const RequestContext& request, PyObject* exception) {
    if (!run.claim_failure_log()) {
        return;
    }
    PyObject* saved = py::take_raised_exception();
    if (!emit("The client left before the response ended for " + describe_request(request),
              exception, "debug")) {
        PyErr_Clear();  // a debug line is not worth a report of its own
    }
    if (saved != nullptr) {
        py::restore_raised_exception(saved);
    }
}

void report_request_result(AppRun& run, const std::shared_ptr<const RequestContext>& request,
                           const VoidResult& result) {
    if (result || !is_application_fault(result.error())) {
        return;
    }
    // The server ended the response over the application's own doing while the client
    // may still be connected: not a run its client abandoned.
    run.keep_after_fault();
    // An application that stops once the client is gone leaves its response unfinished
    // for a good reason.
    const auto* protocol = result.error().get_if<ResponseProtocolError>();
    if (protocol != nullptr &&
        (*protocol == ResponseProtocolError::AppReturnedBeforeStart ||
         *protocol == ResponseProtocolError::AppReturnedBeforeComplete) &&
        run.ended()) {
        return;
    }
    if (!run.claim_failure_log()) {
        return;
    }
    run.locals()->post([error = result.error(), request] {
        PyRef exception = py::error_to_exception(error);
        if (!exception) {
            PyErr_Clear();
            return;
        }
        if (!emit("Invalid response from the application for " + describe_request(*request),
                  exception.get())) {
            PyErr_WriteUnraisable(exception.get());
        }
    });
}

}  // namespace velmor::bridge
