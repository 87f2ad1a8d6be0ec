#pragma once
// The h2c upgrade of an HTTP/1.1 connection (RFC 7540 §3.2): the upgrading request's body
// is read under HTTP/1.1, "101 Switching Protocols" goes out, and the connection goes on as
// HTTP/2 with the request served as stream 1.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "common/bytes.hpp"
#include "h1/buffered_writer.hpp"
#include "h1/request_parser.hpp"
#include "http/request_context.hpp"
#include "runtime/shutdown_state.hpp"

namespace velmor::h1 {

// Not from an RFC: the most body bytes an upgrading request may carry. The body is held in
// memory until stream 1 starts, so it needs a bound of its own.
inline constexpr std::uint64_t kMaxH2cUpgradeBody = 1 << 20;

// Whether the connection switches to HTTP/2 for `request` (of kind H2c). A server may
// ignore an upgrade (RFC 9110 §7.8): one whose body is chunked, larger than
// kMaxH2cUpgradeBody or over `max_request_body_size` is served as an ordinary HTTP/1.1
// request instead, with its body streamed (or refused) as any other.
bool accepts_h2c_upgrade(const ParsedRequest& request, const ServerConfig& config);

// Serves the rest of the connection for a request `accepts_h2c_upgrade` took: its body,
// the 101, the client preface (under `timeout_handshake`), then HTTP/2. Failures end the
// connection silently.
template <class Socket>
asio::awaitable<void> serve_h2c_upgrade(Socket& socket, BytesMut& buffer,
                                        BufferedWriter<Socket>& writer,
                                        const ConnectionContext& context, ShutdownReceiver shutdown,
                                        ParsedRequest request);

}  // namespace velmor::h1
