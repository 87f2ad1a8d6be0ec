#include "h1/connection.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "console/access_log.hpp"
#include "h1/body_framing.hpp"
#include "h1/chunked_decoder.hpp"
#include "h1/head_limits.hpp"
#include "h1/head_scanner.hpp"
#include "h1/request_parser.hpp"
#include "h1/transport.hpp"
#include "http/app_run.hpp"
#include "http/request_input.hpp"
#include "runtime/async_util.hpp"
#include "server/select.hpp"
#include "server/socket_io.hpp"

namespace velmor::h1 {

namespace {

using namespace asio::experimental::awaitable_operators;
using server::ReadStatus;

// The loop's answer to one head read.
struct HeadRead {
    enum class Kind : std::uint8_t { Request, Finished, Shutdown, Restart, Failed };
    Kind kind = Kind::Finished;
    std::optional<ParsedRequest> request;
    std::optional<VelmorError> error;
};

// A lingering close waits this long, and discards at most this much, for the client to
// finish sending before the socket closes (so it reads our answer rather than a reset).
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;
// While the application runs, bytes the client pipelines are kept up to this much; past
// it the connection stops reading until the request is over.
constexpr std::size_t kMonitorBufferLimit = 65536;

std::optional<std::chrono::nanoseconds> to_nanos(const OptionalDuration& d) {
    if (!d) {
        return std::nullopt;
    }
    constexpr std::uint64_t kMaxSeconds = 946080000;  // about 30 years: "no deadline"
    std::uint64_t secs = std::min(d->secs, kMaxSeconds);
    return std::chrono::seconds(secs) + std::chrono::nanoseconds(d->nanos);
}

// The head timer: the first request gets timeout_request_header, later ones the smaller of
// it and timeout_keep_alive.
std::optional<std::chrono::nanoseconds> head_timer(const ServerConfig& config, bool first) {
    auto header = to_nanos(config.timeout_request_header);
    if (first) {
        return header;
    }
    auto keep_alive = to_nanos(config.timeout_keep_alive);
    if (header && keep_alive) {
        return std::min(*header, *keep_alive);
    }
    return header ? header : keep_alive;
}

// Answers a refusal (no extra headers, empty body, Connection: close); the connection
// then ends.
template <class Socket>
asio::awaitable<HeadRead> refuse(BufferedWriter<Socket>& writer, const ServerConfig& config,
                                 std::uint16_t status) {
    VoidResult written = co_await write_simple_response(writer, config, {}, {}, status, true);
    if (!written) {
        co_return HeadRead{HeadRead::Kind::Failed, std::nullopt, std::move(written.error())};
    }
    co_return HeadRead{HeadRead::Kind::Finished};
}

// Reads one request head (the timer bounds each wait for bytes and starts afresh with it),
// answering the refusals decided from the head alone and the interim 100.
template <class Socket>
asio::awaitable<HeadRead> read_request(Socket& socket, BytesMut& buffer,
                                       BufferedWriter<Socket>& writer, const ServerConfig& config,
                                       std::optional<std::chrono::nanoseconds> timeout,
                                       ShutdownReceiver& shutdown, bool& watch_shutdown) {
    const HeadLimits limits = HeadLimits::from_config(config);
    HeadScanner scanner(limits.head_size);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Bytes head;
    for (;;) {
        HeadScan scan = scanner.scan(buffer);
        if (scan.kind == HeadScan::Kind::Complete) {
            head = buffer.split_to(scan.head_length);
            break;
        }
        if (scan.kind == HeadScan::Kind::TooLarge) {
            co_return co_await refuse(writer, config, 431);
        }
        Result<server::InputRead> got;
        if (shutdown.current() != ShutdownState::Running) {
            // Draining (a change seen by a branch that lost an earlier select marked the
            // watch as seen, so the current value is what counts): take what has arrived,
            // wait for nothing more.
            auto status = server::try_read(socket, buffer, scan.read_cap);
            if (!status) {
                co_return HeadRead{HeadRead::Kind::Failed, std::nullopt, std::move(status.error())};
            }
            if (*status == ReadStatus::WouldBlock) {
                co_return HeadRead{HeadRead::Kind::Shutdown};
            }
            got = *status == ReadStatus::Data ? server::InputRead::Data : server::InputRead::Eof;
        } else {
            got = co_await server::read_input(socket, buffer, scan.read_cap, timer, timeout,
                                              watch_shutdown ? &shutdown : nullptr);
        }
        if (!got) {
            co_return HeadRead{HeadRead::Kind::Failed, std::nullopt, std::move(got.error())};
        }
        switch (*got) {
            case server::InputRead::Data: continue;
            case server::InputRead::Eof:
                if (buffer.empty()) {
                    co_return HeadRead{HeadRead::Kind::Finished};
                }
                co_return HeadRead{HeadRead::Kind::Failed, std::nullopt,
                                   VelmorError(Http1ErrorKind::ClosedInHead)};
            case server::InputRead::TimedOut:
                co_return HeadRead{HeadRead::Kind::Failed, std::nullopt,
                                   VelmorError(Http1ErrorKind::HeadTimedOut)};
            case server::InputRead::SenderGone:
                // The run is being torn down: stop watching, so the loop head does not
                // spin on a closed channel.
                watch_shutdown = false;
                co_return HeadRead{HeadRead::Kind::Restart};
            case server::InputRead::ShutdownChanged:
                // Start the head read over at the loop head; the bytes stay buffered.
                co_return HeadRead{HeadRead::Kind::Restart};
        }
    }

    HeadParseOutcome outcome = parse_request_head(head, limits);
    if (outcome.send_continue) {
        VoidResult written = co_await writer.write(continue_response);
        if (written) {
            written = co_await writer.flush();
        }
        if (!written) {
            co_return HeadRead{HeadRead::Kind::Failed, std::nullopt, std::move(written.error())};
        }
    }
    if (auto* refusal = outcome.refusal()) {
        co_return co_await refuse(writer, config, refusal->status);
    }
    if (auto* error = outcome.error()) {
        co_return HeadRead{HeadRead::Kind::Failed, std::nullopt, *error};
    }
    co_return HeadRead{HeadRead::Kind::Request, std::move(*outcome.request())};
}

// ---- request bodies ----------------------------------------------------------------------

// The state of one streamed body; kept outside the reading coroutine so that reading can
// stop (the application finished first) and resume later to drain the rest.
struct BodyReader {
    std::optional<http::BodySender> sender;
    RequestBodyState accounting;
    bool forward = true;
    bool done = false;
    std::optional<std::chrono::nanoseconds> idle;
    BodyFraming framing;
    std::uint64_t remaining = 0;  // Content-Length bodies
    ChunkedDecoder decoder;       // chunked bodies
    // Chunk data decoded from bytes already read and not yet handed over: the chunks of one
    // read go to the application as one item. `held` keeps a lone chunk without copying;
    // `joined` gathers two or more.
    Bytes held;
    BytesMut joined;
    bool end_sent = false;  // the last bytes went over marked last: no End item follows
};

// One read of body bytes under the idle timer. true: bytes arrived; false: end of stream.
template <class Socket>
asio::awaitable<Result<bool>> read_body_bytes(Socket& socket, BytesMut& buffer,
                                              std::optional<std::size_t> cap,
                                              const std::optional<std::chrono::nanoseconds>& idle) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto got = co_await server::read_input(socket, buffer, cap, timer, idle, nullptr);
    if (!got) {
        co_return fail(std::move(got.error()));
    }
    switch (*got) {
        case server::InputRead::Data: co_return true;
        case server::InputRead::Eof: co_return false;
        case server::InputRead::TimedOut: co_return fail(Http1ErrorKind::BodyTimedOut);
        case server::InputRead::ShutdownChanged:
        case server::InputRead::SenderGone: break;
    }
    co_return fail(IoError::from_errno(ECONNABORTED));  // no watch was given
}

// Counts n body bytes against the body's limits.
VoidResult count_body_bytes(BodyReader& reader, std::size_t n) {
    switch (reader.accounting.record_chunk(n)) {
        case RequestBodyVerdict::Ok: return VoidResult{};
        case RequestBodyVerdict::ExceedsLimit: return fail(Http1ErrorKind::BodyOverLimit);
        case RequestBodyVerdict::ExceedsDeclaredLength: return fail(Http1ErrorKind::BodyTooLarge);
    }
    return VoidResult{};
}

// Hands n buffered body bytes of a Content-Length body to the application (or drops them
// once it stopped reading), counting them off `remaining`; the ones that end the body carry
// the end. Bytes leave the buffer and are counted before the first suspension: a cancelled
// task throws at a co_await, either before this coroutine starts (nothing taken or counted)
// or while the hand-over waits (both done), so a later drain finds buffer and count in
// agreement.
asio::awaitable<VoidResult> consume_body_bytes(BytesMut& buffer, BodyReader& reader, std::size_t n,
                                               std::uint64_t& remaining) {
    if (VoidResult counted = count_body_bytes(reader, n); !counted) {
        co_return counted;
    }
    remaining -= n;
    if (!reader.forward) {
        buffer.advance(n);
        co_return VoidResult{};
    }
    http::StreamInput item = http::StreamInput::chunk(buffer.split_to(n));
    item.last = remaining == 0;
    reader.end_sent = item.last;
    if (!co_await runtime::send_if_open(*reader.sender, std::move(item))) {
        reader.forward = false;
    }
    co_return VoidResult{};
}

// Takes n buffered bytes of chunk data into `reader.held`/`reader.joined` (or drops them
// once the application stopped reading); `hand_over_held` sends them.
VoidResult hold_chunk_bytes(BytesMut& buffer, BodyReader& reader, std::size_t n) {
    if (VoidResult counted = count_body_bytes(reader, n); !counted) {
        return fail(std::move(counted.error()));
    }
    if (!reader.forward) {
        buffer.advance(n);
        return VoidResult{};
    }
    if (reader.held.empty() && reader.joined.empty()) {
        reader.held = buffer.split_to(n);
        return VoidResult{};
    }
    if (!reader.held.empty()) {
        reader.joined.append(std::span(reader.held.data(), reader.held.size()));
        reader.held = Bytes{};
    }
    reader.joined.append(std::span(buffer.data(), n));
    buffer.advance(n);
    return VoidResult{};
}

// Sends the chunk data held back by hold_chunk_bytes as one item; `last` when the body
// ended with it.
asio::awaitable<void> hand_over_held(BodyReader& reader, bool last) {
    // No conditional expressions over temporaries here: g++ 12 mishandles their lifetimes
    // inside coroutines.
    http::StreamInput item;
    if (reader.joined.empty()) {
        item.data = std::move(reader.held);
        reader.held = Bytes{};
    } else {
        item.data = reader.joined.split_to(reader.joined.size());
    }
    if (item.data.empty() || !reader.forward) {
        co_return;
    }
    item.last = last;
    reader.end_sent = last;
    if (!co_await runtime::send_if_open(*reader.sender, std::move(item))) {
        reader.forward = false;
    }
}

template <class Socket>
asio::awaitable<VoidResult> read_request_body(Socket* socket, BytesMut* buffer, BodyReader* reader) {
    if (reader->framing.kind == BodyFraming::Kind::ContentLength) {
        std::uint64_t& remaining = reader->remaining;
        while (remaining > 0) {
            if (buffer->empty()) {
                auto got = co_await read_body_bytes(*socket, *buffer, std::nullopt, reader->idle);
                if (!got) {
                    co_return fail(std::move(got.error()));
                }
                if (!*got) {
                    co_return fail(Http1ErrorKind::ClosedInBody);
                }
                continue;
            }
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer->size()));
            VoidResult consumed = co_await consume_body_bytes(*buffer, *reader, n, remaining);
            if (!consumed) {
                co_return consumed;
            }
        }
    } else {
        ChunkedDecoder& decoder = reader->decoder;
        for (;;) {
            auto step = decoder.next(*buffer, reader->accounting);
            if (!step) {
                co_return fail(std::move(step.error()));
            }
            if (step->kind == ChunkStep::Kind::End) {
                co_await hand_over_held(*reader, true);
                break;
            }
            if (step->kind == ChunkStep::Kind::Data) {
                VoidResult held = hold_chunk_bytes(*buffer, *reader, step->data_length);
                if (!held) {
                    co_return held;
                }
                continue;
            }
            // Everything buffered is decoded: hand it over before waiting for more.
            co_await hand_over_held(*reader, false);
            auto got = co_await read_body_bytes(*socket, *buffer, step->read_cap, reader->idle);
            if (!got) {
                co_return fail(std::move(got.error()));
            }
            if (!*got) {
                co_return fail(decoder.closed_error());
            }
        }
    }
    reader->done = true;
    if (reader->forward && reader->sender && !reader->end_sent) {
        co_await runtime::send_best_effort(*reader->sender, http::StreamInput::end());
    }
    co_return VoidResult{};
}

