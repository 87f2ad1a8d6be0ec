#include "h1/h2c_upgrade.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "h1/transport.hpp"
#include "http/head_buffer.hpp"
#include "http/response_head.hpp"
#include "net/select.hpp"
#include "net/socket_io.hpp"
#include "proxy/protocol_detection.hpp"

namespace velmor::h1 {

namespace {

// The upgrading request's body and its charge.
struct UpgradeBody {
    Bytes data;
    HeldBytes held;
};

// Reads the upgrading request's body (a Content-Length one, as accepts_h2c_upgrade
// ensures) under the idle timer, charging it to the connection's account as it arrives;
// before each read it waits, with no idle timer, while the account may take no more under
// the process's bound. Nothing when the client closed, failed, went idle or left.
//
// The body is taken off the connection's buffer read by read and joined once whole: a
// buffer whose bytes are all taken keeps its size for the next read, where one that
// gathered the body would double (and copy) up to the body's size, leaving the smaller
// buffers to the allocator and a waiting connection holding up to twice what it read.
template <class Socket>
asio::awaitable<std::optional<UpgradeBody>> read_upgrade_body(Socket& socket, BytesMut& buffer,
                                                              const ServerConfig& config,
                                                              HeldInputGate& held_input,
                                                              BodyFraming framing) {
    if (framing.kind == BodyFraming::Kind::None) {
        co_return UpgradeBody{};
    }
    const auto idle = timer_span(config.timeout_request_body_idle);
    const auto length = static_cast<std::size_t>(framing.length);
    std::vector<Bytes> pieces;
    std::size_t gathered = 0;
    HeldBytes held(held_input.account(), 0);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const std::size_t n = std::min(buffer.size(), length - gathered);
        if (n > 0) {
            pieces.push_back(buffer.split_to(n));
            gathered += n;
            held.grow(n);
        }
        if (gathered == length) {
            break;
        }
        if (!held_input.has_room(HeldInputGate::kNoReadAheadLimit)) {
            if (co_await held_input.await_room(socket, HeldInputGate::kNoReadAheadLimit) !=
                RoomWait::Room) {
                co_return std::nullopt;
            }
        }
        auto got = co_await net::read_input(socket, buffer, length - gathered, timer, idle);
        if (!got || *got != net::InputRead::Data) {
            co_return std::nullopt;
        }
    }
    if (pieces.size() == 1) {
        co_return UpgradeBody{std::move(pieces.front()), std::move(held)};
    }
    BytesMut joined(length);
    for (const Bytes& piece : pieces) {
        joined.append(piece.span());
    }
    co_return UpgradeBody{joined.split(), std::move(held)};
}

// Waits for the client preface that must follow the 101, under `timeout_handshake`; false
// when it did not come (the client closed, sent something else, or took too long). HTTP/2
// has not started then, so the connection ends without a GOAWAY.
template <class Socket>
asio::awaitable<bool> await_client_preface(Socket& socket, BytesMut& buffer,
                                           const ServerConfig& config) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timer_span(config.timeout_handshake);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        proxy::ProxyScan scanned = proxy::read_h2_preface(buffer.span());
        if (std::holds_alternative<proxy::HeaderLength>(scanned)) {
            co_return true;
        }
        const auto* more = std::get_if<proxy::ReadMore>(&scanned);
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (more == nullptr || left.count() <= 0) {
            co_return false;
        }
        auto got = co_await net::read_input(socket, buffer, more->read_cap, timer, left);
        if (!got || *got != net::InputRead::Data) {
            co_return false;
        }
    }
}

}  // namespace

bool accepts_h2c_upgrade(const ParsedRequest& request, const ServerConfig& config) {
    if (request.kind.tag != RequestKind::Tag::H2c) {
        return false;
    }
    switch (request.body_framing.kind) {
        case BodyFraming::Kind::None:
            return true;
        case BodyFraming::Kind::Chunked:
            return false;
        case BodyFraming::Kind::ContentLength:
            break;
    }
    std::uint64_t limit = kMaxH2cUpgradeBody;
    if (config.max_request_body_size != 0) {
        limit = std::min(limit, config.max_request_body_size);
    }
    return request.body_framing.length <= limit;
}

template <class Socket>
asio::awaitable<std::unique_ptr<UpgradedRequest>> serve_h2c_upgrade_request(
    Socket& socket, BytesMut& buffer, BufferedWriter<Socket>& writer, const ServerConfig& config,
    HeldInputGate& held_input, ParsedRequest request) {
    std::optional<UpgradeBody> body =
        co_await read_upgrade_body(socket, buffer, config, held_input, request.body_framing);
    if (!body) {
        net::shutdown_send(socket);
        co_return nullptr;
    }
    ResponseHeaders defaults;
    auto scan = http::inspect_response_headers(defaults);
    http::apply_default_response_headers_with_scan(defaults, scan, config);
    http::HeadBuffer head;
    head.append(http::kH2cSwitchingProtocolsHead);
    http::append_header_lines(head, defaults);
    head.append(http::kCrlf);
    VoidResult written = co_await writer.write(head.bytes());
    if (written) {
        written = co_await writer.flush();
    }
    if (!written) {
        co_return nullptr;
    }
    if (!co_await await_client_preface(socket, buffer, config)) {
        net::shutdown_send(socket);
        co_return nullptr;
    }
    co_return std::make_unique<UpgradedRequest>(
        UpgradedRequest{std::move(request.head), std::move(body->data), std::move(body->held),
                        request.kind.h2c_settings});
}

template asio::awaitable<std::unique_ptr<UpgradedRequest>>
serve_h2c_upgrade_request<net::TcpSocket>(net::TcpSocket&, BytesMut&,
                                          BufferedWriter<net::TcpSocket>&, const ServerConfig&,
                                          HeldInputGate&, ParsedRequest);
template asio::awaitable<std::unique_ptr<UpgradedRequest>>
serve_h2c_upgrade_request<net::UnixSocket>(net::UnixSocket&, BytesMut&,
                                           BufferedWriter<net::UnixSocket>&, const ServerConfig&,
                                           HeldInputGate&, ParsedRequest);

}  // namespace velmor::h1
