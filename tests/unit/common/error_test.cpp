/*
 * Pins the exact text that errors render to, and for HTTP/2 errors the protocol code they carry as
 * well. Strings from outside pass through a quoting step first, so a control character in a bad
 * setting shows up as an escape in the message. Errors of the separate families are then turned
 * into one common error type and rendered from there. The HTTP/2 checks also work on the family's
 * own type, where text and code are read from the same object.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace velmor {
namespace {

TEST(Quoted, EscapesControlsQuotesAndCombiningMarks) {
    EXPECT_EQ(quoted("off\n"), "\"off\\n\"");
    EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // The explicit length of 3 keeps the trailing NUL in the input; built from the bare literal,
    // the view would stop before it and the \0 escape would go untested.
    EXPECT_EQ(quoted(std::string_view("\t\r\0", 3)), "\"\\t\\r\\0\"");
    EXPECT_EQ(quoted("\x1b"), "\"\\u{1b}\"");
    // The bytes cc 81 decode to U+0301: 01100 from the first and 000001 from the second give
    // 0x301. Left raw, the mark would attach to the letter before it, so it is escaped while the e
    // stays.
    EXPECT_EQ(quoted("e\xcc\x81"), "\"e\\u{301}\"");  // combining acute accent
    // Here the accent is part of a single code point, U+00E9, so nothing can combine with a
    // neighbour and the two bytes pass through unchanged.
    EXPECT_EQ(quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    EXPECT_EQ(quoted(""), "\"\"");
}

TEST(VelmorError, RendersEveryFamily) {
    struct Case {
        // Rows are copy-initialised from a family's own error or a bare kind, so the conversions
        // to this type must stay implicit for the table to compile.
        VelmorError error;
        std::string text;
    };
    // Several rows come in pairs that select different wording from the same type. Utf8Error{3, 2}
    // names a bad sequence of 2 bytes at index 3, while a length of 0 in {5, 0} means the input
    // ended inside a sequence. BodyLengthError takes the declared length first: {100, 50} is
    // short, {0, 7} is past. The ECONNRESET row depends on Linux's number 104 and the C library's
    // English text.
    Case cases[] = {
        {ConfigError::invalid_proxy_protocol("off\n"), "invalid proxy_protocol mode: \"off\\n\""},
        {ConfigError::invalid_bind_target("unix", "unix:", "path must not be empty"),
         "invalid unix bind target \"unix:\": path must not be empty"},
        {ConfigError::runtime_threads_changed(4, 8),
         "runtime_threads is process-global and was already initialized with 4; cannot change "
         "it to 8"},
        {ConfigError::non_finite_duration("timeout_handshake"),
         "timeout_handshake must be a finite non-negative number"},
        {AsgiError::missing_field(AsgiContainer::ResponseStart, "status"),
         "http.response.start is missing required field: status"},
        {AsgiError::unsupported(AsgiChannel::Http, "websocket.accept"),
         "unsupported HTTP ASGI outbound message: websocket.accept"},
        {Http1ErrorKind::InvalidChunkSize, "invalid chunked request chunk size"},
        {ResponseProtocolError::InvalidStatus, "response status must be a three-digit code"},
        {ResponseProtocolError::InterimStatus,
         "response status must be a final status (200 or more), not 1xx"},
        {H2Error::frame_too_large(70000, 16384),
         "frame length 70000 exceeds peer max frame size 16384"},
        {H2Error::hpack(DecoderError{DecoderErrorKind::NeedMore, NeedMoreKind::StringUnderflow}),
         "HPACK decode error: NeedMore(StringUnderflow)"},
        {ProxyErrorKind::BadPreface,
         "client did not start with the HTTP/2 prior-knowledge preface"},
        {WebSocketError::invalid_utf8(Utf8Error{3, 2}),
         "websocket frame payload was not valid UTF-8: invalid utf-8 sequence of 2 bytes from "
         "index 3"},
        {WebSocketError::invalid_utf8(Utf8Error{5, 0}),
         "websocket frame payload was not valid UTF-8: incomplete utf-8 byte sequence from index "
         "5"},
        {IoError::custom("sendfile wrote zero bytes"), "sendfile wrote zero bytes"},
        {IoError::from_errno(ECONNRESET), "Connection reset by peer (os error 104)"},
        {PathsendError{true}, "http.response.pathsend requires an absolute path"},
        {PathsendError{false, {}, IoError::custom("the file ended before the promised length")},
         "http.response.pathsend failed: the file ended before the promised length"},
        {BodyLengthError{100, 50},
         "response body ended after 50 bytes, short of its declared content-length 100"},
        {BodyLengthError{0, 7},
         "response body reached 7 bytes, past its declared content-length 0"},
        {AsgiError::send_after_app_close(),
         "websocket.send called after the application sent websocket.close"},
        {JoinError{7}, "task 7 was cancelled"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

TEST(H2Error, InvalidPeerSettingsWrapsTheInnerText) {
    // The inner error is rendered before it is wrapped, so the outer one receives plain text and
    // only puts its own prefix in front.
    H2Error e = H2Error::invalid_peer_settings(
        VelmorError(H2Error::of(H2ErrorKind::InvalidMaxFrameSize)).to_string());
    EXPECT_EQ(VelmorError(e).to_string(),
              "invalid peer SETTINGS frame: invalid SETTINGS_MAX_FRAME_SIZE value");
}

// A row of the message table that slipped by one would give a kind its neighbour's text and
// code; these kinds sit at the ends of the table and at every code other than
// PROTOCOL_ERROR.
TEST(H2Error, KindsCarryTheirTextAndWireCode) {
    using C = H2ErrorCode;
    using K = H2ErrorKind;
    struct Case {
        H2ErrorKind kind;
        const char* text;
        // The code does not follow from the wording: a PING of the wrong length is a
        // FRAME_SIZE_ERROR, yet DATA padding longer than its frame is a PROTOCOL_ERROR.
        H2ErrorCode code;
    } cases[] = {
        {K::HandshakeTimedOut, "HTTP/2 handshake timed out", C::INTERNAL_ERROR},
        {K::InitialWindowSizeTooLarge, "SETTINGS_INITIAL_WINDOW_SIZE exceeds the protocol limit",
         C::PROTOCOL_ERROR},
        {K::SettingsNotOnStream0, "SETTINGS frame must use stream 0", C::PROTOCOL_ERROR},
        {K::SettingsAckWithPayload, "SETTINGS ack frame must have an empty payload",
         C::FRAME_SIZE_ERROR},
        {K::SettingsLengthNotMultipleOf6, "SETTINGS payload length must be a multiple of 6",
         C::FRAME_SIZE_ERROR},
        {K::HeadersOnClosedStream, "received HEADERS on a closed stream", C::STREAM_CLOSED},
        {K::ReceiveWindowUnderflow, "receive flow-control window underflow", C::FLOW_CONTROL_ERROR},
        {K::FrameOverAdvertisedMax, "received a frame larger than the advertised max frame size",
         C::FRAME_SIZE_ERROR},
        {K::PingLength, "PING payload must be 8 bytes", C::FRAME_SIZE_ERROR},
        {K::WindowUpdateLength, "WINDOW_UPDATE payload must be 4 bytes", C::FRAME_SIZE_ERROR},
        {K::RstStreamLength, "RST_STREAM payload must be 4 bytes", C::FRAME_SIZE_ERROR},
        {K::PriorityLength, "PRIORITY payload must be 5 bytes", C::FRAME_SIZE_ERROR},
        {K::DataPaddingTooLong, "DATA padding exceeded frame payload", C::PROTOCOL_ERROR},
        {K::HeadersSentTwice, "cannot send response headers more than once per stream",
         C::INTERNAL_ERROR},
        {K::PathDataOnClosedStream, "cannot send path data on a closed stream", C::INTERNAL_ERROR},
        {K::StreamChannelClosed, "stream channel was closed", C::INTERNAL_ERROR},
        {K::IncompleteHpackBlock, "incomplete HPACK header block", C::COMPRESSION_ERROR},
    };
    for (const Case& c : cases) {
        const H2Error e = H2Error::of(c.kind);
        // Labelled with the kind's number because the text is what is in doubt here. A mismatch
        // does not end the loop, so the code check and the remaining rows still run.
        EXPECT_EQ(e.to_string(), c.text) << static_cast<int>(c.kind);
        EXPECT_EQ(e.code(), c.code) << c.text;
    }
    // These two errors carry details of their own and are built by their own functions instead of
    // from a bare kind, so their codes are checked outside the table.
    EXPECT_EQ(H2Error::hpack(DecoderError{DecoderErrorKind::InvalidTableIndex}).code(),
              C::COMPRESSION_ERROR);
    EXPECT_EQ(H2Error::frame_too_large(1, 0).code(), C::FRAME_SIZE_ERROR);
}

}  // namespace
}  // namespace velmor
