#include "bridge/http_scope.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "http/header_values.hpp"
#include "py/dict_helpers.hpp"

namespace velmor::bridge {

using namespace velmor::http;

using py::PyRef;
using py::StaticPyKey;

namespace {

StaticPyKey k_type("type");
StaticPyKey k_asgi("asgi");
StaticPyKey k_http_version("http_version");
StaticPyKey k_scheme("scheme");
StaticPyKey k_raw_path("raw_path");
StaticPyKey k_path("path");
StaticPyKey k_query_string("query_string");
StaticPyKey k_root_path("root_path");
StaticPyKey k_server("server");
StaticPyKey k_headers("headers");
StaticPyKey k_extensions("extensions");
StaticPyKey k_method("method");
StaticPyKey k_client("client");
StaticPyKey k_version("version");
StaticPyKey k_spec_version("spec_version");
StaticPyKey k_pathsend("http.response.pathsend");
StaticPyKey k_trailers("http.response.trailers");
StaticPyKey k_subprotocols("subprotocols");
StaticPyKey k_ws_http_response("websocket.http.response");

// A process-lifetime object made on first use (the interpreter lock serialises makers).
class Cached {
  public:
    template <class Make>
    PyObject* get(Make&& make) {
        if (obj_ == nullptr) {
            obj_ = make();
        }
        return obj_;
    }
    // The object, or nullptr before the first get().
    PyObject* peek() const { return obj_; }

