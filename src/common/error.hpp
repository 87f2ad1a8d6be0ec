#pragma once
// The server's one error type. Fallible operations return std::expected<T, VelmorError>;
// nothing here throws. Every kind renders one fixed English text (or a template filled
// from its payload) through to_string(); the Python boundary maps kinds to exceptions.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmor {

// ---- Configuration -------------------------------------------------------------------

enum class ConfigErrorKind : std::uint8_t {
    InvalidTrustedProxy = 0,
    InvalidTrustedProxyCidr = 1,
    NonFiniteDuration = 2,
    InvalidProxyProtocol = 3,
    BindMetadataMismatch = 4,
    MalformedResponseHeader = 5,
    InvalidResponseHeaderName = 6,
    InvalidResponseHeaderValue = 7,
    InvalidBindTarget = 8,
    RuntimeThreadsChanged = 9,
    // Values the runtime cannot work with, refused up front (not texts of the wire).
    OutOfRange = 10,
};

struct ConfigError {
    ConfigErrorKind kind;
    // Up to three arguments, already rendered (quoted where the template asks for it).
    std::string a, b, c;
    std::uint64_t n1 = 0, n2 = 0;

    static ConfigError invalid_trusted_proxy(std::string_view entry);
    static ConfigError invalid_trusted_proxy_cidr(std::string_view entry);
    static ConfigError non_finite_duration(std::string_view key);
    static ConfigError invalid_proxy_protocol(std::string_view value);
    static ConfigError bind_metadata_mismatch();
    static ConfigError malformed_response_header(std::string_view entry);
    static ConfigError invalid_response_header_name(std::string_view name);
    static ConfigError invalid_response_header_value(std::string_view name);
    static ConfigError invalid_bind_target(std::string_view kind_word, std::string_view entry,
                                           std::string_view reason);
    static ConfigError runtime_threads_changed(std::uint64_t stored, std::uint64_t requested);
    // "{key} must be {requirement}" for values outside what the server can use.
    static ConfigError out_of_range(std::string_view key, std::string_view requirement);

    std::string to_string() const;
};

// ---- ASGI messages -------------------------------------------------------------------

enum class AsgiChannel : std::uint8_t { Http = 0, WebSocket = 1 };
enum class AsgiContainer : std::uint8_t {
    Message = 0,
    ResponseStart = 1,
    Pathsend = 2,
    WebSocketHttpResponseStart = 3,
};
std::string_view to_text(AsgiChannel channel);
std::string_view to_text(AsgiContainer container);

enum class AsgiErrorKind : std::uint8_t {
    SendAfterClose = 0,
    MissingField = 1,
    UnsupportedOutboundMessage = 2,
    AmbiguousWebSocketSend = 3,
    // websocket.send after the application's own websocket.close: the session is closed
    // for it, so this is an OSError as for any send on a closed connection, but one the
    // application caused.
    SendAfterAppClose = 4,
};

struct AsgiError {
    AsgiErrorKind kind;
    AsgiContainer container = AsgiContainer::Message;
    AsgiChannel channel = AsgiChannel::Http;
    std::string text;  // the field name, or the message type text

    static AsgiError send_after_close() { return {AsgiErrorKind::SendAfterClose}; }
    static AsgiError missing_field(AsgiContainer container, std::string_view field) {
        return {AsgiErrorKind::MissingField, container, AsgiChannel::Http, std::string(field)};
    }
    static AsgiError unsupported(AsgiChannel channel, std::string_view type) {
        return {AsgiErrorKind::UnsupportedOutboundMessage, AsgiContainer::Message, channel,
                std::string(type)};
    }
    static AsgiError ambiguous_websocket_send() { return {AsgiErrorKind::AmbiguousWebSocketSend}; }
    static AsgiError send_after_app_close() {
        return {AsgiErrorKind::SendAfterAppClose, AsgiContainer::Message, AsgiChannel::WebSocket};
    }
    std::string to_string() const;
};

