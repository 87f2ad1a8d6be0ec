/*
 * Turns error values into the messages that people read: each error type gets a to_string or
 * to_text that picks a fixed English text by its kind and fills in the details the value carries.
 * Two helpers do the shared work: fill puts arguments into "{}" placeholders, and quoted makes
 * outside text visible and unambiguous before it enters a message. Kinds without details are
 * looked up in constant tables by the enum's numeric value, so the order of rows has to follow the
 * order of the enumerators. Errors nest: an HPACK or UTF-8 error renders itself first and becomes
 * an argument of the outer message, and VelmorError at the end forwards to whichever error it
 * holds.
 */
#include "common/error.hpp"

#include <array>
#include <cstring>

namespace velmor {

namespace {

// Replaces each "{}" with the next argument, left to right. Arguments are appended whole and not
// scanned again, so an argument that itself contains "{}" comes out unchanged. With too few
// arguments the remaining "{}" stay in the text; surplus arguments are ignored. For example "{}
// must be {}" with "port" and "positive" gives "port must be positive".
std::string fill(std::string_view templ, std::initializer_list<std::string_view> args) {
    std::string out;
    // The extra 32 bytes are only a guess at the arguments' length, to save reallocations; longer
    // arguments still fit because the string grows.
    out.reserve(templ.size() + 32);
    auto arg = args.begin();
    for (std::size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}' && arg != args.end()) {
            out.append(*arg++);
            // Together with the loop's own increment this steps over both braces; without it the
            // closing brace would be copied after the argument.
            ++i;
        } else {
            out.push_back(templ[i]);
        }
    }
    return out;
}

// Decodes one UTF-8 sequence at `s[i]`; returns the code point and advances i, or returns
// -1 (and advances by one byte) for a byte that does not start a valid sequence.
long decode_utf8(std::string_view s, std::size_t& i) {
    // Requires i < s.size(), as this byte is read before any check. Every path moves i forward by
    // at least one, which is what lets the loop in quoted terminate.
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The lead byte alone gives the length. A continuation byte, 0x80 to 0xBF, cannot lead a
    // sequence and gets 0.
    int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    // The length test has to come before the loop below, which reads s[i + k] up to len - 1 and
    // would otherwise run past the end when the text stops in the middle of a sequence.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return -1;
    }
    // The mask drops the length marker from the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For C3 A9 this leaves 3, and the loop then makes (3 << 6) | 0x29 = 0xE9.
    long cp = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        // A byte that does not continue the sequence may start a character of its own, so only the
        // lead byte is given up. For E2 41 the first call returns -1 and the next one decodes the
        // 'A'.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

// Characters the quoted form escapes besides the named ones: control characters,
// unassigned-looking or non-printable ranges and combining marks. This is a conservative
// approximation of the Unicode classes (controls, format characters, separators other than
// the space, and the main combining-mark blocks).
bool needs_unicode_escape(long cp) {
    // Control characters with a short escape, such as newline and tab, do not get here from
    // quoted, whose switch handles them first.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        return true;
    }
    // Characters that are invisible or steer layout: soft hyphen, zero-width characters, line and
    // paragraph separators, direction controls, the byte order mark. Printed raw, they could make
    // a message look different from the bytes it reports.
    if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) {
        return true;
    }
    // A combining mark printed raw would attach to the character before it, possibly the opening
    // quote, and could not be read on its own.
    if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
        (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
        (cp >= 0xFE20 && cp <= 0xFE2F)) {
        return true;
    }
    // Spaces other than U+0020 look like an ordinary space or like nothing, so their code is shown
    // instead.
    if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000) {
        return true;
    }
    // Surrogates, values past the Unicode range and noncharacters. The decoder passes these on
    // when the bytes spell them: ED A0 80 arrives as 0xD800. The mask ignores the plane, so it
    // matches the last two code points of each one, as in 0x1FFFF & 0xFFFE = 0xFFFE.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF || (cp & 0xFFFE) == 0xFFFE) {
        return true;
    }
    return false;
}

