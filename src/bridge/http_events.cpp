#include "bridge/http_events.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "http/response_headers.hpp"
#include "py/asyncio_bridge.hpp"
#include "py/config_reader.hpp"

namespace velmor::bridge {

using py::PyRef;
using py::StaticPyKey;

namespace {

StaticPyKey k_type("type");
StaticPyKey k_body("body");
StaticPyKey k_more_body("more_body");
StaticPyKey k_status("status");
StaticPyKey k_headers("headers");
StaticPyKey k_trailers("trailers");
StaticPyKey k_more_trailers("more_trailers");
StaticPyKey k_path("path");

PyObject* cached_str(PyObject*& cell, const char* text) {
    if (cell == nullptr) {
        cell = PyUnicode_InternFromString(text);
    }
    return cell;
}

// Payloads up to this size (a body piece, or all header fields of one message together) are
// copied into native memory on the loop thread rather than viewed in place. A view keeps the
// Python object alive until the response is written, and a network thread can only hand that
// reference back to the loop: one more wake-up of the loop per small response, costlier than
// the copy. Larger payloads are viewed, so big bodies are never copied. Our bound, not from
// an RFC.
constexpr std::size_t kPayloadCopyLimit = 4096;

PyObject* g_http_request = nullptr;
PyObject* g_http_disconnect = nullptr;

// Keeps the Python objects that header views point into alive; one per message.
struct HeaderOwner {
    // The usual shape: one tuple of the header pairs, so that the views cost one allocation
    // here and one release when the response is done, whatever the number of headers.
    PyObject* snapshot = nullptr;
    std::vector<PyObject*> refs;  // any other shape: each object a view points into
    ~HeaderOwner() {
        py::release(snapshot);
        for (PyObject* obj : refs) {
            py::release(obj);
        }
    }
};

bool bytes_like_view(PyObject* value, const std::shared_ptr<HeaderOwner>& owner,
                     PayloadBytes& out) {
    if (PyBytes_Check(value)) {
        out =
            PayloadBytes::external(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value)),
                                   static_cast<std::size_t>(PyBytes_GET_SIZE(value)), owner);
        return true;
    }
    if (PyByteArray_Check(value)) {
        out = PayloadBytes(Bytes::copy_from(
            std::span(reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value)),
                      static_cast<std::size_t>(PyByteArray_GET_SIZE(value)))));
        return true;
    }
    py::raise_type_mismatch(value, "bytes or bytearray");
    return false;
}

// A name with ASCII upper-case letters, as a lower-case copy. Field names are
// case-insensitive (RFC 9110 §5.1) and Django sends its headers as "Content-Type"; every
// later rule (the framing and connection headers the server writes itself, the response
// scan, HTTP/2) compares the lower-case form, so the name is folded once, here.
void fold_name(PayloadBytes& name) {
    auto is_upper = [](std::uint8_t c) { return c >= 'A' && c <= 'Z'; };
    auto bytes = name.span();
    if (std::none_of(bytes.begin(), bytes.end(), is_upper)) {
        return;
    }
    std::vector<std::uint8_t> lowered(bytes.begin(), bytes.end());
    for (auto& c : lowered) {
        if (is_upper(c)) {
            c = static_cast<std::uint8_t>(c + ('a' - 'A'));
        }
    }
    name = PayloadBytes(Bytes::copy_from(std::span<const std::uint8_t>(lowered)));
}

// Folds the name, checks both parts and appends the field; false with the exception set
// when a part is invalid.
bool add_checked_header(ResponseHeader header, ResponseHeaders& out) {
    // A valid name holds no upper-case letter: only a name that fails is folded and checked
    // again.
    if (!is_valid_response_header_name(header.name.span())) {
        fold_name(header.name);
        if (!is_valid_response_header_name(header.name.span())) {
            py::raise_error(ResponseProtocolError::InvalidHeaderName);
            return false;
        }
    }
    if (!is_valid_response_header_value(header.value.span())) {
        py::raise_error(ResponseProtocolError::InvalidHeaderValue);
        return false;
    }
    out.push_back(std::move(header));
    return true;
}

bool add_header(PyObject* name, PyObject* value, const std::shared_ptr<HeaderOwner>& owner,
                ResponseHeaders& out) {
    ResponseHeader header;
    if (!bytes_like_view(name, owner, header.name) ||
        !bytes_like_view(value, owner, header.value)) {
        return false;
    }
    return add_checked_header(std::move(header), out);
}