// ---- HTTP/1.1 ------------------------------------------------------------------------

enum class Http1ErrorKind : std::uint8_t {
    H2cWithBody = 0,
    HeadTimedOut = 1,
    BodyTimedOut = 2,
    ClosedInHead = 3,
    EmptyHead = 4,
    MalformedHeaderLine = 5,
    InvalidHeaderName = 6,
    InvalidHeaderValue = 7,
    AuthorityConflictsWithHost = 8,
    InvalidContentLength = 9,
    BodyTooLarge = 10,
    BodyOverLimit = 11,
    ClosedInBody = 12,
    ClosedInChunkedBody = 13,
    ClosedInTrailers = 14,
    ClosedInChunk = 15,
    ChunkMissingCrlf = 16,
    InvalidRequestLine = 17,
    InvalidMethod = 18,
    TargetNotUtf8 = 19,
    InvalidAbsoluteTarget = 20,
    InvalidAbsoluteAuthority = 21,
    InvalidChunkSize = 22,
    InvalidHttp2SettingsLength = 23,
    InvalidHttp2SettingsBase64 = 24,
};
std::string_view to_text(Http1ErrorKind kind);

// ---- Response protocol ---------------------------------------------------------------

enum class ResponseProtocolError : std::uint8_t {
    StartTwice = 0,
    TrailersNotAdvertised = 1,
    BodyBeforeStart = 2,
    PathsendBeforeStart = 3,
    PathsendMixedWithBody = 4,
    TrailersBeforeBodyComplete = 5,
    AppReturnedBeforeStart = 6,
    AppReturnedBeforeComplete = 7,
    InvalidHeaderName = 8,
    InvalidHeaderValue = 9,
    InvalidStatus = 10,
    // A 1xx status as the response's own: the client would take the next response as
    // the answer to this request.
    InterimStatus = 11,
};
std::string_view to_text(ResponseProtocolError kind);

// A response body that ended at another count than the valid content-length its start
// declared: `sent` bytes short of `declared` when the body ended, or past it when the piece
// that went over came.
struct BodyLengthError {
    std::uint64_t declared = 0;
    std::uint64_t sent = 0;
    std::string to_string() const;
};

// ---- HTTP/2 --------------------------------------------------------------------------

// The HPACK decoder's failure. NeedMore carries its cause.
enum class DecoderErrorKind : std::uint8_t {
    NeedMore = 0,
    InvalidRepresentation,
    InvalidIntegerPrefix,
    InvalidTableIndex,
    InvalidHuffmanCode,
    InvalidUtf8,
    InvalidStatusCode,
    InvalidPseudoheader,
    InvalidMaxDynamicSize,
    IntegerOverflow,
};
enum class NeedMoreKind : std::uint8_t {
    UnexpectedEndOfStream = 0,
    IntegerUnderflow,
    StringUnderflow
};
struct DecoderError {
    DecoderErrorKind kind;
    NeedMoreKind need_more = NeedMoreKind::UnexpectedEndOfStream;
    friend bool operator==(const DecoderError&, const DecoderError&) = default;
    // The variant's name, e.g. "InvalidTableIndex" or "NeedMore(StringUnderflow)".
    std::string to_string() const;
};

// HTTP/2 error codes (RFC 9113 §7), carried by RST_STREAM and GOAWAY. Any u32 can arrive
// from a peer, so a received value need not be one of the names.
enum class H2ErrorCode : std::uint32_t {
    NO_ERROR = 0x0,
    PROTOCOL_ERROR = 0x1,
    INTERNAL_ERROR = 0x2,
    FLOW_CONTROL_ERROR = 0x3,
    SETTINGS_TIMEOUT = 0x4,
    STREAM_CLOSED = 0x5,
    FRAME_SIZE_ERROR = 0x6,
    REFUSED_STREAM = 0x7,
    CANCEL = 0x8,
    COMPRESSION_ERROR = 0x9,
    CONNECT_ERROR = 0xa,
    ENHANCE_YOUR_CALM = 0xb,
    INADEQUATE_SECURITY = 0xc,
    HTTP_1_1_REQUIRED = 0xd,
};