// Appends v in lowercase hex without leading zeros. Digits are produced from the lowest up and
// then copied backwards: 0x1B fills the buffer with 'b', '1' and appends "1b". Sixteen places are
// enough for a 64-bit value.
void append_hex(std::string& out, unsigned long v) {
    char buf[16];
    int n = 0;
    // The body runs before the test so that zero still yields one digit, "0".
    do {
        buf[n++] = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n > 0) {
        out.push_back(buf[--n]);
    }
}

}  // namespace

// Wraps the text in double quotes and escapes what would be ambiguous or unseen, so the result
// stays on one line and its end is clear. Other characters, non-ASCII letters included, are copied
// as they are. A value of a"b followed by a tab becomes "a\"b\t", and empty text becomes a bare
// pair of quotes.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // decode_utf8 moves i past the character, so its first byte has to be remembered for the
        // two branches that go back to it.
        std::size_t start = i;
        long cp = decode_utf8(text, i);
        if (cp < 0) {
            // Not UTF-8: show the byte's value (the texts we quote are UTF-8 already).
            out.append("\\u{");
            append_hex(out, static_cast<unsigned char>(text[start]));
            out.push_back('}');
            continue;
        }
        // The continue statements inside this switch go on with the enclosing while loop; only the
        // default case leaves the switch and reaches the general escape check below.
        switch (cp) {
            case '"':
                out.append("\\\"");
                continue;
            case '\\':
                out.append("\\\\");
                continue;
            case '\n':
                out.append("\\n");
                continue;
            case '\r':
                out.append("\\r");
                continue;
            case '\t':
                out.append("\\t");
                continue;
            case 0:
                out.append("\\0");
                continue;
            default:
                break;
        }
        if (needs_unicode_escape(cp)) {
            out.append("\\u{");
            append_hex(out, static_cast<unsigned long>(cp));
            out.push_back('}');
        } else {
            // Copies the original bytes of the character instead of encoding cp again.
            out.append(text.substr(start, i - start));
        }
    }
    out.push_back('"');
    return out;
}

// ---- ConfigError ---------------------------------------------------------------------

ConfigError ConfigError::invalid_trusted_proxy(std::string_view entry) {
    // The entry is stored as given, while several of the factories below store a quoted form.
    // Quoting is settled here, at creation; to_string inserts the stored strings unchanged, so
    // quoting there as well would escape the text twice.
    return {ConfigErrorKind::InvalidTrustedProxy, std::string(entry)};
}
ConfigError ConfigError::invalid_trusted_proxy_cidr(std::string_view entry) {
    return {ConfigErrorKind::InvalidTrustedProxyCidr, std::string(entry)};
}
ConfigError ConfigError::non_finite_duration(std::string_view key) {
    return {ConfigErrorKind::NonFiniteDuration, std::string(key)};
}
ConfigError ConfigError::invalid_proxy_protocol(std::string_view value) {
    return {ConfigErrorKind::InvalidProxyProtocol, quoted(value)};
}
ConfigError ConfigError::bind_metadata_mismatch() {
    return {ConfigErrorKind::BindMetadataMismatch};
}
ConfigError ConfigError::malformed_response_header(std::string_view entry) {
    return {ConfigErrorKind::MalformedResponseHeader, quoted(entry)};
}
ConfigError ConfigError::invalid_response_header_name(std::string_view name) {
    return {ConfigErrorKind::InvalidResponseHeaderName, quoted(name)};
}
ConfigError ConfigError::invalid_response_header_value(std::string_view name) {
    // Takes the name of the header, not the rejected value, so the message does not repeat the
    // value.
    return {ConfigErrorKind::InvalidResponseHeaderValue, quoted(name)};
}
ConfigError ConfigError::invalid_bind_target(std::string_view kind_word, std::string_view entry,
                                             std::string_view reason) {
    // Only the entry is quoted. The other two strings are wording that becomes part of the
    // sentence: "tcp", "x" and "no port" would give: invalid tcp bind target "x": no port.
    return {ConfigErrorKind::InvalidBindTarget, std::string(kind_word), quoted(entry),
            std::string(reason)};
}
ConfigError ConfigError::runtime_threads_changed(std::uint64_t stored, std::uint64_t requested) {
    // The two counts are kept as numbers and become text only in to_string, which names the stored
    // one first and the requested one second.
    ConfigError e{ConfigErrorKind::RuntimeThreadsChanged};
    e.n1 = stored;
    e.n2 = requested;
    return e;
}
ConfigError ConfigError::out_of_range(std::string_view key, std::string_view requirement) {
    return {ConfigErrorKind::OutOfRange, std::string(key), std::string(requirement)};
}

