/*
 * Turns a Python configuration object into a ServerConfig, attribute by attribute, and reports the
 * first problem as a Python exception. Small converters check one Python value each, the read_
 * helpers pair a converter with an attribute lookup, and read_all strings these together with
 * range checks and parsers. Success travels as a bool: false means an exception is already
 * pending, so callers return at once without setting another. Values go straight into the config
 * under construction, which read_server_config hands out only when everything passed. Because some
 * checks and defaults use values read earlier, the order of the reads matters.
 */
#include "py/config_reader.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "py/py_ref.hpp"

namespace velmor::py {

namespace {

// Looks an attribute up; its errors pass through unchanged.
PyRef attr(PyObject* config, const char* name) {
    return PyRef::steal(PyObject_GetAttrString(config, name));
}

// Goes through `__index__`, so True reads as 1 while a float such as 1.0 or a None raises
// TypeError. A negative integer, or one above 64 bits, raises OverflowError in the conversion
// below.
bool to_unsigned(PyObject* value, std::uint64_t& out) {
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) {
        return false;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The error marker is also the legitimate value 2^64 - 1, so only a pending exception tells a
    // failure from that number.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return false;
    }
    out = v;
    return true;
}

// Overload for 32-bit fields, picked by the type of `out`: it converts at 64 bits first and then
// narrows, so 4294967295 passes and 4294967296 raises rather than wrapping to 0.
bool to_unsigned(PyObject* value, std::uint32_t& out) {
    std::uint64_t v;
    if (!to_unsigned(value, v)) {
        return false;
    }
    if (v > std::numeric_limits<std::uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "value does not fit an unsigned 32-bit integer");
        return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool to_double(PyObject* value, double& out) {
    // None and str are turned away up front to get the common type-mismatch message. Other values
    // go to PyFloat_AsDouble, so an int such as 5 becomes 5.0. NaN and infinity get through here
    // too, and are left to the duration converter.
    if (value == Py_None || PyUnicode_Check(value)) {
        raise_type_mismatch(value, "float");
        return false;
    }
    double v = PyFloat_AsDouble(value);
    // -1.0 is both a valid number and the error marker, hence the second test.
    if (v == -1.0 && PyErr_Occurred()) {
        return false;
    }
    out = v;
    return true;
}

bool to_string(PyObject* value, std::string& out) {
    if (!PyUnicode_Check(value)) {
        raise_type_mismatch(value, "str");
        return false;
    }
    Py_ssize_t size;
    // The buffer belongs to the str object, so it must be copied while the caller still holds its
    // reference. A str with lone surrogates has no UTF-8 form and fails here with the exception
    // set.
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) {
        return false;
    }
    // Copying by size rather than up to a terminator keeps embedded NUL characters.
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

// Appends each converted item to `out`; a failure midway leaves the earlier items there, so
// callers pass a local vector and drop it on false.
template <class T, class Convert>
bool to_list(PyObject* value, std::vector<T>& out, Convert convert) {
    // A str is itself a sequence and would otherwise be split into one-character items.
    if (PyUnicode_Check(value) || !PySequence_Check(value)) {
        raise_type_mismatch(value, "Sequence");
        return false;
    }
    Py_ssize_t n = PySequence_Size(value);
    // The length only sizes the reservation, so a failing `__len__` is forgiven. Its exception has
    // to be cleared, or the final check after the loop would report it as an iteration error.
    if (n < 0) {
        PyErr_Clear();
        n = 0;
    }
    out.reserve(static_cast<std::size_t>(n));
    PyRef it = PyRef::steal(PyObject_GetIter(value));
    if (!it) {
        return false;
    }
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
        T converted;
        if (!convert(item.get(), converted)) {
            return false;
        }
        out.push_back(std::move(converted));
    }
    // PyIter_Next returns null both at the end and on an error; the pending exception separates
    // the two.
    return !PyErr_Occurred();
}

// For settings with no "unset" form: None is refused with TypeError, unlike in read_optional_uint.
bool read_u64(PyObject* config, const char* name, std::uint64_t& out) {
    PyRef v = attr(config, name);
    return v && to_unsigned(v.get(), out);
}

bool read_u32(PyObject* config, const char* name, std::uint32_t& out) {
    PyRef v = attr(config, name);
    return v && to_unsigned(v.get(), out);
}

// Tries a key of an optional unsigned kind (None reads as 0) whose value must fit T; the
// field that holds it is 64-bit whatever T is.
template <class T = std::uint64_t>
bool read_optional_uint(PyObject* config, const char* name, std::uint64_t& out) {
    PyRef v = attr(config, name);
    if (!v) {
        return false;
    }
    // The type of `value` selects the to_unsigned overload, so the range check for T happens
    // before the result is widened into `out`. None skips the conversion and leaves the 0.
    T value = 0;
    if (v.get() != Py_None && !to_unsigned(v.get(), value)) {
        return false;
    }
    out = value;
    return true;
}

bool read_bool(PyObject* config, const char* name, bool& out) {
    PyRef v = attr(config, name);
    return v && convert_bool(v.get(), out);
}

bool read_string(PyObject* config, const char* name, std::string& out) {
    PyRef v = attr(config, name);
    return v && to_string(v.get(), out);
}

// Both duration settings arrive as float seconds and differ only in how they are validated.
template <class Out, class Convert>
bool read_seconds(PyObject* config, const char* name, Out& out, Convert convert) {
    PyRef v = attr(config, name);
    double seconds;
    if (!v || !to_double(v.get(), seconds)) {
        return false;
    }
    // The converter receives the attribute name along with the seconds and returns either the
    // duration or a ConfigError, which becomes a ValueError here.
    auto d = convert(name, seconds);
    if (!d) {
        raise_config_error(d.error());
        return false;
    }
    out = *d;
    return true;
}

bool read_duration(PyObject* config, const char* name, Duration& out) {
    return read_seconds(config, name, out, finite_duration);
}

bool read_optional_duration(PyObject* config, const char* name, OptionalDuration& out) {
    return read_seconds(config, name, out, optional_duration);
}

// Returns false so that a validation failure can be raised and passed up in one statement.
bool fail_config(const ConfigError& error) {
    raise_config_error(error);
    return false;
}

// Fills `c` in place and stops at the first failure, leaving it partly filled. Reordering the
// reads changes which error a configuration with several mistakes reports.
bool read_all(PyObject* config, ServerConfig& c) {
    // 1-3: body limit, then the two bind lists as whole lists, then the entries.
    if (!read_optional_uint(config, "max_request_body_size", c.max_request_body_size)) {
        return false;
    }
    // Both lists are converted completely before any entry is parsed, so a non-str in the last
    // bind entry is reported ahead of a malformed address in the first.
    std::vector<std::string> bind;
    std::vector<bool> bind_unix;
    {
        PyRef v = attr(config, "bind");
        if (!v || !to_list(v.get(), bind, to_string)) {
            return false;
        }
        PyRef u = attr(config, "_bind_fd_is_unix");
        std::vector<char> flags;
        // convert_bool is strict, so a flag given as the integer 1 raises TypeError instead of
        // counting as true.
        if (!u || !to_list(u.get(), flags, [](PyObject* item, char& out) {
                bool b;
                if (!convert_bool(item, b)) {
                    return false;
                }
                out = b;
                return true;
            })) {
            return false;
        }
        bind_unix.assign(flags.begin(), flags.end());
    }
    // The lists are paired by index. With two binds and one flag, the loop below would read past
    // the end of `bind_unix`.
    if (bind.size() != bind_unix.size()) {
        return fail_config(ConfigError::bind_metadata_mismatch());
    }
    c.bind.reserve(bind.size());
    for (std::size_t i = 0; i < bind.size(); ++i) {
        auto target = parse_bind_target(bind[i], bind_unix[i]);
        if (!target) {
            return fail_config(target.error());
        }
        c.bind.push_back(std::move(*target));
    }

    // 4-14.
    if (!read_bool(config, "access_log", c.access_log) ||
        !read_string(config, "root_path", c.root_path) || !read_bool(config, "http1", c.http1) ||
        !read_optional_uint(config, "limit_request_head_size", c.limit_request_head_size) ||
        !read_optional_uint(config, "limit_request_line", c.limit_request_line) ||
        !read_optional_uint(config, "limit_request_fields", c.limit_request_fields) ||
        !read_optional_uint(config, "limit_request_field_size", c.limit_request_field_size) ||
        !read_u32(config, "max_concurrent_streams", c.max_concurrent_streams)) {
        return false;
    }
    // Announced as SETTINGS_MAX_CONCURRENT_STREAMS: 0 would let no client open a stream, so
    // no HTTP/2 request could ever be served (RFC 9113 §6.5.2). It is no "off" here.
    if (c.max_concurrent_streams < kMinConcurrentStreams) {
        return fail_config(ConfigError::out_of_range("max_concurrent_streams", "at least 1"));
    }
    // The explicit 32-bit type makes 4294967296 raise OverflowError although the field could hold
    // it.
    if (!read_optional_uint<std::uint32_t>(config, "h2_max_header_list_size",
                                           c.h2_max_header_list_size) ||
        !read_optional_uint(config, "h2_max_header_block_size", c.h2_max_header_block_size) ||
        !read_u32(config, "h2_max_inbound_frame_size", c.h2_max_inbound_frame_size)) {
        return false;
    }
    // Peers must reject SETTINGS_MAX_FRAME_SIZE outside this range (RFC 9113 §6.5.2).
    if (c.h2_max_inbound_frame_size < kMinFrameSize ||
        c.h2_max_inbound_frame_size > kMaxFrameSize) {
        return fail_config(
            ConfigError::out_of_range("h2_max_inbound_frame_size", "between 16384 and 16777215"));
    }

    // 15-22.
    if (!read_duration(config, "timeout_graceful_shutdown", c.timeout_graceful_shutdown) ||
        !read_optional_duration(config, "timeout_keep_alive", c.timeout_keep_alive) ||
        !read_optional_duration(config, "timeout_request_header", c.timeout_request_header) ||
        !read_optional_duration(config, "timeout_request_body_idle", c.timeout_request_body_idle) ||
        !read_optional_uint(config, "limit_concurrency", c.limit_concurrency)) {
        return false;
    }
    // The bound named in the message is 2^61 - 1. Both None and 0 arrive as 0 and pass this check.
    if (c.limit_concurrency > kMaxLimitConcurrency) {
        return fail_config(
            ConfigError::out_of_range("limit_concurrency", "at most 2305843009213693951"));
    }
    if (!read_optional_uint(config, "limit_connections", c.limit_connections) ||
        !read_optional_uint(config, "max_requests", c.max_requests) ||
        !read_u64(config, "runtime_threads", c.runtime_threads)) {
        return false;
    }
    // Zero is an error here, not a request for a default.
    if (c.runtime_threads == 0 || c.runtime_threads > kMaxRuntimeThreads) {
        return fail_config(ConfigError::out_of_range("runtime_threads", "between 1 and 1024"));
    }

    // 23-26.
    {
        // Read by hand because None means "same as the body limit" here, where read_optional_uint
        // would store 0.
        PyRef v = attr(config, "websocket_max_message_size");
        if (!v) {
            return false;
        }
        if (v.get() == Py_None) {
            // Relies on max_request_body_size having been read first: with a body limit of
            // 1048576, None gives 1048576, while an explicit 0 stays 0.
            c.websocket_max_message_size = c.max_request_body_size;
        } else if (!to_unsigned(v.get(), c.websocket_max_message_size)) {
            return false;
        }
    }
    if (!read_bool(config, "websocket_per_message_deflate", c.websocket_per_message_deflate) ||
        !read_optional_duration(config, "websocket_ping_interval", c.websocket_ping_interval) ||
        !read_optional_duration(config, "websocket_ping_timeout", c.websocket_ping_timeout)) {
        return false;
    }

    // 27-29.
    if (!read_bool(config, "proxy_headers", c.proxy_headers)) {
        return false;
    }
    {
        PyRef v = attr(config, "forwarded_allow_ips");
        if (!v) {
            return false;
        }
        // Takes any iterable, so a set works, which to_list would refuse. Entries are parsed as
        // they arrive, so a bad first peer is reported before a wrongly typed second one.
        PyRef it = PyRef::steal(PyObject_GetIter(v.get()));
        if (!it) {
            return false;
        }
        while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
            std::string text;
            if (!to_string(item.get(), text)) {
                return false;
            }
            auto peer = parse_trusted_peer(text);
            if (!peer) {
                return fail_config(peer.error());
            }
            c.forwarded_allow_ips.push_back(*peer);
        }
        // Without this check, an iterator that raised partway would pass as a complete, shorter
        // peer list.
        if (PyErr_Occurred()) {
            return false;
        }
    }
    {
        std::string mode;
        if (!read_string(config, "proxy_protocol", mode)) {
            return false;
        }
        auto parsed = parse_proxy_protocol(mode);
        if (!parsed) {
            return fail_config(parsed.error());
        }
        c.proxy_protocol = *parsed;
    }