// Every way the HTTP/2 side fails, in the order of the message table. Each kind has one
// wire code (`wire_code`): the code of the GOAWAY (or, for the send-side kinds, the
// RST_STREAM) that answers it. Kinds the server raises about itself or a peer that is
// gone (HandshakeTimedOut, ClosedIn*, WriterClosed, StreamChannelClosed) are never
// answered on the wire and carry INTERNAL_ERROR. The SETTINGS value kinds
// (InvalidEnablePush .. MaxFrameSizeOutOfRange) reach the wire only inside
// InvalidPeerSettings, whose code is PROTOCOL_ERROR; they carry the same.
enum class H2ErrorKind : std::uint8_t {
    HandshakeTimedOut = 0,
    InvalidEnablePush,
    InvalidMaxFrameSize,
    InvalidEnableConnectProtocol,
    InitialWindowSizeTooLarge,
    MaxFrameSizeOutOfRange,
    ClosedInFrameHeader,
    FrameTooLarge,  // carries the frame's length and the limit
    ClosedInFramePayload,
    SettingsNotOnStream0,
    SettingsAckWithPayload,
    SettingsLengthNotMultipleOf6,
    HeadersPaddedWithoutLength,
    HeadersPriorityTooShort,
    HeadersPaddingTooLong,
    InvalidRequestStreamId,
    StreamIdNotIncreasing,
    HeadersOnClosedStream,
    UnexpectedContinuation,
    ContinuationStreamMismatch,
    DataOnStream0,
    DataOnIdleStream,
    ReceiveWindowUnderflow,
    FrameOverAdvertisedMax,
    FrameInsideHeaderBlock,
    FirstFrameNotSettings,
    FirstSettingsIsAck,
    InvalidPeerSettings,  // carries the inner error's text
    PingNotOnStream0,
    PingLength,
    WindowUpdateLength,
    WindowUpdateZeroIncrement,
    WindowUpdateOnIdleStream,
    RstStreamOnStream0,
    RstStreamLength,
    RstStreamOnIdleStream,
    InvalidGoaway,
    PriorityOnStream0,
    PriorityLength,
    UnexpectedPushPromise,
    DataPaddedWithoutLength,
    DataPaddingTooLong,
    HeadersSentTwice,
    TrailersOnClosedStream,
    TrailersSentTwice,
    DataBeforeHeaders,
    DataOnClosedStream,
    PathDataBeforeHeaders,
    PathDataOnClosedStream,
    WriterClosed,
    StreamChannelClosed,
    IncompleteHpackBlock,
    HpackDecode,  // carries the decoder's failure
    // Limits the server keeps against floods; each ends the connection with
    // ENHANCE_YOUR_CALM (RFC 9113 §5.4.1 leaves the answer to abuse to the endpoint).
    ResetFlood,
    SettingsFlood,
    PingFlood,
    EmptyDataFlood,
    PriorityFlood,
    WindowUpdateFlood,
    InertFrameFlood,
    HeaderBlockTooLarge,
    HeaderBlockTooManyFrames,
    HeaderBlockTimedOut,
    // RFC 9113 §6.9.2: a SETTINGS_INITIAL_WINDOW_SIZE change that carries a stream's send
    // window past 2^31 - 1 is a connection FLOW_CONTROL_ERROR.
    SettingsWindowOverflow,
    // RFC 9113 §6.9.1: a WINDOW_UPDATE that carries the connection send window past
    // 2^31 - 1.
    SendWindowOverflow,
};
inline constexpr std::size_t kH2ErrorKindCount =
    static_cast<std::size_t>(H2ErrorKind::SendWindowOverflow) + 1;