// Builds the message from the kind and the strings or numbers its factory stored. The order of
// arguments in each call has to match the order of placeholders in its text.
std::string ConfigError::to_string() const {
    switch (kind) {
        case ConfigErrorKind::InvalidTrustedProxy:
            return fill("invalid trusted proxy entry: {}", {a});
        case ConfigErrorKind::InvalidTrustedProxyCidr:
            return fill("invalid trusted proxy CIDR prefix: {}", {a});
        case ConfigErrorKind::NonFiniteDuration:
            return fill("{} must be a finite non-negative number", {a});
        case ConfigErrorKind::InvalidProxyProtocol:
            return fill("invalid proxy_protocol mode: {}", {a});
        case ConfigErrorKind::BindMetadataMismatch:
            return "bind metadata length does not match configured listeners";
        case ConfigErrorKind::MalformedResponseHeader:
            return fill("invalid response header {}: expected 'name: value'", {a});
        case ConfigErrorKind::InvalidResponseHeaderName:
            return fill("invalid response header name: {}", {a});
        case ConfigErrorKind::InvalidResponseHeaderValue:
            return fill("invalid response header value for {}", {a});
        case ConfigErrorKind::InvalidBindTarget:
            return fill("invalid {} bind target {}: {}", {a, b, c});
        case ConfigErrorKind::RuntimeThreadsChanged:
            // The strings made by std::to_string are temporaries that fill sees through
            // string_views. They live until the end of the full expression, by which time fill has
            // copied them into its result.
            return fill(
                "runtime_threads is process-global and was already initialized with {}; cannot "
                "change it to {}",
                {std::to_string(n1), std::to_string(n2)});
        case ConfigErrorKind::OutOfRange:
            return fill("{} must be {}", {a, b});
    }
    // Reached only when kind holds a value with no case above. Leaving out a default lets
    // compilers warn about an enumerator that was not handled.
    return {};
}

// ---- ASGI ----------------------------------------------------------------------------

std::string_view to_text(AsgiChannel channel) {
    // Every channel other than Http is worded as WebSocket, so a further enumerator would need its
    // own branch here.
    return channel == AsgiChannel::Http ? "HTTP" : "WebSocket";
}

std::string_view to_text(AsgiContainer container) {
    switch (container) {
        case AsgiContainer::Message:
            return "ASGI message";
        case AsgiContainer::ResponseStart:
            return "http.response.start";
        case AsgiContainer::Pathsend:
            return "http.response.pathsend";
        case AsgiContainer::WebSocketHttpResponseStart:
            return "websocket.http.response.start";
    }
    return {};
}

// container is read only for a missing field and channel only for an unsupported message; the
// other kinds have fixed texts and ignore the details.
std::string AsgiError::to_string() const {
    switch (kind) {
        case AsgiErrorKind::SendAfterClose:
            return "ASGI send called after the stream closed";
        case AsgiErrorKind::MissingField:
            return fill("{} is missing required field: {}", {to_text(container), text});
        case AsgiErrorKind::UnsupportedOutboundMessage:
            return fill("unsupported {} ASGI outbound message: {}", {to_text(channel), text});
        case AsgiErrorKind::AmbiguousWebSocketSend:
            return "websocket.send must set exactly one of text or bytes";
        case AsgiErrorKind::SendAfterAppClose:
            return "websocket.send called after the application sent websocket.close";
    }
    return {};
}

