#include "h1/h2c_upgrade.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "h1/transport.hpp"
#include "http/head_buffer.hpp"
#include "http/response_head.hpp"
#include "net/select.hpp"
#include "net/socket_io.hpp"
#include "proxy/protocol_detection.hpp"

namespace velmor::h1 {

namespace {

// Reads the upgrading request's body (a Content-Length one, as accepts_h2c_upgrade
// ensures) under the idle timer; nullopt when the client closed, failed or went idle.
template <class Socket>
asio::awaitable<std::optional<Bytes>> read_upgrade_body(Socket& socket, BytesMut& buffer,
                                                        const ServerConfig& config,
                                                        BodyFraming framing) {
    if (framing.kind == BodyFraming::Kind::None) {
        co_return Bytes{};
    }
    const auto idle = timer_span(config.timeout_request_body_idle);
    const auto length = static_cast<std::size_t>(framing.length);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (buffer.size() < length) {
        auto got = co_await net::read_input(socket, buffer, length - buffer.size(), timer, idle);
        if (!got || *got != net::InputRead::Data) {
            co_return std::nullopt;
        }
    }
    co_return buffer.split_to(length);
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
    ParsedRequest request) {
    std::optional<Bytes> body =
        co_await read_upgrade_body(socket, buffer, config, request.body_framing);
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
        UpgradedRequest{std::move(request.head), std::move(*body), request.kind.h2c_settings});
}

template asio::awaitable<std::unique_ptr<UpgradedRequest>>
serve_h2c_upgrade_request<net::TcpSocket>(net::TcpSocket&, BytesMut&,
                                          BufferedWriter<net::TcpSocket>&, const ServerConfig&,
                                          ParsedRequest);
template asio::awaitable<std::unique_ptr<UpgradedRequest>>
serve_h2c_upgrade_request<net::UnixSocket>(net::UnixSocket&, BytesMut&,
                                           BufferedWriter<net::UnixSocket>&, const ServerConfig&,
                                           ParsedRequest);

}  // namespace velmor::h1