// The code that answers `kind` on the wire (see H2ErrorKind).
H2ErrorCode wire_code(H2ErrorKind kind);

struct H2Error {
    H2ErrorKind kind;
    std::uint32_t frame_length = 0;                    // FrameTooLarge
    std::uint32_t limit = 0;                           // FrameTooLarge
    std::string inner;                                 // InvalidPeerSettings
    DecoderError decoder{DecoderErrorKind::NeedMore};  // HpackDecode

    static H2Error of(H2ErrorKind kind) { return H2Error{kind}; }
    static H2Error frame_too_large(std::uint32_t length, std::uint32_t limit) {
        H2Error e{H2ErrorKind::FrameTooLarge};
        e.frame_length = length;
        e.limit = limit;
        return e;
    }
    // "invalid peer SETTINGS frame: {}" around the text of the decoder's error.
    static H2Error invalid_peer_settings(std::string inner_text) {
        H2Error e{H2ErrorKind::InvalidPeerSettings};
        e.inner = std::move(inner_text);
        return e;
    }
    static H2Error hpack(DecoderError error) {
        H2Error e{H2ErrorKind::HpackDecode};
        e.decoder = error;
        return e;
    }
    H2ErrorCode code() const { return wire_code(kind); }
    std::string to_string() const;
};

// ---- Pathsend ------------------------------------------------------------------------

struct IoError;

// ---- PROXY protocol and detection ----------------------------------------------------

enum class ProxyErrorKind : std::uint8_t {
    UntrustedPeer = 0,
    ClosedBeforePreamble = 1,
    InvalidV2Header = 2,
    ClosedInV2Header = 3,
    V1TooLong = 4,
    ClosedInV1Header = 5,
    ExpectedV1 = 6,
    ExpectedV2 = 7,
    ClosedBeforePreface = 8,
    BadPreface = 9,
    ClosedBeforeRequest = 10,
    ClosedInDetection = 11,
    InvalidV1Header = 12,
    V1MissingCrlf = 13,
    UnsupportedV1Transport = 14,
    InvalidV1Source = 15,
    InvalidV1Destination = 16,
    V1FamilyMismatch = 17,
    InvalidPort = 18,
    UnsupportedV2Version = 19,
    TruncatedV2Header = 20,
    UnsupportedV2Command = 21,
    UnsupportedV2Transport = 22,
    InvalidV2Ipv4 = 23,
    InvalidV2Ipv6 = 24,
    UnsupportedV2Family = 25,
};
std::string_view to_text(ProxyErrorKind kind);

// ---- WebSocket -----------------------------------------------------------------------

enum class WebSocketProtocolError : std::uint8_t {
    NonCanonical16BitLength = 0,
    Reserved64BitHighBit = 1,
    FrameTooLarge = 2,
    MessageOverLimit = 3,
    NonCanonical64BitLength = 4,
    ExtensionsNotNegotiated = 5,
    InvalidDeflatePayload = 6,
    ContinuationWithRsv1 = 7,
    ControlWithRsv1 = 8,
    UnmaskedClientFrame = 9,
    UnsupportedOpcode = 10,
    NewDataFrameInFragmentedMessage = 11,
    UnexpectedContinuation = 12,
    InvalidControlFrame = 13,
    TruncatedClosePayload = 14,
    InvalidCloseCode = 15,
    UnsupportedControlOpcode = 16,
    InvalidUtf8 = 17,
    FrameFlood = 18,
};

// Where a UTF-8 check failed: a bad sequence of `error_len` bytes after `valid_up_to`
// valid bytes, or (error_len 0) input that ended inside a sequence.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::uint8_t error_len = 0;
    std::string to_string() const;
};

enum class WebSocketFrameKind : std::uint8_t { Text = 0, Binary = 1 };
enum class WebSocketEventContext : std::uint8_t {
    BeforeHandshake = 0,
    AfterAccept = 1,
    DuringDenialResponse = 2,
};