// ---- HTTP/1.1 ------------------------------------------------------------------------

std::string_view to_text(Http1ErrorKind kind) {
    // Indexed by the enumerator's value, so a new kind needs its row at the same position. A
    // surplus row does not compile, but a missing one leaves an empty text at the end, and swapped
    // rows go unnoticed. The table and its literals are static, so the returned view does not
    // expire.
    static constexpr std::array<std::string_view, 25> texts = {
        "h2c upgrade with a request body is unsupported",
        "HTTP/1.1 request head timed out",
        "HTTP/1.1 request body timed out",
        "connection closed while reading the HTTP/1.1 request head",
        "empty HTTP/1.1 request head",
        "malformed HTTP/1.1 header line",
        "invalid HTTP/1.1 header name",
        "invalid HTTP/1.1 header value",
        "absolute-form request target authority conflicted with Host",
        "invalid Content-Length header",
        "HTTP/1.1 request body was too large",
        "HTTP/1.1 request body exceeded the configured limit",
        "connection closed while reading the HTTP/1.1 request body",
        "connection closed while reading the chunked request body",
        "connection closed while reading chunked request trailers",
        "connection closed while reading a chunked request chunk",
        "chunked request chunk was missing CRLF",
        "invalid HTTP/1.1 request line",
        "invalid HTTP/1.1 request method",
        "request target was not valid UTF-8",
        "invalid absolute-form HTTP/1.1 request target",
        "invalid absolute-form authority",
        "invalid chunked request chunk size",
        "invalid HTTP2-Settings payload length",
        "invalid HTTP2-Settings base64url payload",
    };
    return texts[static_cast<std::size_t>(kind)];
}

std::string_view to_text(ResponseProtocolError kind) {
    // Same indexing rule as the HTTP/1.1 table. The row about trailers is two adjacent literals
    // that form one text; a comma between them would shift all the rows after it.
    static constexpr std::array<std::string_view, 12> texts = {
        "http.response.start received more than once",
        "http.response.start declared trailers for a request that did not advertise TE: trailers",
        "http.response.body received before response start",
        "http.response.pathsend received before response start",
        "http.response.pathsend must not be mixed with http.response.body",
        "http.response.trailers received before the response body completed with trailers "
        "enabled",
        "ASGI app returned before starting the response",
        "ASGI app returned before completing the response",
        "response header names must be non-empty lowercase ASCII tokens",
        "response header values contain invalid bytes",
        "response status must be a three-digit code",
        "response status must be a final status (200 or more), not 1xx",
    };
    return texts[static_cast<std::size_t>(kind)];
}

// The comparison alone picks the wording: 5 sent of 10 declared reads as ended short, and any pair
// where sent is not smaller reads as past the declared length.
std::string BodyLengthError::to_string() const {
    if (sent < declared) {
        return fill("response body ended after {} bytes, short of its declared content-length {}",
                    {std::to_string(sent), std::to_string(declared)});
    }
    return fill("response body reached {} bytes, past its declared content-length {}",
                {std::to_string(sent), std::to_string(declared)});
}

// ---- HTTP/2 --------------------------------------------------------------------------

std::string DecoderError::to_string() const {
    // These are bare identifiers, not sentences, because the result is usually embedded, as in
    // "HPACK decode error: InvalidTableIndex".
    static constexpr std::array<std::string_view, 10> names = {
        "NeedMore",          "InvalidRepresentation", "InvalidIntegerPrefix",
        "InvalidTableIndex", "InvalidHuffmanCode",    "InvalidUtf8",
        "InvalidStatusCode", "InvalidPseudoheader",   "InvalidMaxDynamicSize",
        "IntegerOverflow",
    };
    static constexpr std::array<std::string_view, 3> causes = {
        "UnexpectedEndOfStream", "IntegerUnderflow", "StringUnderflow"};
    std::string out(names[static_cast<std::size_t>(kind)]);
    // Only NeedMore has a cause, so need_more is not looked at for other kinds. The result looks
    // like "NeedMore(StringUnderflow)".
    if (kind == DecoderErrorKind::NeedMore) {
        out += '(';
        out += causes[static_cast<std::size_t>(need_more)];
        out += ')';
    }
    return out;
}

