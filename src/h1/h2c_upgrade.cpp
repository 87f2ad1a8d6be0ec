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

// How reading an upgrading request's body ended.
struct UpgradeBody {
    enum class Kind : std::uint8_t {
        Read,      // `data`, charged by `held`
        Declined,  // not read for now: the request is to be served as HTTP/1.1 instead
        Ended,     // the client closed, failed or went idle
    };
    Kind kind = Kind::Ended;
    Bytes data;
    HeldBytes held;
};

// Puts the body bytes read so far back in front of what the connection's buffer holds.
void put_back(BytesMut& buffer, const BytesMut& body) {
    BytesMut whole(body.size() + buffer.size());
    whole.append(body.span());
    whole.append(buffer.span());
    buffer = std::move(whole);
}

// Reads the upgrading request's body (a Content-Length one, as accepts_h2c_upgrade
// ensures) under the idle timer, charging it to the connection's account as it arrives.
//
// No application can take the body before the switch, so the read must not wait for the
// process's bound, which only applications that read (or clients that leave) bring down:
// upgrades read part way would hold the process at its bound, each waiting for the others.
// Once the connection holds its floor while the process is over its bound, the upgrade is
// declined instead, the bytes read so far left in (or put back in) the connection's
// buffer, and the request is served as HTTP/1.1, its body streamed to its application like
// any other.
//
// Up to the floor the body gathers in the connection's buffer; a body that goes beyond it
// is read on into a buffer of its own size, made once the process can take it: a buffer
// grown by doubling would copy the body on its way and leave each smaller buffer to the
// allocator, up to twice the body for each upgrade, and one made for every upgrade at once
// would be made (and, declined, given back) by every connection the bound holds at its
// floor.
template <class Socket>
asio::awaitable<UpgradeBody> read_upgrade_body(Socket& socket, BytesMut& buffer,
                                               const ServerConfig& config,
                                               HeldInputGate& held_input, BodyFraming framing) {
    using Kind = UpgradeBody::Kind;
    if (framing.kind == BodyFraming::Kind::None) {
        co_return UpgradeBody{Kind::Read};
    }
    const auto idle = timer_span(config.timeout_request_body_idle);
    const auto length = static_cast<std::size_t>(framing.length);
    const std::size_t first = std::min(length, kHeldInputFloor);
    // A body that does not fit under the process's bound as things stand now is declined
    // at once: read part way first, it would be declined later all the same, and the
    // buffer made for it would have been made for nothing.
    if (length > first && held_input_total() + (length - first) >= kHeldInputBound) {
        co_return UpgradeBody{Kind::Declined};
    }
    HeldBytes held(held_input.account(), std::min(buffer.size(), first));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (buffer.size() < first) {
        const std::size_t before = buffer.size();
        auto got = co_await net::read_input(socket, buffer, first - before, timer, idle);
        if (!got || *got != net::InputRead::Data) {
            co_return UpgradeBody{Kind::Ended};
        }
        held.grow(buffer.size() - before);
    }
    if (length == first) {
        co_return UpgradeBody{Kind::Read, buffer.split_to(length), std::move(held)};
    }
    if (!held_input.account()->may_take_more() ||
        held_input_total() + (length - first) >= kHeldInputBound) {
        co_return UpgradeBody{Kind::Declined};
    }
    BytesMut body(length);
    const std::size_t buffered = std::min(buffer.size(), length);
    body.append(buffer.span().first(buffered));
    buffer.advance(buffered);
    held.grow(buffered - held.size());
    while (body.size() < length) {
        if (!held_input.account()->may_take_more()) {
            put_back(buffer, body);
            co_return UpgradeBody{Kind::Declined};
        }
        const std::size_t before = body.size();
        auto got = co_await net::read_input(socket, body, length - before, timer, idle);
        if (!got || *got != net::InputRead::Data) {
            co_return UpgradeBody{Kind::Ended};
        }
        held.grow(body.size() - before);
    }
    co_return UpgradeBody{Kind::Read, body.split(), std::move(held)};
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
asio::awaitable<H2cUpgradeOutcome> serve_h2c_upgrade_request(Socket& socket, BytesMut& buffer,
                                                             BufferedWriter<Socket>& writer,
                                                             const ServerConfig& config,
                                                             HeldInputGate& held_input,
                                                             ParsedRequest& request) {
    using Kind = H2cUpgradeOutcome::Kind;
    UpgradeBody body =
        co_await read_upgrade_body(socket, buffer, config, held_input, request.body_framing);
    switch (body.kind) {
        case UpgradeBody::Kind::Read:
            break;
        case UpgradeBody::Kind::Declined:
            co_return H2cUpgradeOutcome{Kind::Declined};
        case UpgradeBody::Kind::Ended:
            net::shutdown_send(socket);
            co_return H2cUpgradeOutcome{Kind::Ended};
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
        co_return H2cUpgradeOutcome{Kind::Ended};
    }
    if (!co_await await_client_preface(socket, buffer, config)) {
        net::shutdown_send(socket);
        co_return H2cUpgradeOutcome{Kind::Ended};
    }
    co_return H2cUpgradeOutcome{
        Kind::Switched, std::make_unique<UpgradedRequest>(
                            UpgradedRequest{std::move(request.head), std::move(body.data),
                                            std::move(body.held), request.kind.h2c_settings})};
}

template asio::awaitable<H2cUpgradeOutcome> serve_h2c_upgrade_request<net::TcpSocket>(
    net::TcpSocket&, BytesMut&, BufferedWriter<net::TcpSocket>&, const ServerConfig&,
    HeldInputGate&, ParsedRequest&);
template asio::awaitable<H2cUpgradeOutcome> serve_h2c_upgrade_request<net::UnixSocket>(
    net::UnixSocket&, BytesMut&, BufferedWriter<net::UnixSocket>&, const ServerConfig&,
    HeldInputGate&, ParsedRequest&);

}  // namespace velmor::h1
