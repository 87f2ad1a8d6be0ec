#pragma once
// The vocabulary of the HTTP/2 connection writer: everything that is to reach the peer is
// one of these commands. Stream tasks hand them over in small batches; the connection task
// executes its own (acknowledgements, window updates, resets, GOAWAY) directly.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "common/bytes.hpp"
#include "frame/frame.hpp"
#include "http/payload.hpp"
#include "http/peer_settings.hpp"

namespace velmor::h2 {

namespace cmd {
// A response head; with end_stream the response has no body.
struct SendHeaders {
    bool end_stream = false;
    std::uint16_t status = 0;
    std::uint32_t stream_id = 0;
    ResponseHeaders headers;
};
// A complete response with its whole body.
struct SendFinalResponse {
    std::uint16_t status = 0;
    std::uint32_t stream_id = 0;
    ResponseHeaders headers;
    PayloadBytes body;
};
// Response trailers: a HEADERS frame with END_STREAM once the body is written.
struct SendTrailers {
    std::uint32_t stream_id = 0;
    ResponseHeaders trailers;
};
// A body chunk, written under flow control; an empty one still makes a DATA frame.
struct SendData {
    bool end_stream = false;
    std::uint32_t stream_id = 0;
    PayloadBytes payload;
};
// Writes what flow control allows now and puts the output buffer on the socket.
struct FlushPending {};
struct ResetStream {
    frame::ErrorCode code = frame::ErrorCode::NO_ERROR;
    std::uint32_t stream_id = 0;
};
struct SendSettingsAck {};
struct UpdatePeerSettings {
    PeerSettingsUpdate update;
};
// The peer reset the stream: drop its write state without writing anything.
struct ForgetStream {
    std::uint32_t stream_id = 0;
};
// A peer WINDOW_UPDATE: more send window for the stream (0 = the connection).
struct GrantSendWindow {
    std::uint32_t stream_id = 0;
    std::uint32_t increment = 0;
};
// Our WINDOW_UPDATE: receive credit returned to the peer.
struct SendWindowUpdate {
    std::uint32_t stream_id = 0;
    std::uint32_t increment = 0;
};
struct SendPingAck {
    std::array<std::uint8_t, 8> data{};
};
struct SendGoAway {
    bool flush = false;
    std::uint32_t last_stream_id = 0;
    frame::ErrorCode code = frame::ErrorCode::NO_ERROR;
    Bytes debug;
};
}  // namespace cmd

using WriterCommand =
    std::variant<cmd::SendHeaders, cmd::SendFinalResponse, cmd::SendTrailers, cmd::SendData,
                 cmd::FlushPending, cmd::ResetStream, cmd::SendSettingsAck, cmd::UpdatePeerSettings,
                 cmd::ForgetStream, cmd::GrantSendWindow, cmd::SendWindowUpdate, cmd::SendPingAck,
                 cmd::SendGoAway>;

// The verdict of a failed check on a client frame.
struct PeerFailure {
    enum class Kind : std::uint8_t {
        Stream,      // RST_STREAM `code` on `stream_id`; the connection goes on
        Connection,  // GOAWAY with `code`, `last_stream_id` and the error's text; the end
    };
    Kind kind = Kind::Stream;
    std::uint32_t stream_id = 0;
    frame::ErrorCode code = frame::ErrorCode::PROTOCOL_ERROR;
    std::optional<H2Error> error;  // Connection
    std::uint32_t last_stream_id = 0;

    static PeerFailure stream(std::uint32_t id, frame::ErrorCode code) {
        return {Kind::Stream, id, code, std::nullopt, 0};
    }
    // The code is the one the error's kind carries unless given.
    static PeerFailure connection(H2Error error, std::uint32_t last_stream_id,
                                  std::optional<frame::ErrorCode> code = std::nullopt) {
        const frame::ErrorCode c = code.value_or(error.code());
        return {Kind::Connection, 0, c, std::move(error), last_stream_id};
    }
    // The command that answers a connection failure: GOAWAY, flushed at once.
    cmd::SendGoAway goaway() const {
        return {true, last_stream_id, code, Bytes::copy_from(error ? error->to_string() : "")};
    }
};

}  // namespace velmor::h2