// While the application runs on a request whose body is already in hand, watches the
// socket so that a client that goes away is noticed (receive() then reports
// "http.disconnect"). Bytes that arrive are kept for the next request.
template <class Socket>
asio::awaitable<void> watch_for_disconnect(Socket* socket, BytesMut* buffer,
                                           std::shared_ptr<bridge::HttpExchange> exchange) {
    for (;;) {
        if (buffer->size() >= kMonitorBufferLimit) {
            co_await server::never();
        }
        auto status = server::try_read(*socket, *buffer, kMonitorBufferLimit - buffer->size());
        if (!status || *status == ReadStatus::Eof) {
            exchange->mark_ended();
            co_await server::never();
        }
        if (*status == ReadStatus::WouldBlock) {
            auto ready = co_await server::wait_readable(*socket);
            if (!ready) {
                exchange->mark_ended();
                co_await server::never();
            }
        }
    }
}

// While the application runs on a request whose body is already in hand, a peeking read
// on the socket notices a client that goes away (receive() then reports "http.disconnect").
// It only peeks: bytes the client pipelines stay in the socket for the next head read (and
// end the watch). A queued read rather than a readiness wait, which would re-arm the
// descriptor with epoll_ctl on every request.
struct DisconnectWatch {
    bool active = true;
    char byte = 0;  // the peek's target; the data stays in the socket
};