namespace {

// Keeps the message and the HTTP/2 error code of a kind in one row, so that neither can be added
// without the other. The text may hold placeholders, which H2Error::to_string fills.
struct H2ErrorEntry {
    std::string_view text;
    H2ErrorCode code;
};

// One row per H2ErrorKind, in its order.
constexpr std::array<H2ErrorEntry, kH2ErrorKindCount> kH2Errors = [] {
    using C = H2ErrorCode;
    // The outer braces are for std::array and the inner ones for the plain array it wraps. The
    // lambda exists so that the short alias C can be used in the rows without leaking into the
    // namespace.
    return std::array<H2ErrorEntry, kH2ErrorKindCount>{{
        {"HTTP/2 handshake timed out", C::INTERNAL_ERROR},
        {"invalid SETTINGS_ENABLE_PUSH value", C::PROTOCOL_ERROR},
        {"invalid SETTINGS_MAX_FRAME_SIZE value", C::PROTOCOL_ERROR},
        {"invalid SETTINGS_ENABLE_CONNECT_PROTOCOL value", C::PROTOCOL_ERROR},
        {"SETTINGS_INITIAL_WINDOW_SIZE exceeds the protocol limit", C::PROTOCOL_ERROR},
        {"SETTINGS_MAX_FRAME_SIZE is outside the valid range", C::PROTOCOL_ERROR},
        {"connection closed while reading an HTTP/2 frame header", C::INTERNAL_ERROR},
        {"frame length {} exceeds peer max frame size {}", C::FRAME_SIZE_ERROR},
        {"connection closed while reading an HTTP/2 frame payload", C::INTERNAL_ERROR},
        {"SETTINGS frame must use stream 0", C::PROTOCOL_ERROR},
        {"SETTINGS ack frame must have an empty payload", C::FRAME_SIZE_ERROR},
        {"SETTINGS payload length must be a multiple of 6", C::FRAME_SIZE_ERROR},
        {"HEADERS frame with PADDED flag had no pad length", C::PROTOCOL_ERROR},
        {"HEADERS frame with PRIORITY flag was too short", C::PROTOCOL_ERROR},
        {"HEADERS frame padding exceeded payload length", C::PROTOCOL_ERROR},
        {"invalid request stream id", C::PROTOCOL_ERROR},
        {"client stream ids must be strictly increasing", C::PROTOCOL_ERROR},
        {"received HEADERS on a closed stream", C::STREAM_CLOSED},
        {"unexpected CONTINUATION frame", C::PROTOCOL_ERROR},
        {"CONTINUATION stream id did not match the open header block", C::PROTOCOL_ERROR},
        {"DATA frames must not use stream 0", C::PROTOCOL_ERROR},
        {"received DATA on an idle stream", C::PROTOCOL_ERROR},
        {"receive flow-control window underflow", C::FLOW_CONTROL_ERROR},
        {"received a frame larger than the advertised max frame size", C::FRAME_SIZE_ERROR},
        {"received a non-CONTINUATION frame while a header block was open", C::PROTOCOL_ERROR},
        {"first client frame after the preface must be SETTINGS", C::PROTOCOL_ERROR},
        {"first client SETTINGS frame must not be an ACK", C::PROTOCOL_ERROR},
        {"invalid peer SETTINGS frame: {}", C::PROTOCOL_ERROR},
        {"PING frame must use stream 0", C::PROTOCOL_ERROR},
        {"PING payload must be 8 bytes", C::FRAME_SIZE_ERROR},
        {"WINDOW_UPDATE payload must be 4 bytes", C::FRAME_SIZE_ERROR},
        {"WINDOW_UPDATE increment must be greater than zero", C::PROTOCOL_ERROR},
        {"received WINDOW_UPDATE on an idle stream", C::PROTOCOL_ERROR},
        {"RST_STREAM frame must not use stream 0", C::PROTOCOL_ERROR},
        {"RST_STREAM payload must be 4 bytes", C::FRAME_SIZE_ERROR},
        {"received RST_STREAM on an idle stream", C::PROTOCOL_ERROR},
        {"invalid GOAWAY frame", C::PROTOCOL_ERROR},
        {"PRIORITY frame must not use stream 0", C::PROTOCOL_ERROR},
        {"PRIORITY payload must be 5 bytes", C::FRAME_SIZE_ERROR},
        {"client sent an unexpected PUSH_PROMISE frame", C::PROTOCOL_ERROR},
        {"padded DATA frame was missing padding", C::PROTOCOL_ERROR},
        {"DATA padding exceeded frame payload", C::PROTOCOL_ERROR},
        {"cannot send response headers more than once per stream", C::INTERNAL_ERROR},
        {"cannot send response trailers on a closed or unopened stream", C::INTERNAL_ERROR},
        {"cannot send response trailers more than once per stream", C::INTERNAL_ERROR},
        {"cannot send DATA before response headers", C::INTERNAL_ERROR},
        {"cannot send DATA on a closed stream", C::INTERNAL_ERROR},
        {"cannot send path data before response headers", C::INTERNAL_ERROR},
        {"cannot send path data on a closed stream", C::INTERNAL_ERROR},
        {"connection writer was closed", C::INTERNAL_ERROR},
        {"stream channel was closed", C::INTERNAL_ERROR},
        {"incomplete HPACK header block", C::COMPRESSION_ERROR},
        {"HPACK decode error: {}", C::COMPRESSION_ERROR},
        {"too many streams reset", C::ENHANCE_YOUR_CALM},
        {"too many SETTINGS frames", C::ENHANCE_YOUR_CALM},
        {"too many PING frames", C::ENHANCE_YOUR_CALM},
        {"too many empty DATA frames", C::ENHANCE_YOUR_CALM},
        {"too many PRIORITY frames", C::ENHANCE_YOUR_CALM},
        {"too many WINDOW_UPDATE frames", C::ENHANCE_YOUR_CALM},
        {"too many frames without effect", C::ENHANCE_YOUR_CALM},
        {"request header block too large", C::ENHANCE_YOUR_CALM},
        {"request header block split into too many frames", C::ENHANCE_YOUR_CALM},
        {"request header block timed out", C::ENHANCE_YOUR_CALM},
        {"SETTINGS_INITIAL_WINDOW_SIZE overflowed a stream send window", C::FLOW_CONTROL_ERROR},
        {"connection flow-control window overflow", C::FLOW_CONTROL_ERROR},
    }};
}();

// A kind added without its row would render as an empty text.
static_assert([] {
    // The array's size comes from kH2ErrorKindCount, so rows that are left out become default
    // entries with empty text, and this loop finds them at compile time. It cannot detect rows in
    // the wrong order.
    for (const H2ErrorEntry& e : kH2Errors) {
        if (e.text.empty()) {
            return false;
        }
    }
    return true;
}());

const H2ErrorEntry& h2_entry(H2ErrorKind kind) {
    return kH2Errors[static_cast<std::size_t>(kind)];
}

}  // namespace