std::span<const std::uint8_t> bytes_span(PyObject* bytes) {  // borrowed
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// The usual shape: a list of 2-tuples of bytes. Returns false (without an exception) when
// the value does not have exactly that shape, so the general path can start over.
bool read_headers_fast(PyObject* list, ResponseHeaders& out, std::size_t spare, bool& failed) {
    failed = false;
    Py_ssize_t n = PyList_GET_SIZE(list);
    std::size_t total = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2 ||
            !PyBytes_CheckExact(PyTuple_GET_ITEM(item, 0)) ||
            !PyBytes_CheckExact(PyTuple_GET_ITEM(item, 1))) {
            return false;
        }
        total += static_cast<std::size_t>(PyBytes_GET_SIZE(PyTuple_GET_ITEM(item, 0)) +
                                          PyBytes_GET_SIZE(PyTuple_GET_ITEM(item, 1)));
    }
    out.reserve(static_cast<std::size_t>(n) + spare);
    if (total <= kPayloadCopyLimit) {
        // Copied into one native block: nothing of Python is left for a network thread to
        // release (see kPayloadCopyLimit).
        BytesMut block(total);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(list, i);
            block.append(bytes_span(PyTuple_GET_ITEM(item, 0)));
            Bytes name = block.split();
            block.append(bytes_span(PyTuple_GET_ITEM(item, 1)));
            if (!add_checked_header({PayloadBytes(std::move(name)), PayloadBytes(block.split())},
                                    out)) {
                failed = true;
                return true;
            }
        }
        return true;
    }
    auto owner = std::make_shared<HeaderOwner>();
    // A snapshot, not the list itself: the application may change its list after send().
    owner->snapshot = PyList_AsTuple(list);
    if (owner->snapshot == nullptr) {
        failed = true;
        return true;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(owner->snapshot, i);  // borrowed from the snapshot
        if (!add_header(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), owner, out)) {
            failed = true;
            return true;
        }
    }
    return true;
}

bool read_headers_general(PyObject* value, ResponseHeaders& out, std::size_t spare) {
    Py_ssize_t n = PyObject_LengthHint(value, 0);
    if (n < 0) {
        PyErr_Clear();
        n = 0;
    }
    out.reserve(static_cast<std::size_t>(n) + spare);
    PyRef it = PyRef::steal(PyObject_GetIter(value));
    if (!it) {
        return false;
    }
    auto owner = std::make_shared<HeaderOwner>();
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
        if (!PyTuple_Check(item.get())) {
            py::raise_type_mismatch(item.get(), "tuple");
            return false;
        }
        Py_ssize_t len = PyTuple_GET_SIZE(item.get());
        if (len != 2) {
            PyErr_Format(PyExc_ValueError,
                         "expected tuple of length 2, but got tuple of length %zd", len);
            return false;
        }
        owner->refs.push_back(Py_NewRef(item.get()));
        if (!add_header(PyTuple_GET_ITEM(item.get(), 0), PyTuple_GET_ITEM(item.get(), 1), owner,
                        out)) {
            return false;
        }
    }
    return !PyErr_Occurred();
}

}  // namespace

// The fields of one message, found by one walk of its entries: cheaper than a lookup per
// field, and a field the message leaves out costs nothing. Applications build messages from
// literals and keyword arguments, whose keys are the same interned strings as ours, so each
// key is recognised by identity. An entry whose key is none of ours (an extra key, or an
// equal string that is not the interned one) makes the walk inconclusive, and every field
// is then looked up as usual. The values are borrowed: once application code may have run
// (it could change the dict) `forget` drops them and later fields are looked up.
class MessageKeys {
  public:
    explicit MessageKeys(PyObject* message) {
        if (PyDict_GET_SIZE(message) > static_cast<Py_ssize_t>(kCount) || !init_keys()) {
            return;
        }
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        // As many steps as entries: a last step only to learn that none is left would cost
        // as much as one that finds an entry.
        for (Py_ssize_t left = PyDict_GET_SIZE(message); left > 0; --left) {
            if (!PyDict_Next(message, &pos, &key, &value)) {
                return;
            }
            std::size_t i = 0;
            while (i < kCount && our_keys_[i] != key) {
                ++i;
            }
            if (i == kCount) {
                return;
            }
            values_[i] = value;
        }
        walked_ = true;
    }

    PyRef get(PyObject* message, StaticPyKey& key, bool& failed) {
        if (walked_) {
            for (std::size_t i = 0; i < kCount; ++i) {
                if (our_keys_[i] == key.key()) {
                    failed = false;
                    return values_[i] == nullptr ? PyRef{} : PyRef::borrow(values_[i]);
                }
            }
        }
        return key.get_item(message, failed);
    }

    void forget() { walked_ = false; }