  private:
    PyObject* obj_ = nullptr;
};

// The path, raw path, query and method objects every scope shares (made on first use).
Cached g_empty_path, g_slash_path;
Cached g_empty_raw_path, g_slash_raw_path;
Cached g_empty_query;
std::array<Cached, 9> g_methods;

// Whether `value` is one of those shared objects: a connection's scope template may keep
// it for the life of the connection.
bool is_shared_target_value(PyObject* value) {
    for (const Cached* cell :
         {&g_empty_path, &g_slash_path, &g_empty_raw_path, &g_slash_raw_path, &g_empty_query}) {
        if (cell->peek() == value) {
            return true;
        }
    }
    for (const Cached& cell : g_methods) {
        if (cell.peek() == value) {
            return true;
        }
    }
    return false;
}

PyObject* interned(Cached& cell, const char* text) {
    return cell.get([text] { return PyUnicode_InternFromString(text); });
}

PyObject* bytes_of(Cached& cell, std::string_view text) {
    return cell.get([text] {
        return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

PyRef new_ref(PyObject* borrowed) {
    return PyRef::borrow(borrowed);
}

PyRef str_of(std::string_view text) {
    return PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
}

PyRef bytes_new(std::string_view text) {
    return PyRef::steal(
        PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* asgi_scope_dict() {
    static Cached cell;
    return cell.get([]() -> PyObject* {
        py::PyDictScratch<2> d;
        d.push(k_version, PyRef::steal(PyUnicode_InternFromString("3.0")));
        d.push(k_spec_version, PyRef::steal(PyUnicode_InternFromString("2.5")));
        return d.finish().release_ref();
    });
}

PyObject* http_scope_extensions(bool trailers_allowed) {
    static Cached with_trailers, without_trailers;
    auto make = [](bool trailers) -> PyObject* {
        py::PyDictScratch<2> d;
        d.push(k_pathsend, PyRef::steal(PyDict_New()));
        if (trailers) {
            d.push(k_trailers, PyRef::steal(PyDict_New()));
        }
        return d.finish().release_ref();
    };
    return trailers_allowed ? with_trailers.get([&] { return make(true); })
                            : without_trailers.get([&] { return make(false); });
}

PyObject* websocket_scope_extensions() {
    static Cached cell;
    return cell.get([]() -> PyObject* {
        py::PyDictScratch<1> d;
        d.push(k_ws_http_response, PyRef::steal(PyDict_New()));
        return d.finish().release_ref();
    });
}

PyRef scheme_to_python(std::string_view scheme) {
    static Cached http, https, ws, wss;
    if (scheme == "http") {
        return new_ref(interned(http, "http"));
    }
    if (scheme == "https") {
        return new_ref(interned(https, "https"));
    }
    if (scheme == "ws") {
        return new_ref(interned(ws, "ws"));
    }
    if (scheme == "wss") {
        return new_ref(interned(wss, "wss"));
    }
    return str_of(scheme);
}

PyRef method_to_python(const RequestMethod& method) {
    auto& cells = g_methods;
    switch (method.kind) {
        case MethodKind::Get:
        case MethodKind::Head:
        case MethodKind::Post:
        case MethodKind::Put:
        case MethodKind::Delete:
        case MethodKind::Options:
        case MethodKind::Patch: {
            auto& cell = cells[static_cast<std::size_t>(method.kind)];
            std::string text(method.text());
            return new_ref(cell.get([&] { return PyUnicode_InternFromString(text.c_str()); }));
        }
        case MethodKind::Trace:
        case MethodKind::Connect:
        case MethodKind::Extension:
            return str_of(method.text());
    }
    return str_of(method.text());
}

PyRef path_to_python(std::string_view decoded) {
    if (decoded.empty()) {
        return new_ref(interned(g_empty_path, ""));
    }
    if (decoded == "/") {
        return new_ref(interned(g_slash_path, "/"));
    }
    return str_of(decoded);
}

PyRef raw_path_to_python(std::string_view raw) {
    if (raw.empty()) {
        return new_ref(bytes_of(g_empty_raw_path, ""));
    }
    if (raw == "/") {
        return new_ref(bytes_of(g_slash_raw_path, "/"));
    }
    return bytes_new(raw);
}

PyRef query_string_to_python(std::string_view query) {
    if (query.empty()) {
        return new_ref(bytes_of(g_empty_query, ""));
    }
    return bytes_new(query);
}

// The 22 header names whose bytes objects are shared by every scope.
constexpr std::array<std::string_view, 22> kCommonHeaderNames = {
    "accept",
    "accept-encoding",
    "accept-language",
    "authorization",
    "cache-control",
    "connection",
    "content-length",
    "content-type",
    "cookie",
    "forwarded",
    "host",
    "sec-websocket-extensions",
    "sec-websocket-key",
    "sec-websocket-protocol",
    "sec-websocket-version",
    "upgrade",
    "user-agent",
    "x-forwarded-for",
    "x-forwarded-host",
    "x-forwarded-port",
    "x-forwarded-prefix",
    "x-forwarded-proto",
};

// A new reference, or null with an exception set. The names the parser classifies have one
// bytes object each, indexed by their kind; the other common names are found by text.
PyObject* header_name_object(const RequestHeaderName& name) {
    static std::array<Cached, static_cast<std::size_t>(KnownRequestHeaderName::Unknown)> known;
    static std::array<Cached, kCommonHeaderNames.size()> common;
    if (name.known != KnownRequestHeaderName::Unknown) {
        return Py_XNewRef(
            bytes_of(known[static_cast<std::size_t>(name.known)], known_header_text(name.known)));
    }
    std::string_view text = name.other.view();
    for (std::size_t i = 0; i < kCommonHeaderNames.size(); ++i) {
        if (kCommonHeaderNames[i] == text) {
            return Py_XNewRef(bytes_of(common[i], text));
        }
    }
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The pairs of a header list made so far, by the addresses of the bytes they were made
// from. Fields whose name and value are the very same bytes (HTTP/2 references to one
// table entry or static entry, again and again) then share one tuple: a list of a
// thousand such references costs a list slot each rather than a tuple and a bytes object,
// for a byte each on the wire. Bytes are compared by address and length, never by
// content, so only fields that share their buffers share objects, and a lookup costs a
// few comparisons. A slot taken by another pair is overwritten.
class RepeatedPairs {
  public:
    explicit RepeatedPairs(std::size_t fields)
        : mask_(std::bit_ceil(std::clamp<std::size_t>(fields, 1, kSlots)) - 1) {
        std::fill_n(slots_.begin(), mask_ + 1, Slot{});
    }

    // The tuple made for the same bytes before (borrowed: the list holds it), or nullptr.
    PyObject* find(std::string_view name, std::string_view value) {
        Slot& slot = slots_[index(name, value)];
        return slot.name == name.data() && slot.name_size == name.size() &&
                       slot.value == value.data() && slot.value_size == value.size()
                   ? slot.pair
                   : nullptr;
    }
    void remember(std::string_view name, std::string_view value, PyObject* pair) {
        slots_[index(name, value)] = {name.data(), name.size(), value.data(), value.size(), pair};
    }

  private:
    // Not from an RFC: the most pairs remembered at once. More distinct buffers than
    // there are entries in the largest HPACK table and the static one together is rare.
    static constexpr std::size_t kSlots = 256;
    // Trivial, so that only the slots a list uses are cleared.
    struct Slot {
        const char* name;
        std::size_t name_size;
        const char* value;
        std::size_t value_size;
        PyObject* pair;
    };
    std::size_t index(std::string_view name, std::string_view value) const {
        const auto a = reinterpret_cast<std::uintptr_t>(value.data());
        const auto b = reinterpret_cast<std::uintptr_t>(name.data());
        return ((a >> 4) ^ (a >> 12) ^ (b >> 4) ^ value.size()) & mask_;
    }
    std::size_t mask_;
    std::array<Slot, kSlots> slots_;
};

// The pairs are filled in place, each part a new object handed straight to its tuple, or
// a tuple made for the same bytes before.
PyRef headers_to_python(std::span<const RequestHeader> headers) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(headers.size())));
    if (!list) {
        return {};
    }
    RepeatedPairs made(headers.size());
    Py_ssize_t i = 0;
    for (const auto& header : headers) {
        const std::string_view name_text = header.name.text();
        const std::string_view value = header.value.view();
        if (PyObject* same = made.find(name_text, value)) {
            PyList_SET_ITEM(list.get(), i++, Py_NewRef(same));
            continue;
        }
        PyObject* pair = PyTuple_New(2);
        if (pair == nullptr) {
            return {};
        }
        PyList_SET_ITEM(list.get(), i++, pair);
        PyObject* name = header_name_object(header.name);
        if (name == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(pair, 0, name);
        PyObject* bytes =
            PyBytes_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
        if (bytes == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(pair, 1, bytes);
        made.remember(name_text, value, pair);
    }
    return list;
}

PyRef server_tuple(const ScopeServer& server) {
    PyRef host = str_of(server.host);
    PyRef port = server.port ? PyRef::steal(PyLong_FromLong(*server.port)) : new_ref(Py_None);
    if (!host || !port) {
        return {};
    }
    return PyRef::steal(PyTuple_Pack(2, host.get(), port.get()));
}

PyRef client_tuple(const ScopeClient& client) {
    PyRef host = str_of(client.host);
    PyRef port = PyRef::steal(PyLong_FromLong(client.port));
    if (!host || !port) {
        return {};
    }
    return PyRef::steal(PyTuple_Pack(2, host.get(), port.get()));
}

PyRef server_scope_value(const RequestContext& request) {
    if (request.overrides.server) {
        return server_tuple(*request.overrides.server);
    }
    auto& cache = request.connection.scope_cache();
    if (!cache.server_made) {
        cache.server =
            server_tuple(base_server(request.connection.info(), *request.connection.config));
        if (!cache.server) {
            return {};
        }
        cache.server_made = true;
    }
    return cache.server.clone();
}

// Empty without an exception when the scope has no client.
PyRef client_scope_value(const RequestContext& request) {
    if (request.overrides.client) {
        return client_tuple(*request.overrides.client);
    }
    auto& cache = request.connection.scope_cache();
    if (!cache.client_made) {
        auto client = base_client(request.connection.info());
        if (client) {
            cache.client = client_tuple(*client);
            if (!cache.client) {
                return {};
            }
        }
        cache.client_made = true;
    }
    return cache.client ? cache.client.clone() : PyRef{};
}

}  // namespace

std::string decode_path(std::string_view path) {
    if (path.find('%') == std::string_view::npos) {
        return std::string(path);
    }
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex_digit_value(static_cast<std::uint8_t>(path[i + 1]));
            int lo = hex_digit_value(static_cast<std::uint8_t>(path[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(path[i]);
    }
    if (!is_valid_utf8(as_bytes(out))) {
        return std::string(path);
    }
    return out;
}

namespace {

// The request's target split for the scope: the path part (before the first "?") and the
// query, both viewing the request head's own bytes (they live as long as the request), and
// its header list.
struct ScopeTarget {
    std::string_view raw_path;
    std::string_view query;
    std::span<const RequestHeader> headers;
};

ScopeTarget split_target(const RequestHead& head, std::span<const RequestHeader> headers) {
    std::string_view full = head.target.path ? head.target.path->view() : std::string_view{};
    std::size_t question = full.find('?');
    return {full.substr(0, question),
            question == std::string_view::npos ? std::string_view{} : full.substr(question + 1),
            headers};
}

// The scope's "path" of a raw path. Only a path with an escape is decoded into a string of
// its own; any other converts straight from the request's bytes, without a copy (an
// allocation for every path longer than a short string holds).
PyRef scope_path(std::string_view raw_path) {
    if (raw_path.find('%') == std::string_view::npos) {
        return path_to_python(raw_path);
    }
    return path_to_python(decode_path(raw_path));
}

std::string_view effective_scheme(const RequestContext& request) {
    return request.overrides.scheme ? std::string_view(*request.overrides.scheme)
                                    : request.head.target.scheme_text();
}

const std::string& effective_root_path(const RequestContext& request) {
    return request.overrides.root_path ? *request.overrides.root_path
                                       : request.connection.config->root_path;
}

// The keys from "raw_path" through "headers", shared by both scopes.
template <std::size_t N>
void push_target_keys(py::PyDictScratch<N>& scope, const RequestContext& request,
                      const ScopeTarget& target) {
    const std::string& root_path = effective_root_path(request);
    scope.push(k_raw_path, raw_path_to_python(target.raw_path));
    scope.push(k_path, scope_path(target.raw_path));
    scope.push(k_query_string, query_string_to_python(target.query));
    if (!root_path.empty()) {
        scope.push(k_root_path, str_of(root_path));
    }
    scope.push(k_server, server_scope_value(request));
    scope.push(k_headers, headers_to_python(target.headers));
}

template <std::size_t N>
void push_client_key(py::PyDictScratch<N>& scope, const RequestContext& request) {
    PyRef client = client_scope_value(request);
    if (client) {
        scope.push(k_client, std::move(client));
    } else if (PyErr_Occurred()) {
        scope.push(k_client, PyRef{});
    }
}

}  // namespace

namespace {

// The keys a request sets in a copy of its connection's template, in this order.
StaticPyKey* const kRequestKeys[] = {&k_raw_path, &k_path, &k_query_string, &k_headers, &k_method};

// A scope copied from the connection's template, with this request's own values set where
// they are not the template's objects already.
PyRef scope_from_template(const ConnectionScopeCache& cache, const RequestContext& request,
                          const ScopeTarget& target) {
    PyRef scope = PyRef::steal(PyDict_Copy(cache.http_template.get()));
    if (!scope) {
        return {};
    }
    PyRef values[] = {
        raw_path_to_python(target.raw_path),   scope_path(target.raw_path),
        query_string_to_python(target.query),  headers_to_python(target.headers),
        method_to_python(request.head.method),
    };
    static_assert(std::size(values) == std::tuple_size_v<decltype(cache.template_values)>);
    for (std::size_t i = 0; i < std::size(kRequestKeys); ++i) {
        if (!values[i]) {
            return {};
        }
        if (values[i].get() != cache.template_values[i] &&
            py::dict_set(scope.get(), *kRequestKeys[i], values[i].get()) < 0) {
            return {};
        }
    }
    return scope;
}

// Keeps a copy of `scope` as the connection's template. A failure only means no template:
// the exception is cleared and the request goes on.
void remember_template(ConnectionScopeCache& cache, PyObject* scope, PyObject* version,
                       PyRef scheme, PyObject* extensions) {
    PyRef tmpl = PyRef::steal(PyDict_Copy(scope));
    if (!tmpl) {
        PyErr_Clear();
        return;
    }
    std::array<PyObject*, std::size(kRequestKeys)> kept{};
    for (std::size_t i = 0; i < std::size(kRequestKeys); ++i) {
        bool failed = false;
        PyRef value = kRequestKeys[i]->get_item(scope, failed);
        kept[i] = value && is_shared_target_value(value.get()) ? value.get() : Py_None;
        if (failed || py::dict_set(tmpl.get(), *kRequestKeys[i], kept[i]) < 0) {
            PyErr_Clear();
            return;
        }
    }
    cache.http_template = std::move(tmpl);
    cache.template_version = version;
    cache.template_extensions = extensions;
    cache.template_scheme = std::move(scheme);
    cache.template_values = kept;
}

}  // namespace

PyRef build_http_scope(const RequestContext& request, std::span<const RequestHeader> headers) {
    static Cached type_http, version_11, version_2;
    PyObject* extensions = http_scope_extensions(request.head.trailers_allowed);
    if (extensions == nullptr) {
        return {};
    }
    PyObject* asgi = asgi_scope_dict();
    if (asgi == nullptr) {
        return {};
    }
    const RequestHead& head = request.head;
    PyObject* version =
        head.version == HttpVersion::Http2 ? interned(version_2, "2") : interned(version_11, "1.1");
    PyRef scheme = scheme_to_python(effective_scheme(request));
    if (version == nullptr || !scheme) {
        return {};
    }
    ScopeTarget target = split_target(head, headers);
    auto& cache = request.connection.scope_cache();
    // Only the proxy overrides make server, client or root_path differ between requests of
    // one connection.
    const bool connection_values =
        !request.overrides.server && !request.overrides.client && !request.overrides.root_path;
    if (connection_values && cache.http_template && cache.template_version == version &&
        cache.template_extensions == extensions && cache.template_scheme.get() == scheme.get()) {
        return scope_from_template(cache, request, target);
    }
    py::PyDictScratch<14> scope;
    scope.push(k_type, new_ref(interned(type_http, "http")));
    scope.push(k_asgi, new_ref(asgi));
    scope.push(k_http_version, new_ref(version));
    scope.push(k_scheme, scheme.clone());
    push_target_keys(scope, request, target);
    scope.push(k_extensions, new_ref(extensions));
    scope.push(k_method, method_to_python(head.method));
    push_client_key(scope, request);
    PyRef built = scope.finish();
    if (built && connection_values) {
        remember_template(cache, built.get(), version, std::move(scheme), extensions);
    }
    return built;
}

PyRef build_websocket_scope(const RequestContext& request, std::span<const RequestHeader> headers,
                            std::span<const Bytes> subprotocols) {
    static Cached type_websocket, version_2;
    PyObject* extensions = websocket_scope_extensions();
    if (extensions == nullptr) {
        return {};
    }
    PyObject* asgi = asgi_scope_dict();
    if (asgi == nullptr) {
        return {};
    }
    const RequestHead& head = request.head;
    ScopeTarget target = split_target(head, headers);
    // A TLS connection (or a trusted proxy that says it terminated one, with https or
    // wss) is a secure WebSocket.
    const std::string_view scheme = effective_scheme(request);
    const bool secure = scheme == "https" || scheme == "wss";
    py::PyDictScratch<14> scope;
    scope.push(k_type, new_ref(interned(type_websocket, "websocket")));
    scope.push(k_asgi, new_ref(asgi));
    if (head.version == HttpVersion::Http2) {
        scope.push(k_http_version, new_ref(interned(version_2, "2")));
    }
    scope.push(k_scheme, scheme_to_python(secure ? "wss" : "ws"));
    push_target_keys(scope, request, target);
    scope.push(k_extensions, new_ref(extensions));
    if (!subprotocols.empty()) {
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(subprotocols.size())));
        if (list) {
            for (std::size_t i = 0; i < subprotocols.size(); ++i) {
                PyObject* item = PyUnicode_DecodeUTF8(
                    reinterpret_cast<const char*>(subprotocols[i].data()),
                    static_cast<Py_ssize_t>(subprotocols[i].size()), "surrogateescape");
                if (item == nullptr) {
                    list = PyRef{};
                    break;
                }
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
            }
        }
        scope.push(k_subprotocols, std::move(list));
    }
    push_client_key(scope, request);
    return scope.finish();
}

}  // namespace velmor::bridge