// Reads the code from the same row that supplies the text. It needs only the kind, so the details
// of an H2Error have no influence on the code.
H2ErrorCode wire_code(H2ErrorKind kind) {
    return h2_entry(kind).code;
}

std::string H2Error::to_string() const {
    const std::string_view text = h2_entry(kind).text;
    // The three kinds handled here are the ones whose text has placeholders. A new row with "{}"
    // needs a case of its own, or the default branch would print the braces literally.
    switch (kind) {
        case H2ErrorKind::FrameTooLarge:
            // The length of the frame comes first and the limit second, as the text expects: 20000
            // and 16384 give "frame length 20000 exceeds peer max frame size 16384".
            return fill(text, {std::to_string(frame_length), std::to_string(limit)});
        case H2ErrorKind::InvalidPeerSettings:
            return fill(text, {inner});
        case H2ErrorKind::HpackDecode:
            return fill(text, {decoder.to_string()});
        default:
            return std::string(text);
    }
}

// ---- PROXY ---------------------------------------------------------------------------

std::string_view to_text(ProxyErrorKind kind) {
    // Rows follow the order of ProxyErrorKind, with no compile-time check like the one for HTTP/2,
    // so a new kind and its row have to be added at the same position.
    static constexpr std::array<std::string_view, 26> texts = {
        "PROXY protocol requires the connection peer to be trusted",
        "connection closed before the PROXY or HTTP/2 preface arrived",
        "invalid PROXY v2 header",
        "connection closed while reading the PROXY v2 header",
        "PROXY v1 header exceeded 107 bytes",
        "connection closed while reading the PROXY v1 header",
        "expected a PROXY v1 header before the HTTP/2 preface",
        "expected a PROXY v2 header before the HTTP/2 preface",
        "connection closed before the HTTP/2 prior-knowledge preface arrived",
        "client did not start with the HTTP/2 prior-knowledge preface",
        "connection closed before any request bytes arrived",
        "connection closed before protocol detection completed",
        "invalid PROXY v1 header",
        "PROXY v1 header must end with CRLF",
        "unsupported PROXY v1 transport; expected TCP4 or TCP6",
        "invalid PROXY v1 source address",
        "invalid PROXY v1 destination address",
        "PROXY v1 address family did not match the declared transport",
        "invalid PROXY port",
        "unsupported PROXY v2 version",
        "truncated PROXY v2 header",
        "unsupported PROXY v2 command",
        "unsupported PROXY v2 transport; expected STREAM",
        "invalid PROXY v2 IPv4 payload",
        "invalid PROXY v2 IPv6 payload",
        "unsupported PROXY v2 address family",
    };
    return texts[static_cast<std::size_t>(kind)];
}