template <class Socket>
std::shared_ptr<DisconnectWatch> arm_disconnect_watch(
    Socket& socket, const std::shared_ptr<bridge::HttpExchange>& exchange) {
    auto watch = std::make_shared<DisconnectWatch>();
    socket.async_receive(asio::buffer(&watch->byte, 1), Socket::message_peek,
                         [exchange, watch](std::error_code ec, std::size_t n) {
                             if (!watch->active || ec == asio::error::operation_aborted) {
                                 return;
                             }
                             if (ec || n == 0) {
                                 exchange->mark_ended();  // end of stream, or a reset
                             }
                         });
    return watch;
}

template <class Socket>
void disarm_disconnect_watch(Socket& socket, DisconnectWatch& watch) {
    if (watch.active) {
        watch.active = false;
        std::error_code ignored;
        socket.cancel(ignored);
    }
}

// The application run and the body reader of a streamed request run side by side. The
// awaitable || operator ends the pair when one half completes normally (an exception does
// not cancel the other half), so both report their result through `out` and return: the
// run when the request is over, whatever its result; the body reader only when reading
// failed, since after a complete body it keeps watching the socket until cancelled.
template <class Socket>
asio::awaitable<void> run_half(H1HttpTransport<Socket>* transport,
                               std::shared_ptr<bridge::HttpExchange> exchange,
                               std::shared_ptr<const RequestContext> request,
                               server::RequestAdmission admission, VoidResult* out) {
    *out = co_await http::run_asgi_http_request(*transport, std::move(exchange), std::move(request),
                                                std::move(admission));
}

