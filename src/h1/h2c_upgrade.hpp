#pragma once
// The h2c upgrade of an HTTP/1.1 connection (RFC 7540 §3.2): the upgrading request's body
// is read under HTTP/1.1, "101 Switching Protocols" goes out, and once the client preface
// has arrived HTTP/1.1's part is over: the connection goes on as HTTP/2, which the caller
// starts, with the request served as stream 1.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "common/bytes.hpp"
#include "h1/buffered_writer.hpp"
#include "h1/held_input_gate.hpp"
#include "h1/request_parser.hpp"
#include "http/request_context.hpp"
#include "http/upgraded_request.hpp"
#include "runtime/shutdown_state.hpp"

namespace velmor::h1 {

// Not from an RFC: the most body bytes an upgrading request may carry. The body is held in
// memory until stream 1 starts, so it needs a bound of its own.
inline constexpr std::uint64_t kMaxH2cUpgradeBody = 1 << 20;

// A connection an h2c upgrade switched to HTTP/2, handed on whole: the 101 is out and the
// client preface has arrived, still unconsumed at the front of `buffer` (the bytes read
// after the upgrading request), as HTTP/2 reads it itself.
template <class Socket>
struct H2cUpgrade {
    Socket socket;
    BytesMut buffer;
    ConnectionContext context;
    ShutdownReceiver shutdown;
    std::unique_ptr<UpgradedRequest> request;  // served as stream 1
};

// Whether the connection switches to HTTP/2 for `request` (of kind H2c). A server may
// ignore an upgrade (RFC 9110 §7.8): one whose body is chunked, larger than
// kMaxH2cUpgradeBody or over `max_request_body_size` is served as an ordinary HTTP/1.1
// request instead, with its body streamed (or refused) as any other.
bool accepts_h2c_upgrade(const ParsedRequest& request, const ServerConfig& config);

// What became of an upgrade serve_h2c_upgrade_request took on.
struct H2cUpgradeOutcome {
    enum class Kind : std::uint8_t {
        Switched,  // the 101 is out and the preface arrived: `request` is stream 1
        Declined,  // the request is served as HTTP/1.1 after all; nothing was written
        Ended,     // the connection ends (silently)
    };
    Kind kind = Kind::Ended;
    std::unique_ptr<UpgradedRequest> request;
};

// HTTP/1.1's part of an upgrade `accepts_h2c_upgrade` took: its body, the 101, then the
// client preface (under `timeout_handshake`). Switched with the request to serve as stream
// 1 once the preface has arrived (`request` is moved from); Ended when the connection
// ended instead (silently: a client that did not send the preface gets no GOAWAY, as
// HTTP/2 has not started).
//
// The body is charged to the connection's account (`held_input`) as it arrives, and the
// charge travels with it until stream 1's application takes it. A body beyond the
// connection's floor that does not fit under the process's bound (when its read begins,
// or as it goes on) is not waited for: the upgrade is Declined (RFC 9110 §7.8 lets a
// server ignore an upgrade), the body bytes read so far still buffered, and the caller
// serves `request` as HTTP/1.1 rather than hold a client that no application can relieve.
template <class Socket>
asio::awaitable<H2cUpgradeOutcome> serve_h2c_upgrade_request(Socket& socket, BytesMut& buffer,
                                                             BufferedWriter<Socket>& writer,
                                                             const ServerConfig& config,
                                                             HeldInputGate& held_input,
                                                             ParsedRequest& request);

}  // namespace velmor::h1