// ---- WebSocket -----------------------------------------------------------------------

std::string Utf8Error::to_string() const {
    // An error_len of 0 marks a sequence that was cut off rather than wrong, so there is no length
    // to report. With valid_up_to 2 it reads "incomplete utf-8 byte sequence from index 2".
    if (error_len == 0) {
        return fill("incomplete utf-8 byte sequence from index {}", {std::to_string(valid_up_to)});
    }
    return fill("invalid utf-8 sequence of {} bytes from index {}",
                {std::to_string(error_len), std::to_string(valid_up_to)});
}

// The text for InvalidUtf8 is returned with its "{}" still in place, because the kind alone
// carries no detail. WebSocketError::to_string fills it; other callers would show the braces.
std::string_view to_text(WebSocketProtocolError kind) {
    static constexpr std::array<std::string_view, 19> texts = {
        "websocket frame used non-canonical 16-bit length encoding",
        "websocket frame used the reserved high bit in 64-bit length encoding",
        "websocket frame was too large",
        "websocket message exceeded the configured limit",
        "websocket frame used non-canonical 64-bit length encoding",
        "websocket extensions are not negotiated",
        "invalid permessage-deflate payload",
        "websocket continuation frames must not use RSV1",
        "websocket control frames must not use RSV1",
        "client websocket frames must be masked",
        "unsupported websocket opcode",
        "received a new websocket data frame before the fragmented message completed",
        "unexpected websocket continuation frame",
        "invalid websocket control frame",
        "websocket close frame payload was truncated",
        "websocket close frame contained an invalid close code",
        "unsupported websocket control opcode",
        "websocket frame payload was not valid UTF-8: {}",
        "websocket frames that carry nothing for the application exceeded their rate",
    };
    return texts[static_cast<std::size_t>(kind)];
}

