#pragma once
// What an accepted WebSocket session needs from the connection it runs over, as a concept
// bound at compile time: an HTTP/1.1 connection after the upgrade and, later, an HTTP/2
// stream opened by an extended CONNECT implement the same operations, and the session
// loop is written once for both.
//
// Every operation either completes at once without waiting (try_read, try_write) or
// waits for readiness only (async_wait_io), so the loop can race a wait against its
// timers, the application and the shutdown watch and abandon it without losing a byte.
// A transport that can only wait by receiving (a channel of stream input) keeps what it
// received for the next try_read.

#include <asio/awaitable.hpp>
#include <asio/experimental/deferred.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "http/payload.hpp"

namespace velmor::websocket {

// The result of one try_read.
struct TransportRead {
    enum class Kind : std::uint8_t {
        Data,         // `data` holds the bytes that arrived
        WouldBlock,   // nothing now; wait for readability
        End,          // the peer finished sending
        InputClosed,  // (HTTP/2) the stream's input is gone without an end
        Reset,        // (HTTP/2) the stream was reset; `reason` says why
    };
    Kind kind = Kind::WouldBlock;
    Bytes data;
    Bytes reason;
    // Data: the read took everything the transport held (it filled less room than it
    // had), so the next one would find nothing; the loop waits for readiness instead.
    bool drained = false;
    std::size_t read_into = 0;  // Data from try_read_into: bytes put in the caller's room

    static TransportRead bytes(Bytes b, bool drained = false) {
        return {Kind::Data, std::move(b), {}, drained};
    }
    static TransportRead would_block() { return {}; }
    static TransportRead end() { return {Kind::End, {}, {}, false}; }
    static TransportRead into_room(std::size_t n, bool drained = false) {
        TransportRead read;
        read.kind = Kind::Data;
        read.drained = drained;
        read.read_into = n;
        return read;
    }
};

// The output handed to one try_write: byte runs written one after the other.
using WritePieces = std::span<const std::span<const std::uint8_t>>;

// Which readiness async_wait_io waits for.
enum class IoWait : std::uint8_t { Read, Write };

// The accepted half of a WebSocket transport.
//
// - take_buffered_input(): the peer's bytes the transport already holds (over HTTP/1.1
//   those that followed the upgrade request); called once, before the first read.
// - try_read(): one read without waiting; an error is the connection's I/O error.
// - try_write(pieces): writes what the connection takes now of the bytes of `pieces`, in
//   order, without waiting (one gather write where the connection has one); the count may
//   be 0 (wait for writability). An error ends the session without a close.
// - async_wait_io(which, token): void(std::error_code) once the transport is readable or
//   writable; cancellable, consumes nothing.
template <class T>
concept AcceptedWebSocketTransport = requires(T& transport, WritePieces pieces, IoWait which) {
    { transport.take_buffered_input() } -> std::same_as<Bytes>;
    { transport.try_read() } -> std::same_as<Result<TransportRead>>;
    { transport.try_write(pieces) } -> std::same_as<Result<std::size_t>>;
    transport.async_wait_io(which, asio::experimental::deferred);
};

// A transport that can also read into memory the caller gives: try_read_into(room) is
// try_read with the bytes put in `room` (at most room.size(); `read_into` says how many)
// rather than in a buffer of the transport's, so a large frame's payload is received where
// it stays.
template <class T>
concept DirectReadWebSocketTransport =
    AcceptedWebSocketTransport<T> && requires(T& transport, std::span<std::uint8_t> room) {
        { transport.try_read_into(room) } -> std::same_as<Result<TransportRead>>;
    };

// A transport that can notice that its peer left while the session reads nothing. With
// reading paused (the application holds all it may), the end of the peer's input or a reset
// comes behind the bytes left unread, where no read reaches it; without this the session
// would learn of it only when a write fails or a pong is missed.
//
// - watch_departure(on): watching starts (true) or stops (false); it costs nothing while
//   off, and little while on.
// - async_wait_departure(token): void(std::error_code) once the peer's departure was seen
//   while watched (try_read_end then gives its end); cancellable, consumes nothing a read
//   would give. Stays pending while watching is off.
// - try_read_end(): after a departure was seen, the end of the peer's input as try_read
//   would give it once everything before it had been read: End, InputClosed, Reset or the
//   connection's error; what the peer sent before it is dropped, unread. WouldBlock while
//   that end has not reached the transport yet (async_wait_io(Read) says when to look
//   again) or no departure was seen.
template <class T>
concept DepartureWatchingWebSocketTransport =
    AcceptedWebSocketTransport<T> && requires(T& transport, bool on) {
        transport.watch_departure(on);
        transport.async_wait_departure(asio::experimental::deferred);
        { transport.try_read_end() } -> std::same_as<Result<TransportRead>>;
    };

// A transport whose peer can be gone without a sign while the session reads nothing: a
// client that closes its socket while its own system still holds bytes it could not send
// (the session stopped reading, so the receive window is shut) sends its end only behind
// those bytes, so no departure can be seen. A closed socket answers whatever is sent to it
// with a reset, though: while its reading is paused the session writes a probe now and
// then, whose reset the departure watch (or the write) then sees. The transport says so
// with `static constexpr bool kProbeWhilePaused = true`. (Over HTTP/2 the connection
// probes for all its streams.)
template <class T>
concept ProbedWhilePausedWebSocketTransport =
    DepartureWatchingWebSocketTransport<T> && requires { requires T::kProbeWhilePaused; };

// A transport whose connection may withhold the credit its peer needs to send anything
// (HTTP/2: the connection window is shut while the process holds as much input as it
// may): input_withheld() says so, and meanwhile a pong cannot come, so the session's ping
// timeout waits, as while the session itself does not read.
template <class T>
concept CreditWithholdingWebSocketTransport =
    AcceptedWebSocketTransport<T> && requires(const T& transport) {
        { transport.input_withheld() } -> std::same_as<bool>;
    };

// The handshake half: the answers given while the application decides. Each writes one
// complete answer and reports the connection's I/O error.
//
// - send_accept_response(completed): the accept (HTTP/1.1: the 101 head) with the header
//   list complete_accept_headers made; on its way before any frame written later.
// - send_empty_response(status): the status with the default headers and no body (403).
// - send_internal_error_response(): the 500 of a failed handshake.
template <class T>
concept WebSocketHandshakeTransport =
    requires(T& transport, const ResponseHeaders& completed, std::uint16_t status) {
        { transport.send_accept_response(completed) } -> std::same_as<asio::awaitable<VoidResult>>;
        { transport.send_empty_response(status) } -> std::same_as<asio::awaitable<VoidResult>>;
        { transport.send_internal_error_response() } -> std::same_as<asio::awaitable<VoidResult>>;
    };

}  // namespace velmor::websocket
