#pragma once
// The HTTP/2 connection task over a socket (TCP or Unix): reads frames into the
// ConnectionCore, hands new streams to a StreamHandler, executes the stream tasks' writer
// commands from the WriterIngress, feeds request bodies, runs the timers and writes
// everything a pass produced in one gather write.
//
// One pass: read what the socket has without waiting (at most kReadBudget), act on the
// complete frames (at most what is left of the turn, see kMaxFramesPerTurn; the rest waits
// in the buffer and nothing more is read until it is done), then the egress (ingress
// batches, DATA, body deliveries, credit) and one write. When the turn is used up the task
// yields to its thread before the next pass. Input is looked at on every pass, so a writer busy
// with a large response never starves reading and PING/SETTINGS acknowledgements keep flowing. Only
// when a pass found nothing to do does the task wait: for readability (which consumes nothing, so
// racing it with a timer or the ingress wake-up loses no byte), the ingress wake-up, or the
// earliest timer.
//
// Input held for clients (bodies their applications have not taken, an open header block)
// and the credit the client still has are charged to the connection's account
// (common/held_input.hpp); the credit is what bounds the bodies (h2/receive_flow.hpp), so
// the connection reads everything that arrives and always answers its client. The one
// exception is an open header block of more than the floor while the process holds as much
// as it may: only the block's CONTINUATION frames could come, and no credit bounds them, so
// a pass reads nothing until the account's wake-up (which comes through the ingress
// wake-up) instead of readability. Meanwhile its socket is watched for the client's
// hang-up (net::HangupWatch, whose word comes through the ingress wake-up too), and after
// each second without output it writes a PING, whose reset tells of a client that closed
// behind bytes the connection left unread.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/send_backlog.hpp"
#include "h2/connection_core.hpp"
#include "h2/stream_handler.hpp"
#include "h2/writer_ingress.hpp"

namespace velmor::h2 {

// RFC 9113 §3.4: the client connection preface.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Not from an RFC: socket bytes taken per pass before the egress runs.
inline constexpr std::size_t kReadBudget = 65'536;
// Not from an RFC: a turn is the work the connection does before it lets the other
// connections of its thread run: at most this many frames, and once this much input has
// been read the turn ends with the pass. A peer that keeps its socket full cannot hold the
// thread; its turns continue after everything queued behind it has run.
inline constexpr std::size_t kMaxFramesPerTurn = 256;
inline constexpr std::size_t kMaxInputPerTurn = 65'536;
// Not from an RFC: how often a connection paused for the bound on held input writes a PING
// of its own (and how long after the pause began, or after its last output, the first one
// goes), so that a client that closed behind bytes the connection has not read is seen to
// be gone: its socket answers the PING with a reset. Short beside the seconds within which
// memory held for departed clients should come back; one 17-byte frame a second costs a
// client that stays nothing.
inline constexpr std::chrono::milliseconds kPausedProbePeriod{1000};
// Not from an RFC: the room a paused connection's input buffer may keep beyond what it
// holds before it is given a buffer of its exact size.
inline constexpr std::size_t kPausedBufferSlack = 4096;
// Not from an RFC: request body items a stream's channel holds; the rest waits parked in
// the stream's record (bounded by its receive window).
inline constexpr std::size_t kBodyChannelCapacity = 8;

struct ConnectionTimeouts {
    using duration = std::chrono::steady_clock::duration;
    duration keep_alive = std::chrono::seconds(5);  // no stream; zero disables
    duration request_header =
        std::chrono::seconds(10);                   // an open header block, from its first frame
    duration request_body_idle = duration::zero();  // no DATA on an arriving body
    // The socket takes none of the output for this long (each byte it takes restarts it).
    // Output that waits for the peer's flow-control window starts no timer.
    duration write_stall = std::chrono::seconds(30);
    duration graceful_shutdown = std::chrono::seconds(30);
};

struct ConnectionOptions {
    ConnectionLimits limits;
    ConnectionTimeouts timeouts;
    ResponseHeaders answer_headers;  // the server's default headers on the answers it writes
    // When set, makes the answer headers anew about once a second (their date changes).
    std::function<ResponseHeaders()> refresh_answer_headers;
    // An h2c upgrade: the client's HTTP2-Settings, and stream 1 (the upgrading request) to
    // start before any frame is read.
    std::optional<PeerSettingsUpdate> upgrade_settings;
    std::optional<StreamStart> upgraded_stream;
    // What the connection's streams have sent and not written yet: told how far the client
    // is behind after each write, and which streams wait for their own window.
    std::shared_ptr<ConnectionBacklog> sends;
};

// Runs the connection until it ends. `initial` holds bytes already read from the socket
// (the protocol detection's, starting with the client preface). Returns success on an
// orderly end (peer closed between frames, keep-alive, shutdown drained or its deadline)
// and on a connection error answered with GOAWAY; an I/O failure or a stalled write is the
// error. The ingress is closed on every path, so stream tasks that outlive the connection
// see their hand-overs fail; they are never aborted by it.
template <class Socket>
asio::awaitable<VoidResult> run_h2_connection(Socket& socket, BytesMut initial,
                                              ConnectionOptions options, StreamHandler& handler,
                                              std::shared_ptr<WriterIngress> ingress);

// Instantiated for these sockets in connection_loop.cpp.
extern template asio::awaitable<VoidResult> run_h2_connection<asio::ip::tcp::socket>(
    asio::ip::tcp::socket&, BytesMut, ConnectionOptions, StreamHandler&,
    std::shared_ptr<WriterIngress>);
extern template asio::awaitable<VoidResult> run_h2_connection<asio::local::stream_protocol::socket>(
    asio::local::stream_protocol::socket&, BytesMut, ConnectionOptions, StreamHandler&,
    std::shared_ptr<WriterIngress>);

}  // namespace velmor::h2