// Reads the body; once it is complete, keeps watching the socket like a request whose
// body came with its head. Returns only when reading failed.
template <class Socket>
asio::awaitable<void> body_half(Socket* socket, BytesMut* buffer, BodyReader* reader,
                                std::shared_ptr<bridge::HttpExchange> exchange, VoidResult* out) {
    *out = co_await read_request_body(socket, buffer, reader);
    reader->sender.reset();  // closes the channel: receive() sees the end after the last item
    if (!*out) {
        co_return;
    }
    co_await watch_for_disconnect(socket, buffer, std::move(exchange));
}

struct RequestOutcome {
    VoidResult result;
    bool close = false;
};

template <class Socket>
asio::awaitable<RequestOutcome> handle_http_request(Socket& socket, BytesMut& buffer,
                                                    BufferedWriter<Socket>& writer,
                                                    const ConnectionContext& context,
                                                    ParsedRequest parsed) {
    const ServerConfig& config = *context.config;
    const bool close = parsed.connection_close;
    auto request_ptr = std::make_shared<const RequestContext>(
        RequestContext::make(context, std::move(parsed.head)));
    const RequestContext& request = *request_ptr;

    // A declared body over the limit is refused before anything else happens.
    if (config.max_request_body_size != 0 && request.head.meta.content_length &&
        *request.head.meta.content_length > config.max_request_body_size) {
        co_return RequestOutcome{co_await write_simple_response(writer, config, {}, {}, 413, true), true};
    }
    auto admission = server::RequestAdmission::try_acquire(*context.app);
    if (!admission) {
        co_return RequestOutcome{co_await write_simple_response(writer, config, {}, {}, 503, true), true};
    }
    const bool is_head = request.head.method.is(MethodKind::Head);
    H1HttpTransport<Socket> transport(writer, config, close, is_head);

    std::optional<console::ActiveAccessLog> record;
    if (config.access_log) {
        record = console::ActiveAccessLog::make(request.head.method, request.head.target,
                                                request.head.version, request.overrides.client,
                                                *request.connection.info);
    }
    auto executor = co_await asio::this_coro::executor;

    http::RequestBodySource source;
    std::optional<Bytes> whole;
    const BodyFraming framing = parsed.body_framing;
    if (framing.kind == BodyFraming::Kind::None) {
        source = http::RequestBodySource::empty();
    } else if ((whole = take_buffered_request_body(framing, buffer))) {
        source = http::RequestBodySource::whole(*whole);
    }

    VoidResult result;
    std::uint64_t received = 0;
    if (framing.kind == BodyFraming::Kind::None || whole) {
        received = whole ? whole->size() : 0;
        auto exchange = std::make_shared<bridge::HttpExchange>(context.app->locals, executor, std::move(source));
        auto watching = arm_disconnect_watch(socket, exchange);
        result = co_await http::run_asgi_http_request(transport, exchange, request_ptr,
                                                      std::move(*admission));
        disarm_disconnect_watch(socket, *watching);
    } else {
        http::RequestInput input = http::prepare_request_input(config.access_log);
        BodyReader reader;
        reader.sender = std::move(input.sender);
        reader.framing = framing;
        reader.remaining = framing.length;
        reader.accounting.declared_length =
            framing.kind == BodyFraming::Kind::ContentLength ? std::optional(framing.length) : std::nullopt;
        if (config.max_request_body_size != 0) {
            reader.accounting.limit = config.max_request_body_size;
        }
        reader.accounting.counter = input.body_bytes;
        reader.idle = to_nanos(config.timeout_request_body_idle);
        auto exchange = std::make_shared<bridge::HttpExchange>(
            context.app->locals, executor, http::RequestBodySource::streaming(std::move(*input.receiver)));
        VoidResult body_result;
        co_await (run_half(&transport, exchange, request_ptr, std::move(*admission), &result) ||
                  body_half(&socket, &buffer, &reader, exchange, &body_result));
        if (result && body_result && !reader.done) {
            // The application answered without reading everything: drain the rest so the
            // next request starts at the right byte.
            reader.forward = false;
            reader.sender.reset();
            body_result = co_await read_request_body(&socket, &buffer, &reader);
        }
        reader.sender.reset();
        if (input.body_bytes) {
            received = input.body_bytes->load();
        }
        if (!body_result) {
            if (body_result.error().is_http1(Http1ErrorKind::BodyOverLimit) && transport.status() == 0) {
                // Nothing was answered yet: refuse with 413 instead.
                co_return RequestOutcome{co_await write_simple_response(writer, config, {}, {}, 413, true),
                                         true};
            }
            result = std::move(body_result);
        }
    }
    if (record && transport.status() != 0) {
        console::emit_http_access_log(*record, transport.status(), received, transport.bytes_sent());
    }
    co_return RequestOutcome{std::move(result), close};
}