// Which fields matter depends on kind: protocol and utf8 for Protocol, frame_kind for
// ReceiveChannelClosed, event_context and event_debug for UnexpectedEvent. The remaining kinds are
// fixed texts.
std::string WebSocketError::to_string() const {
    switch (kind) {
        case WebSocketErrorKind::Protocol:
            if (protocol == WebSocketProtocolError::InvalidUtf8) {
                return fill(to_text(protocol), {utf8.to_string()});
            }
            return std::string(to_text(protocol));
        case WebSocketErrorKind::HandshakeTimedOut:
            return "websocket handshake timed out";
        case WebSocketErrorKind::CompressionFailed:
            return "websocket permessage-deflate compression failed";
        case WebSocketErrorKind::CloseReasonTooLong:
            // A control frame's payload is limited to 125 bytes and the close code takes two of
            // them, which leaves 123 for the reason.
            return "websocket close reason must not exceed 123 bytes";
        case WebSocketErrorKind::InvalidCloseCode:
            return "websocket close code is invalid";
        case WebSocketErrorKind::AcceptReservedHeaders:
            return "websocket.accept headers must not include pseudo headers, "
                   "sec-websocket-protocol, or sec-websocket-extensions";
        case WebSocketErrorKind::EmptySubprotocol:
            return "websocket.accept subprotocol must not be empty";
        case WebSocketErrorKind::SubprotocolNotRequested:
            return "websocket.accept subprotocol must be requested by the client";
        case WebSocketErrorKind::ReceiveChannelClosed:
            return fill("websocket receive channel closed while delivering a {} frame",
                        {frame_kind == WebSocketFrameKind::Text ? "text" : "binary"});
        case WebSocketErrorKind::AppReturnedBeforeHandshake:
            return "websocket app returned before handshake";
        case WebSocketErrorKind::UnexpectedEvent: {
            // Indexed by event_context, so the three phrases follow that enum's order. The braces
            // around the case keep the table's name out of the rest of the switch.
            static constexpr std::array<std::string_view, 3> contexts = {
                "before handshake", "after accept", "during denial response"};
            return fill("unexpected websocket event {}: {}",
                        {contexts[static_cast<std::size_t>(event_context)], event_debug});
        }
    }
    return {};
}

// ---- I/O and the rest ----------------------------------------------------------------

std::string IoError::to_string() const {
    // Zero means that no system error number is present, so the stored message is used. With a
    // number, the system's own description replaces the message, which is then not shown.
    if (os_error == 0) {
        return message;
    }
    char buf[256];
    // GNU strerror_r returns the message pointer (which may not be buf).
    const char* text = strerror_r(os_error, buf, sizeof buf);
    // The text is copied into a string before returning, since it may point into buf, which ends
    // with this call. On Linux, error 2 normally gives "No such file or directory (os error 2)".
    return std::string(text) + " (os error " + std::to_string(os_error) + ")";
}

// The checks go from the most specific cause down: a relative path is reported without looking at
// the other fields, and an empty path selects the wording that names no file.
std::string PathsendError::to_string() const {
    if (relative) {
        return "http.response.pathsend requires an absolute path";
    }
    if (path.empty()) {
        return fill("http.response.pathsend failed: {}", {error.to_string()});
    }
    return fill("http.response.pathsend failed for file {}: {}", {path, error.to_string()});
}

std::string JoinError::to_string() const {
    return fill("task {} was cancelled", {std::to_string(task_id)});
}

std::string VelmorError::to_string() const {
    // The lambda is instantiated once for each alternative of the variant. Its explicit return
    // type gives them all the same result type, which std::visit requires.
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            // The branch is chosen at compile time, so e.to_string() is never compiled for the
            // plain enums, which have no members. A new alternative must either provide to_string
            // or be added to one of the branches above it, otherwise the build fails.
            if constexpr (std::is_same_v<T, PythonError>) {
                return e.text;
            } else if constexpr (std::is_same_v<T, Http1ErrorKind> ||
                                 std::is_same_v<T, ResponseProtocolError> ||
                                 std::is_same_v<T, ProxyErrorKind>) {
                return std::string(to_text(e));
            } else {
                return e.to_string();
            }
        },
        value_);
}

}  // namespace velmor