    // 30-33.
    if (!read_duration(config, "timeout_handshake", c.timeout_handshake)) {
        return false;
    }
    {
        PyRef v = attr(config, "response_headers");
        std::vector<std::string> entries;
        // As with the binds, every entry must be a str before the first one is parsed.
        if (!v || !to_list(v.get(), entries, to_string)) {
            return false;
        }
        c.response_headers.reserve(entries.size());
        for (const auto& entry : entries) {
            auto header = parse_response_header_entry(entry);
            if (!header) {
                return fail_config(header.error());
            }
            c.response_headers.push_back(std::move(*header));
        }
        c.response_headers.shrink_to_fit();
    }
    // The short circuit keeps date_header from being looked up while an exception from
    // server_header is pending.
    return read_bool(config, "server_header", c.server_header) &&
           read_bool(config, "date_header", c.date_header);
}

}  // namespace

// Accepts only real booleans; integers, strings and None raise TypeError, and `out` is then left
// untouched.
bool convert_bool(PyObject* value, bool& out) {
    if (PyBool_Check(value)) {
        out = value == Py_True;
        return true;
    }
    // NumPy boolean scalars are accepted by their truth value.
    PyTypeObject* type = Py_TYPE(value);
    // Matching on the type's name recognises these scalars without importing NumPy. A string_view
    // must not be built from a null pointer, hence the fallback.
    std::string_view type_name = type->tp_name != nullptr ? type->tp_name : "";
    if (type_name == "numpy.bool_" || type_name == "numpy.bool") {
        int truth = PyObject_IsTrue(value);
        if (truth < 0) {
            return false;
        }
        out = truth != 0;
        return true;
    }
    raise_type_mismatch(value, "bool");
    return false;
}

void raise_config_error(const ConfigError& error) {
    // The temporary string lives until the end of the statement, and Python makes its own str from
    // the text.
    PyErr_SetString(PyExc_ValueError, error.to_string().c_str());
}

// On failure the partly filled config is destroyed with the unique_ptr, so a caller gets either a
// complete one or nullptr.
std::unique_ptr<ServerConfig> read_server_config(PyObject* config) {
    auto c = std::make_unique<ServerConfig>();
    if (!read_all(config, *c)) {
        return nullptr;
    }
    return c;
}

}  // namespace velmor::py