  private:
    static constexpr std::size_t kCount = 8;
    static bool init_keys() {
        if (our_keys_[0] != nullptr) {
            return true;
        }
        StaticPyKey* keys[kCount] = {&k_type, &k_status,    &k_headers,       &k_trailers,
                                     &k_body, &k_more_body, &k_more_trailers, &k_path};
        for (std::size_t i = 0; i < kCount; ++i) {
            if (keys[i]->key() == nullptr) {
                PyErr_Clear();  // the lookups report it
                return false;
            }
        }
        for (std::size_t i = 0; i < kCount; ++i) {
            our_keys_[i] = keys[i]->key();
        }
        return true;
    }
    // Our keys' interned strings (they live for the process); the interpreter lock guards it.
    static inline PyObject* our_keys_[kCount] = {};

    PyObject* values_[kCount] = {};
    bool walked_ = false;
};

namespace {

PyRef get_field(PyObject* message, StaticPyKey& key, MessageKeys* keys, bool& failed) {
    return keys != nullptr ? keys->get(message, key, failed) : key.get_item(message, failed);
}

// Application code may run next: the walk's borrowed values are no longer to be trusted.
void forget(MessageKeys* keys) {
    if (keys != nullptr) {
        keys->forget();
    }
}

}  // namespace

bool check_message_dict(PyObject* message) {
    if (PyDict_Check(message)) {
        return true;
    }
    PyObject* name = PyType_GetQualName(Py_TYPE(message));
    PyErr_Format(PyExc_TypeError, "argument 'message': '%U' object is not an instance of 'dict'",
                 name);
    Py_XDECREF(name);
    return false;
}

bool read_headers(PyObject* message, ResponseHeaders& out, std::size_t spare, MessageKeys* keys) {
    bool failed;
    PyRef value = get_field(message, k_headers, keys, failed);
    if (failed) {
        return false;
    }
    if (!value) {
        return true;
    }
    if (PyList_CheckExact(value.get())) {
        bool fast_failed;
        if (read_headers_fast(value.get(), out, spare, fast_failed)) {
            return !fast_failed;
        }
        out.clear();
    }
    forget(keys);  // an iterator of any kind may run application code
    return read_headers_general(value.get(), out, spare);
}

std::optional<PayloadBytes> extract_payload_bytes(PyObject* value) {
    if (PyBytes_Check(value) &&
        static_cast<std::size_t>(PyBytes_GET_SIZE(value)) <= kPayloadCopyLimit) {
        return PayloadBytes(Bytes::copy_from(bytes_span(value)));
    }
    if (PyBytes_Check(value)) {
        // Large enough to be kept rather than copied: such a piece is usually one that an
        // application streams, charged to its send backlog (in the owner's slot).
        auto [owner, slot] = py::shared_owner_with_slot(PyRef::borrow(value));
        return PayloadBytes::external(
            reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(value)), std::move(owner), slot);
    }
    if (PyByteArray_Check(value)) {
        return PayloadBytes(Bytes::copy_from(
            std::span(reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value)),
                      static_cast<std::size_t>(PyByteArray_GET_SIZE(value)))));
    }
    PyErr_SetString(PyExc_TypeError, "expected bytes or bytearray for ASGI body bytes");
    return std::nullopt;
}

bool read_flag(PyObject* message, StaticPyKey& key, bool& out, MessageKeys* keys) {
    bool failed;
    PyRef value = get_field(message, key, keys, failed);
    if (failed) {
        return false;
    }
    if (!value) {
        out = false;
        return true;
    }
    return py::convert_bool(value.get(), out);
}

bool convert_u16(PyObject* value, std::uint16_t& out) {
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) {
        return false;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow != 0 || v < 0 || v > 65535) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::uint16_t>(v);
    return true;
}

bool read_response_status(PyObject* message, AsgiContainer container, std::uint16_t& out,
                          MessageKeys* keys) {
    bool failed;
    PyRef status = get_field(message, k_status, keys, failed);
    if (failed) {
        return false;
    }
    if (!status) {
        py::raise_error(AsgiError::missing_field(container, "status"));
        return false;
    }
    if (!PyLong_CheckExact(status.get())) {
        forget(keys);  // its __index__ may run application code
    }
    if (!convert_u16(status.get(), out)) {
        return false;
    }
    // Only three-digit statuses can be written on any transport.
    if (out < 100 || out > 999) {
        py::raise_error(ResponseProtocolError::InvalidStatus);
        return false;
    }
    // A 1xx head is interim: written as the answer, it would leave the client waiting for
    // the final one and taking the next request's response for it.
    if (out < 200) {
        py::raise_error(ResponseProtocolError::InterimStatus);
        return false;
    }
    return true;
}