enum class WebSocketErrorKind : std::uint8_t {
    Protocol = 0,
    HandshakeTimedOut = 1,
    CompressionFailed = 2,
    CloseReasonTooLong = 3,
    InvalidCloseCode = 4,
    AcceptReservedHeaders = 5,
    EmptySubprotocol = 6,
    SubprotocolNotRequested = 7,
    ReceiveChannelClosed = 8,
    AppReturnedBeforeHandshake = 9,
    UnexpectedEvent = 10,
};

struct WebSocketError {
    WebSocketErrorKind kind;
    WebSocketProtocolError protocol = WebSocketProtocolError::InvalidUtf8;
    Utf8Error utf8{};                       // protocol kind InvalidUtf8
    WebSocketFrameKind frame_kind{};        // kind 8
    WebSocketEventContext event_context{};  // kind 10
    std::string event_debug;                // kind 10

    static WebSocketError of(WebSocketErrorKind kind) { return {kind}; }
    static WebSocketError protocol_error(WebSocketProtocolError p) {
        WebSocketError e{WebSocketErrorKind::Protocol};
        e.protocol = p;
        return e;
    }
    static WebSocketError invalid_utf8(Utf8Error error) {
        WebSocketError e = protocol_error(WebSocketProtocolError::InvalidUtf8);
        e.utf8 = error;
        return e;
    }
    std::string to_string() const;
};
std::string_view to_text(WebSocketProtocolError kind);

// ---- I/O, tasks, Python --------------------------------------------------------------

struct IoError {
    // An operating-system error number, or 0 for an error the server makes itself.
    int os_error = 0;
    std::string message;  // for os_error 0

    static IoError from_errno(int error) { return IoError{error, {}}; }
    static IoError custom(std::string_view message) { return IoError{0, std::string(message)}; }
    std::string to_string() const;
};

struct PathsendError {
    bool relative = false;  // RelativePath; otherwise Open with the path and the error
    std::string path;
    IoError error;
    std::string to_string() const;
};

struct JoinError {
    std::uint64_t task_id = 0;
    std::string to_string() const;
};

// A Python exception, held without naming the interpreter: `exception` owns the reference
// (its deleter is supplied by the Python layer and may defer the release until the
// interpreter is attached), or is empty once the holder let the object go; `text` is
// "QualifiedName: str(exc)", rendered when captured, and stays.
struct PythonError {
    std::shared_ptr<void> exception;
    std::string text;
};

class VelmorError {
  public:
    using Variant = std::variant<PythonError, IoError, JoinError, ConfigError, AsgiError,
                                 Http1ErrorKind, ResponseProtocolError, H2Error, PathsendError,
                                 ProxyErrorKind, WebSocketError, BodyLengthError>;
    enum class Kind : std::uint8_t {
        Python = 0,
        Io,
        Join,
        Config,
        Asgi,
        Http1,
        ResponseProtocol,
        H2,
        Pathsend,
        Proxy,
        WebSocket,
        BodyLength,
    };

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    VelmorError(T&& value) : value_(std::forward<T>(value)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value_);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&value_);
    }
    const Variant& variant() const { return value_; }

    bool is_http1(Http1ErrorKind k) const {
        auto* p = get_if<Http1ErrorKind>();
        return p != nullptr && *p == k;
    }
    bool is_proxy(ProxyErrorKind k) const {
        auto* p = get_if<ProxyErrorKind>();
        return p != nullptr && *p == k;
    }

    std::string to_string() const;

  private:
    Variant value_;
};

template <class T>
using Result = std::expected<T, VelmorError>;
using VoidResult = std::expected<void, VelmorError>;

inline std::unexpected<VelmorError> fail(VelmorError error) {
    return std::unexpected<VelmorError>(std::move(error));
}

// The quoted form of a message argument: between double quotes, with \" \\ \n \r \t \0
// escapes and \u{hex} for other control, non-printable or combining characters.
std::string quoted(std::string_view text);

}  // namespace velmor