// Shuts our side down and reads what the client still sends, so it sees our last answer
// instead of a reset caused by unread input.
template <class Socket>
asio::awaitable<void> linger_close(Socket& socket, BytesMut& buffer) {
    server::shutdown_send(socket);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kLingerTime);
    std::size_t discarded = 0;
    while (discarded < kLingerBytes) {
        buffer.clear();
        auto status = server::try_read(socket, buffer, std::nullopt);
        if (!status || *status == ReadStatus::Eof) {
            co_return;
        }
        if (*status == ReadStatus::Data) {
            discarded += buffer.size();
            continue;
        }
        auto won = co_await (server::wait_readable(socket) || timer.async_wait(asio::use_awaitable));
        if (won.index() == 1 || !std::get<0>(won)) {
            co_return;
        }
    }
}

}  // namespace

template <class Socket>
asio::awaitable<void> serve_connection(Socket socket, BytesMut buffer, ConnectionContext context,
                                       ShutdownReceiver shutdown) {
    BufferedWriter<Socket> writer(socket);
    const ServerConfig& config = *context.config;
    bool first = true;
    bool watch_shutdown = true;
    for (;;) {
        if (shutdown.current() != ShutdownState::Running) {
            break;
        }
        HeadRead read = co_await read_request(socket, buffer, writer, config, head_timer(config, first),
                                              shutdown, watch_shutdown);
        switch (read.kind) {
            case HeadRead::Kind::Restart: continue;
            case HeadRead::Kind::Shutdown:
            case HeadRead::Kind::Finished: break;
            case HeadRead::Kind::Failed:
                writer.discard();
                server::shutdown_send(socket);
                co_return;
            case HeadRead::Kind::Request: break;
        }
        if (read.kind != HeadRead::Kind::Request) {
            break;
        }
        first = false;
        // Upgrades (WebSocket, h2c) are served as plain requests until their engines exist.
        RequestOutcome outcome =
            co_await handle_http_request(socket, buffer, writer, context, std::move(*read.request));
        if (!outcome.result) {
            writer.discard();
            server::shutdown_send(socket);
            co_return;
        }
        if (outcome.close) {
            break;
        }
    }
    // Close path: flush what is buffered, then close without resetting unread input.
    VoidResult flushed = co_await writer.flush();
    if (!flushed) {
        server::shutdown_send(socket);
        co_return;
    }
    co_await linger_close(socket, buffer);
}

template asio::awaitable<void> serve_connection<server::TcpSocket>(server::TcpSocket, BytesMut,
                                                                   ConnectionContext,
                                                                   ShutdownReceiver);
template asio::awaitable<void> serve_connection<server::UnixSocket>(server::UnixSocket, BytesMut,
                                                                    ConnectionContext,
                                                                    ShutdownReceiver);

}  // namespace velmor::h1