bool read_body_fields(PyObject* message, PayloadBytes& body, bool& more_body, MessageKeys* keys) {
    bool failed;
    PyRef value = get_field(message, k_body, keys, failed);
    if (failed) {
        return false;
    }
    if (value) {
        auto payload = extract_payload_bytes(value.get());
        if (!payload) {
            return false;
        }
        body = std::move(*payload);
    }
    return read_flag(message, k_more_body, more_body, keys);
}

std::optional<http::HttpOutboundEvent> read_http_message(PyObject* message) {
    if (!check_message_dict(message)) {
        return std::nullopt;
    }
    MessageKeys keys(message);
    bool failed;
    PyRef type = get_field(message, k_type, &keys, failed);
    if (failed) {
        return std::nullopt;
    }
    if (!type) {
        py::raise_error(AsgiError::missing_field(AsgiContainer::Message, "type"));
        return std::nullopt;
    }
    if (!PyUnicode_Check(type.get())) {
        py::raise_type_mismatch(type.get(), "str");
        return std::nullopt;
    }
    Py_ssize_t len;
    const char* text = PyUnicode_AsUTF8AndSize(type.get(), &len);
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string_view kind(text, static_cast<std::size_t>(len));

    if (kind == "http.response.body") {
        http::http_outbound::Body body;
        if (!read_body_fields(message, body.body, body.more_body, &keys)) {
            return std::nullopt;
        }
        return http::HttpOutboundEvent(std::move(body));
    }
    if (kind == "http.response.start") {
        http::http_outbound::Start start;
        if (!read_response_status(message, AsgiContainer::ResponseStart, start.status, &keys) ||
            !read_headers(message, start.headers, http::kMostAddedResponseHeaders, &keys) ||
            !read_flag(message, k_trailers, start.trailers, &keys)) {
            return std::nullopt;
        }
        return http::HttpOutboundEvent(std::move(start));
    }
    if (kind == "http.response.trailers") {
        http::http_outbound::Trailers trailers;
        if (!read_headers(message, trailers.headers, 0, &keys) ||
            !read_flag(message, k_more_trailers, trailers.more_trailers, &keys)) {
            return std::nullopt;
        }
        return http::HttpOutboundEvent(std::move(trailers));
    }
    if (kind == "http.response.pathsend") {
        PyRef path = get_field(message, k_path, &keys, failed);
        if (failed) {
            return std::nullopt;
        }
        if (!path) {
            py::raise_error(AsgiError::missing_field(AsgiContainer::Pathsend, "path"));
            return std::nullopt;
        }
        if (!PyUnicode_Check(path.get())) {
            py::raise_type_mismatch(path.get(), "str");
            return std::nullopt;
        }
        Py_ssize_t plen;
        const char* ptext = PyUnicode_AsUTF8AndSize(path.get(), &plen);
        if (ptext == nullptr) {
            return std::nullopt;
        }
        return http::HttpOutboundEvent(
            http::http_outbound::Pathsend{std::string(ptext, static_cast<std::size_t>(plen))});
    }
    py::raise_error(AsgiError::unsupported(AsgiChannel::Http, kind));
    return std::nullopt;
}

PyRef build_http_request_event(const Bytes& body, bool more_body) {
    return build_http_request_event(std::span<const Bytes>(&body, 1), more_body);
}

PyRef build_http_request_event(std::span<const Bytes> pieces, bool more_body) {
    PyObject* type = cached_str(g_http_request, "http.request");
    if (type == nullptr) {
        return {};
    }
    py::PyDictScratch<3> d;
    d.push(k_type, PyRef::borrow(type));
    std::size_t total = 0;
    for (const Bytes& piece : pieces) {
        total += piece.size();
    }
    if (total > 0) {
        PyRef body =
            PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
        if (body) {
            char* out = PyBytes_AS_STRING(body.get());
            for (const Bytes& piece : pieces) {
                if (!piece.empty()) {
                    std::memcpy(out, piece.data(), piece.size());
                    out += piece.size();
                }
            }
        }
        d.push(k_body, std::move(body));
    }
    if (more_body) {
        d.push(k_more_body, PyRef::borrow(Py_True));
    }
    return d.finish();
}

PyRef build_http_disconnect_event() {
    PyObject* type = cached_str(g_http_disconnect, "http.disconnect");
    if (type == nullptr) {
        return {};
    }
    py::PyDictScratch<1> d;
    d.push(k_type, PyRef::borrow(type));
    return d.finish();
}

}  // namespace velmor::bridge
