#include "h1/connection.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <memory>

#include "common/kept_piece.hpp"
#include "engine/request_run.hpp"
#include "h1/body_framing.hpp"
#include "h1/chunked_decoder.hpp"
#include "h1/h2c_upgrade.hpp"
#include "h1/head_limits.hpp"
#include "h1/head_scanner.hpp"
#include "h1/held_input_gate.hpp"
#include "h1/linger.hpp"
#include "h1/request_parser.hpp"
#include "h1/transport.hpp"
#include "h1/websocket_upgrade.hpp"
#include "http/request_input.hpp"
#include "net/deferred_starts.hpp"
#include "net/select.hpp"
#include "net/socket_io.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/async_util.hpp"

namespace velmor::h1 {

namespace {

using namespace asio::experimental::awaitable_operators;
using net::ReadStatus;

// How a head read ended when it brought no request: the connection restarts the read,
// closes, or fails with `error`.
struct HeadRead {
    enum class Kind : std::uint8_t { Request, Finished, Shutdown, Restart, Failed };
    Kind kind = Kind::Request;
    std::optional<VelmorError> error;
};

// While the application runs, bytes the client pipelines are kept up to this much; past
// it the connection stops reading until the request is over.
constexpr std::size_t kMonitorBufferLimit = 65536;
// Not from an RFC: once the run drains, a connection whose client was answered without
// "Connection: close" (or began a request) less than this long ago is read until this long
// after that, for a request the client sent before it could know of the drain; it is
// answered with "Connection: close". A client's turn from one response to its next request
// takes a round trip and a little work, well under this even on a busy machine; a
// connection quiet for longer closes at once, and a stop waits for this at most.
constexpr auto kDrainRequestWait = std::chrono::seconds(1);

// The head timer: the first request gets timeout_request_header, later ones the smaller of
// it and timeout_keep_alive.
std::optional<std::chrono::nanoseconds> head_timer(const ServerConfig& config, bool first) {
    auto header = timer_span(config.timeout_request_header);
    if (first) {
        return header;
    }
    auto keep_alive = timer_span(config.timeout_keep_alive);
    if (header && keep_alive) {
        return std::min(*header, *keep_alive);
    }
    return header ? header : keep_alive;
}

// The reads between requests: bounded by the head timer, ended by a shutdown.
template <class Socket>
using HeadReader = net::WatchedReader<Socket, ShutdownReceiver>;

// Answers a refusal (no extra headers, empty body, Connection: close); the connection
// then ends.
template <class Socket>
asio::awaitable<HeadRead> refuse(BufferedWriter<Socket>& writer, const ServerConfig& config,
                                 std::uint16_t status) {
    VoidResult written = co_await write_simple_response(writer, config, {}, {}, status, true);
    if (!written) {
        co_return HeadRead{HeadRead::Kind::Failed, std::move(written.error())};
    }
    co_return HeadRead{HeadRead::Kind::Finished};
}

// What one read for a head brought: nothing (read on, scan again), or how the head read
// ends.
std::optional<HeadRead> after_head_read(Result<net::InputRead> got, const BytesMut& buffer,
                                        bool& watch_shutdown) {
    if (!got) {
        return HeadRead{HeadRead::Kind::Failed, std::move(got.error())};
    }
    switch (*got) {
        case net::InputRead::Data:
            return std::nullopt;
        case net::InputRead::Eof:
            if (buffer.empty()) {
                return HeadRead{HeadRead::Kind::Finished};
            }
            return HeadRead{HeadRead::Kind::Failed, VelmorError(Http1ErrorKind::ClosedInHead)};
        case net::InputRead::TimedOut:
            return HeadRead{HeadRead::Kind::Failed, VelmorError(Http1ErrorKind::HeadTimedOut)};
        case net::InputRead::SenderGone:
            // The run is being torn down: stop watching, so the loop head does not spin on
            // a closed channel.
            watch_shutdown = false;
            return HeadRead{HeadRead::Kind::Restart};
        case net::InputRead::ShutdownChanged:
            // Start the head read over at the loop head; the bytes stay buffered.
            return HeadRead{HeadRead::Kind::Restart};
    }
    return HeadRead{HeadRead::Kind::Failed, VelmorError(Http1ErrorKind::ClosedInHead)};
}

// A read's outcome as a head read sees it, for a read that did not wait (never WouldBlock).
Result<net::InputRead> as_input_read(Result<ReadStatus> status) {
    if (!status) {
        return fail(std::move(status.error()));
    }
    return *status == ReadStatus::Data ? net::InputRead::Data : net::InputRead::Eof;
}

// Where a head read stands after the bytes at hand. Plain values, so that the step of
// every read on every request is passed in registers.
struct HeadStep {
    enum class Kind : std::uint8_t {
        Head,           // the first `head_length` buffered bytes are a whole head
        Refuse,         // answer `status` (431, 400); the connection then ends
        Ended,          // the read ended without a request: HeadReads::take_ended() says how
        AwaitReadable,  // wait for the socket to turn readable, holding no buffer
        AwaitRead,      // wait for a read into HeadReads::read_room()
    };
    Kind kind = Kind::Head;
    std::uint16_t status = 0;
    std::size_t head_length = 0;
};

// The head reads of one connection, without their waits: advance() scans what is buffered,
// takes what has arrived without waiting, and says what to wait for when nothing has; the
// caller awaits that in its own frame and hands the completion back (finish_wait,
// finish_read). A head read is begin() followed by advance() until it answers anything but
// a wait. Each wait is bounded by the head timer (the first request gets
// timeout_request_header, later ones the smaller of it and timeout_keep_alive), which
// starts afresh with it, and ended by a change of the shutdown state.
template <class Socket>
class HeadReads {
  public:
    HeadReads(Socket& socket, BytesMut& buffer, ShutdownReceiver& shutdown,
              const ServerConfig& config, std::uint64_t head_size_limit)
        : buffer_(buffer),
          shutdown_(shutdown),
          reader_(socket, &shutdown),
          first_timeout_(head_timer(config, true)),
          later_timeout_(head_timer(config, false)),
          // Within half the graceful period, so that a connection that only waits for a
          // request it may never get is not counted among those cut at the deadline.
          drain_wait_(std::min<std::chrono::nanoseconds>(
              kDrainRequestWait, timer_span(config.timeout_graceful_shutdown) / 2)),
          head_size_limit_(head_size_limit),
          scanner_(head_size_limit) {}

    // Starts a head read (on whatever is buffered).
    void begin() {
        scanner_ = HeadScanner(head_size_limit_);
        timeout_ = first_ ? first_timeout_ : later_timeout_;
    }

    // A head came and is served: later heads get the keep-alive timer, and the next head
    // read's wait is a new one.
    void served_one() {
        first_ = false;
        waiting_since_.reset();
    }

    HeadStep advance() {
        for (;;) {
            HeadScan scan = scanner_.scan(buffer_);
            switch (scan.kind) {
                case HeadScan::Kind::Complete:
                    return HeadStep{HeadStep::Kind::Head, 0, scan.head_length};
                case HeadScan::Kind::TooLarge:
                    return HeadStep{HeadStep::Kind::Refuse, 431};
                case HeadScan::Kind::BareLineFeed:
                    return HeadStep{HeadStep::Kind::Refuse, 400};
                case HeadScan::Kind::NeedMore:
                    break;
            }
            read_cap_ = scan.read_cap;
            if (auto wait = take_input()) {
                return *wait;
            }
        }
    }

    // The end of an AwaitReadable wait. True when it ended the read (take_ended() says
    // how); false when the socket turned readable, for the next advance() to read.
    bool finish_wait(std::error_code ec) {
        auto ended = reader_.finish_wait(ec);
        return ended && ends_read(std::move(*ended));
    }

    // The end of an AwaitRead wait, which read into read_room(). True when it ended the
    // read (take_ended() says how).
    bool finish_read(std::error_code ec, std::size_t n) {
        return ends_read(reader_.finish_read(buffer_, ec, n));
    }

    auto read_room() { return net::read_room(buffer_, read_cap_); }

    // How the read ended, after an Ended step or a finish_*() that answered true.
    HeadRead take_ended() { return std::move(ended_); }

  private:
    using Clock = std::chrono::steady_clock;

    // Acts on what a read brought: true when it ends the head read (kept in ended_).
    bool ends_read(Result<net::InputRead> got) {
        if (got && *got == net::InputRead::TimedOut && drain_bounds_wait_) {
            // The drain's wait for a last request is over, not the client's time.
            ended_ = HeadRead{HeadRead::Kind::Shutdown};
            return true;
        }
        if (auto end = after_head_read(std::move(got), buffer_, watch_shutdown_)) {
            ended_ = std::move(*end);
            return true;
        }
        return false;
    }

    // Takes what has arrived into the buffer: nothing when the head read goes on with it,
    // else the step to answer (the wait to await, or the read's end).
    std::optional<HeadStep> take_input() {
        drain_bounds_wait_ = false;
        const bool draining = shutdown_.current() != ShutdownState::Running;
        if (buffer_.empty() || draining) {
            // What has arrived is taken at once. Nothing buffered: the connection is
            // between requests, and one that waits holds neither a read buffer nor the
            // writer's, and reads once bytes are there. (With a head begun, while
            // running, the read below takes what has come before it waits.)
            const bool fresh = buffer_.empty();
            auto status = fresh ? net::try_read_fresh(reader_.socket(), buffer_, read_cap_)
                                : net::try_read(reader_.socket(), buffer_, read_cap_);
            if (!status || *status != ReadStatus::WouldBlock) {
                if (fresh && status && *status == ReadStatus::Data) {
                    waiting_since_.reset();  // a head begins: its waits count from here
                }
                return took(as_input_read(std::move(status)));
            }
        }
        if (!waiting_since_) {
            waiting_since_ = Clock::now();
        }
        std::optional<std::chrono::nanoseconds> timeout = timeout_;
        if (draining) {
            // Draining (a change seen by a branch that lost an earlier select marked the
            // watch as seen, so the current value is what counts). A client answered
            // without "Connection: close" just before may have sent its next request
            // already, or be about to: it would find the connection closed and its request
            // lost. So the wait goes on until kDrainRequestWait after the previous answer
            // (or the first bytes of the head at hand), and a request that comes is served,
            // with "Connection: close"; a connection quiet for longer closes now, as the
            // client of an idle keep-alive connection must expect.
            const auto left = *waiting_since_ + drain_wait_ - Clock::now();
            if (left <= std::chrono::nanoseconds::zero()) {
                ended_ = HeadRead{HeadRead::Kind::Shutdown};
                return HeadStep{HeadStep::Kind::Ended};
            }
            if (!timeout || left < *timeout) {
                timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
                drain_bounds_wait_ = true;
            }
        }
        if (auto early = reader_.start_read(timeout, watch_shutdown_)) {
            return took(std::move(*early));
        }
        return HeadStep{buffer_.empty() ? HeadStep::Kind::AwaitReadable
                                        : HeadStep::Kind::AwaitRead};
    }

    // take_input()'s answer for a read that happened.
    std::optional<HeadStep> took(Result<net::InputRead> got) {
        if (ends_read(std::move(got))) {
            return HeadStep{HeadStep::Kind::Ended};
        }
        return std::nullopt;
    }

    BytesMut& buffer_;
    ShutdownReceiver& shutdown_;
    HeadReader<Socket> reader_;
    std::optional<std::chrono::nanoseconds> first_timeout_;
    std::optional<std::chrono::nanoseconds> later_timeout_;
    std::chrono::nanoseconds drain_wait_;
    std::uint64_t head_size_limit_;
    std::optional<std::chrono::nanoseconds> timeout_;  // the current head read's
    HeadScanner scanner_;                              // the current head read's
    std::optional<std::size_t> read_cap_;              // the last scan's
    HeadRead ended_;                                   // how the current head read ended
    // When the connection first waited for input since the last request was served, or
    // since the first bytes of the head being read came: what the drain's wait for a last
    // request counts from.
    std::optional<Clock::time_point> waiting_since_;
    bool first_ = true;
    bool watch_shutdown_ = true;
    bool drain_bounds_wait_ = false;  // the current wait ends at the drain's time, not the client's
};

// Acts on a parsed head that is not simply a request to serve: writes the interim 100 when
// due, then answers a refusal or reports the error. Request when the request is to be
// served (after the 100).
template <class Socket>
asio::awaitable<HeadRead> settle_head(BufferedWriter<Socket>& writer, const ServerConfig& config,
                                      const HeadParseOutcome& outcome) {
    if (outcome.send_continue) {
        VoidResult written = co_await writer.write(http::kContinueResponse);
        if (written) {
            written = co_await writer.flush();
        }
        if (!written) {
            co_return HeadRead{HeadRead::Kind::Failed, std::move(written.error())};
        }
    }
    if (const auto* refusal = outcome.refusal()) {
        co_return co_await refuse(writer, config, refusal->status);
    }
    if (const auto* error = outcome.error()) {
        co_return HeadRead{HeadRead::Kind::Failed, *error};
    }
    co_return HeadRead{HeadRead::Kind::Request};
}

// ---- request bodies ----------------------------------------------------------------------

// The state of one streamed body; kept outside the reading coroutine so that reading can
// stop (the application finished first) and resume later to drain the rest.
struct BodyReader {
    std::optional<http::BodySender> sender;
    // The connection's: what is handed to the application is charged to its account, and
    // reading waits while the application has not taken kBodyReadAhead of it.
    HeldInputGate* held_input = nullptr;
    RequestBodyState accounting;
    bool forward = true;
    bool done = false;
    // The client left while the reader waited (for room, or for a slot in the channel).
    bool client_left = false;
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
    // The connection's read buffer, which the reader holds while it waits.
    BytesMut* input = nullptr;
};

// A reader about to wait for its application keeps the bytes it has read and not taken,
// not the room they were read into: a thousand connections waiting with a few bytes behind
// a long chunk extension would otherwise each keep a buffer of a read's size.
void fit_while_waiting(BodyReader& reader) {
    if (reader.input != nullptr) {
        reader.input->fit();
    }
    reader.joined.fit();
}

// One read of body bytes under the idle timer. true: bytes arrived; false: end of stream.
// A client slower than its application is waited for holding only the bytes it sent
// (net::read_input_fitted).
template <class Socket>
asio::awaitable<Result<bool>> read_body_bytes(Socket& socket, BytesMut& buffer,
                                              std::optional<std::size_t> cap,
                                              const std::optional<std::chrono::nanoseconds>& idle) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto got = co_await net::read_input_fitted(socket, buffer, cap, timer, idle);
    if (!got) {
        co_return fail(std::move(got.error()));
    }
    switch (*got) {
        case net::InputRead::Data:
            co_return true;
        case net::InputRead::Eof:
            co_return false;
        case net::InputRead::TimedOut:
            co_return fail(Http1ErrorKind::BodyTimedOut);
        case net::InputRead::ShutdownChanged:
        case net::InputRead::SenderGone:
            break;
    }
    co_return fail(IoError::from_errno(ECONNABORTED));  // no watch was given
}

// Takes n buffered body bytes off the buffer and accounts for them; returns them when they
// are to go to the application, nothing once it stopped reading (they are dropped).
// Synchronous on purpose: a reader stopped at its next suspension point (the run ended
// first) must never have counted bytes that are still in the buffer, nor have taken bytes
// it has not counted, or the drain that follows would stop short (or read too far) and the
// next head would start at the wrong byte.
Result<std::optional<Bytes>> take_body_bytes(BytesMut& buffer, BodyReader& reader, std::size_t n) {
    switch (reader.accounting.record_chunk(n)) {
        case RequestBodyVerdict::Ok:
            break;
        case RequestBodyVerdict::ExceedsLimit:
            return fail(Http1ErrorKind::BodyOverLimit);
        case RequestBodyVerdict::ExceedsDeclaredLength:
            return fail(Http1ErrorKind::BodyTooLarge);
    }
    if (!reader.forward) {
        buffer.advance(n);
        return std::nullopt;
    }
    return buffer.split_to(n);
}

// Hands one item to the application, charged to the connection's account until the
// application takes it (or it is dropped). A closed channel switches the reader to
// dropping. A full channel is waited on while the client is watched for leaving: the send
// may lose that race, as it then delivers nothing, and nothing is wanted once the client
// has left.
template <class Socket>
asio::awaitable<void> send_body_item(Socket& socket, BodyReader& reader, http::StreamInput item) {
    // A piece is a slice of the read buffer: one that would keep a larger buffer alive (a
    // byte behind a long chunk extension, a body sent a byte per packet) is queued as a copy,
    // so that what waits for the application costs what it is charged.
    item.data = kept_alone(std::move(item.data));
    item.held = HeldBytes(reader.held_input->account(), item.data.size());
    switch (reader.sender->try_send(item)) {
        case runtime::TrySendResult::Sent:
            co_return;
        case runtime::TrySendResult::Closed:
            reader.forward = false;
            co_return;
        case runtime::TrySendResult::Full:
            break;
    }
    fit_while_waiting(reader);
    auto ended = co_await (reader.sender->async_send(std::move(item), runtime::kAsTuple) ||
                           watch_departure(socket));
    if (ended.index() == 1) {
        reader.client_left = std::get<1>(ended);
        reader.forward = false;
        co_return;
    }
    if (!std::get<1>(std::get<0>(ended))) {
        reader.forward = false;
    }
}

// Hands a piece to the application, marked `last` when it ends the body (no End item then
// follows).
template <class Socket>
asio::awaitable<void> forward_body_bytes(Socket& socket, BodyReader& reader, Bytes chunk,
                                         bool last) {
    http::StreamInput item = http::StreamInput::chunk(std::move(chunk));
    item.last = last;
    reader.end_sent = last;
    co_await send_body_item(socket, reader, std::move(item));
}

// Takes n buffered bytes of chunk data into `reader.held`/`reader.joined` (or drops them
// once the application stopped reading); `hand_over_held` sends them.
VoidResult hold_chunk_bytes(BytesMut& buffer, BodyReader& reader, std::size_t n) {
    auto taken = take_body_bytes(buffer, reader, n);
    if (!taken) {
        return fail(std::move(taken.error()));
    }
    if (!*taken) {
        return VoidResult{};
    }
    if (reader.held.empty() && reader.joined.empty()) {
        reader.held = std::move(**taken);
        return VoidResult{};
    }
    if (!reader.held.empty()) {
        reader.joined.append(std::span(reader.held.data(), reader.held.size()));
        reader.held = Bytes{};
    }
    reader.joined.append(std::span((*taken)->data(), (*taken)->size()));
    return VoidResult{};
}

// Sends the chunk data held back by hold_chunk_bytes as one item; `last` when the body
// ended with it.
template <class Socket>
asio::awaitable<void> hand_over_held(Socket& socket, BodyReader& reader, bool last) {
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
    co_await send_body_item(socket, reader, std::move(item));
}

// Waits, before a read of body bytes for an application, while the connection holds
// kBodyReadAhead that the application has not taken, or may take no more under the
// process's bound; the client is watched for leaving meanwhile (reader.client_left). No
// idle timer runs during the wait: a client waiting for its application is not idle.
template <class Socket>
asio::awaitable<VoidResult> await_body_room(Socket& socket, BodyReader& reader) {
    fit_while_waiting(reader);
    // Awaited apart from the switch: g++ 12 miscompiles a co_await in a switch's condition.
    const RoomWait ended = co_await reader.held_input->await_room(socket, http::kBodyReadAhead);
    switch (ended) {
        case RoomWait::Room:
            co_return VoidResult{};
        case RoomWait::Departed:
            reader.client_left = true;
            co_return fail(IoError::from_errno(ECONNRESET));
        case RoomWait::Aborted:
            break;
    }
    co_return fail(IoError::from_errno(ECANCELED));
}

// The most a read of body bytes may bring: for an application, what is left of its
// read-ahead (and of the floor while the process is over its bound), within `cap`, the
// framing's own; while dropping, `cap`.
std::optional<std::size_t> body_read_cap(const BodyReader& reader, std::optional<std::size_t> cap) {
    if (!reader.forward) {
        return cap;
    }
    const std::size_t room = reader.held_input->room(http::kBodyReadAhead);
    return cap ? std::min(*cap, room) : room;
}

template <class Socket>
asio::awaitable<VoidResult> read_request_body(Socket* socket, BytesMut* buffer,
                                              BodyReader* reader) {
    reader->input = buffer;
    if (reader->framing.kind == BodyFraming::Kind::ContentLength) {
        std::uint64_t& remaining = reader->remaining;
        while (remaining > 0) {
            if (buffer->empty()) {
                if (reader->forward && !reader->held_input->has_room(http::kBodyReadAhead)) {
                    VoidResult room = co_await await_body_room(*socket, *reader);
                    if (!room) {
                        co_return room;
                    }
                }
                auto got = co_await read_body_bytes(
                    *socket, *buffer, body_read_cap(*reader, std::nullopt), reader->idle);
                if (!got) {
                    co_return fail(std::move(got.error()));
                }
                if (!*got) {
                    co_return fail(Http1ErrorKind::ClosedInBody);
                }
                continue;
            }
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer->size()));
            auto taken = take_body_bytes(*buffer, *reader, n);
            if (!taken) {
                co_return fail(std::move(taken.error()));
            }
            remaining -= n;
            if (*taken) {
                co_await forward_body_bytes(*socket, *reader, std::move(**taken), remaining == 0);
                if (reader->client_left) {
                    co_return fail(IoError::from_errno(ECONNRESET));
                }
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
                co_await hand_over_held(*socket, *reader, true);
                if (reader->client_left) {
                    co_return fail(IoError::from_errno(ECONNRESET));
                }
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
            co_await hand_over_held(*socket, *reader, false);
            if (reader->client_left) {
                co_return fail(IoError::from_errno(ECONNRESET));
            }
            if (reader->forward && !reader->held_input->has_room(http::kBodyReadAhead)) {
                VoidResult room = co_await await_body_room(*socket, *reader);
                if (!room) {
                    co_return room;
                }
            }
            auto got = co_await read_body_bytes(
                *socket, *buffer, body_read_cap(*reader, step->read_cap), reader->idle);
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
        co_await send_body_item(*socket, *reader, http::StreamInput::end());
        if (reader->client_left) {
            co_return fail(IoError::from_errno(ECONNRESET));
        }
    }
    co_return VoidResult{};
}

// While the application runs and no body read is under way (the body came with the head,
// or has been read to its end), watches the socket so that a client that goes away is
// noticed. Bytes the client sends meanwhile (a pipelined request) are read into the
// connection's buffer for the next head read, and the watch goes on; past
// kMonitorBufferLimit buffered bytes it stops, and reading waits for the next head (TCP
// pushes back). The end of the stream or a failure means the client left: the run is
// marked ended (receive() answers "http.disconnect", and send() fails once the request's
// driver returns), the socket is closed at once, and the driver is woken to return, so
// the connection lets go of the run and ends while the application, abandoned, may still
// run.
//
// The watch starts once a receive() waits for the end, or once the run has lasted one to
// two periods of net::DeferredStarts, whichever comes first. A request answered within
// that time, the common one, pays no system call for it: starting the watch looks at the
// socket, which is nearly always empty then. The period also bounds how long a departed
// client's connection, with its buffers, outlives it.
//
// The watch is a chain of callbacks on the connection's own thread rather than a coroutine,
// so a request whose body is in hand pays no extra frame. What it waits on is a queued
// one-byte peeking receive, not a readiness wait: in this Asio a readiness wait re-arms the
// descriptor with epoll_ctl every time, while a receive that finds nothing is queued on the
// descriptor's standing registration. The peek consumes nothing, so a completion that
// loses the race with stop() loses no bytes; the bytes themselves are read (with try_read,
// into the connection's buffer) only while the watch is active, that is while nothing else
// reads. stop() (also run by the destructor) cancels the socket's pending operations, so it
// must come once the run is over, when nothing else waits on the socket.
template <class Socket>
class DisconnectWatch {
  public:
    // What the watches of one connection share, made once per connection: a callback may
    // run after its watch is over (the exchange posts the start; a cancelled peek
    // completes later), so it holds this state and finds from `generation` whether its
    // watch is still the one under way. Once a watch is not `active` (or is another one)
    // a callback touches nothing else. One watch at a time per connection. As a deferred
    // entry it starts the current watch when the run lasts.
    struct Shared : net::DeferredStarts::Entry, std::enable_shared_from_this<Shared> {
        Shared(Socket& s, BytesMut& b, net::DeferredStarts& d)
            : Entry(&start_late), socket(s), buffer(b), starts(d) {}
        Socket& socket;
        BytesMut& buffer;
        net::DeferredStarts& starts;                     // the connection's thread's
        std::shared_ptr<bridge::HttpExchange> exchange;  // the current watch's
        std::uint64_t generation = 0;                    // the current watch's number
        bool active = false;
        bool started = false;  // the socket is watched
        bool gone = false;     // the client left; the socket is closed
        char peeked = 0;       // the peek's target; the byte stays in the socket
    };

    DisconnectWatch(const std::shared_ptr<Shared>& shared,
                    std::shared_ptr<bridge::HttpExchange> exchange)
        : shared_(*shared) {
        Shared& s = shared_;
        s.exchange = std::move(exchange);
        s.active = true;
        s.started = false;
        s.exchange->watch_when_awaited([shared, generation = s.generation] {
            if (current(*shared, generation) && !shared->started) {
                start(shared, generation);
            }
        });
        s.starts.add(s);
    }
    ~DisconnectWatch() { stop(); }
    DisconnectWatch(const DisconnectWatch&) = delete;
    DisconnectWatch& operator=(const DisconnectWatch&) = delete;

    void stop() {
        Shared& s = shared_;
        if (s.exchange == nullptr) {
            return;  // stopped already
        }
        // A watch that ended on its own (the client went, the buffer filled) has nothing
        // queued on the socket.
        const bool peeking = s.active && s.started;
        s.active = false;
        ++s.generation;  // whatever is still pending belongs to a watch that is over
        s.cancel();      // not started by the timer any more
        s.exchange->watch_when_awaited(nullptr);  // the start holds the shared state
        if (peeking) {
            std::error_code ignored;
            s.socket.cancel(ignored);
        }
        s.exchange.reset();  // released with its request, not at the next watch
    }

    // The client of the request `exchange` serves left (seen by a watch, or by a body
    // reader that was waiting): the request is marked ended (receive() answers
    // "http.disconnect"), what was read ahead for it is dropped, the socket closed, and the
    // driver woken to end the run without waiting for the application, which runs on
    // abandoned.
    static void client_left(Shared& s, bridge::HttpExchange& exchange) {
        s.gone = true;
        exchange.mark_ended();
        // The application's next send() raises from now on, not only once the driver has
        // run again: whoever sees the socket gone sees the send side closed too.
        exchange.close_send();
        // Body bytes the application has not taken go back now, not when it returns.
        exchange.close_body();
        // Nothing else waits on the socket but a write, which fails now: the descriptor
        // goes back at once rather than when the application returns.
        std::error_code ignored;
        s.socket.close(ignored);
        exchange.wake_driver();  // the transport then ends the run (see on_idle)
    }

  private:
    static bool current(const Shared& s, std::uint64_t generation) {
        return s.active && s.generation == generation;
    }

    static void start(const std::shared_ptr<Shared>& shared, std::uint64_t generation) {
        shared->started = true;
        shared->cancel();
        wait(shared, generation);
    }

    // The deferred entry's start: the run has lasted.
    static void start_late(net::DeferredStarts::Entry& entry) {
        auto& s = static_cast<Shared&>(entry);
        if (s.active && !s.started) {
            start(s.shared_from_this(), s.generation);
        }
    }

    static void wait(const std::shared_ptr<Shared>& shared, std::uint64_t generation) {
        shared->socket.async_receive(asio::buffer(&shared->peeked, 1), Socket::message_peek,
                                     [shared, generation](std::error_code ec, std::size_t n) {
                                         if (!current(*shared, generation)) {
                                             return;
                                         }
                                         if (ec == asio::error::operation_aborted) {
                                             shared->active =
                                                 false;  // cancelled by someone else: watch no more
                                             return;
                                         }
                                         if (ec || n == 0) {
                                             gone(*shared);  // end of stream, or a reset
                                             return;
                                         }
                                         take_input(shared, generation);
                                     });
    }

    // Reads what is there: the client's close or a failure ends the request's input; new
    // bytes are kept; nothing more to read means waiting again.
    static void take_input(const std::shared_ptr<Shared>& shared, std::uint64_t generation) {
        Shared& s = *shared;
        for (;;) {
            if (s.buffer.size() >= kMonitorBufferLimit) {
                s.active = false;
                return;
            }
            auto status = net::try_read(s.socket, s.buffer, kMonitorBufferLimit - s.buffer.size());
            if (!status || *status == ReadStatus::Eof) {
                gone(s);
                return;
            }
            if (*status == ReadStatus::WouldBlock) {
                wait(shared, generation);
                return;
            }
        }
    }

    static void gone(Shared& s) {
        s.active = false;
        client_left(s, *s.exchange);
    }

    Shared& shared_;  // owned by the connection, which outlives every watch
};

// Reads the body; once it is complete, keeps watching the socket like a request whose
// body came with its head. Returns only when reading failed.
template <class Socket>
asio::awaitable<void> body_half(
    Socket* socket, BytesMut* buffer, BodyReader* reader,
    const std::shared_ptr<typename DisconnectWatch<Socket>::Shared>* watched,
    std::shared_ptr<bridge::HttpExchange> exchange, VoidResult* out) {
    *out = co_await read_request_body(socket, buffer, reader);
    reader->sender.reset();  // closes the channel: receive() sees the end after the last item
    if (reader->client_left) {
        // Seen while the reader waited for the application: handled as the watch below
        // handles it, and the run then ends on its own.
        DisconnectWatch<Socket>::client_left(**watched, *exchange);
        co_await net::never();
    }
    if (!*out) {
        co_return;
    }
    DisconnectWatch<Socket> watch(*watched, std::move(exchange));
    co_await net::never();
}

// Runs the application beside the body reader of a streamed request. The awaitable ||
// operator ends the pair when one half completes normally (an exception does not cancel
// the other half), so both report their result through `out` and return: the run when
// the request is over, whatever its result; the body reader only when reading failed,
// since after a complete body it keeps watching the socket until cancelled.
inline asio::awaitable<void> run_half(asio::awaitable<VoidResult> run, VoidResult* out) {
    *out = co_await std::move(run);
}

// The request's input side over HTTP/1.1: the body as it came with the head (or none)
// with the socket watched for a client that goes away, or a body streamed from the
// socket while the application runs and drained after it when the application did not
// read it all.
template <class Socket>
class H1RequestInput : public runtime::RecycledFrames {
  public:
    using WatchShared = typename DisconnectWatch<Socket>::Shared;

    // `watched`: the connection's disconnect-watch state, over `socket` and `buffer`.
    H1RequestInput(Socket& socket, BytesMut& buffer, const ServerConfig& config,
                   BodyFraming framing, const std::shared_ptr<WatchShared>& watched,
                   HeldInputGate& held_input)
        : socket_(socket),
          buffer_(buffer),
          config_(config),
          framing_(framing),
          watched_(watched),
          held_input_(held_input) {}

    http::RequestBodySource body_source() {
        if (framing_.kind == BodyFraming::Kind::None) {
            return http::RequestBodySource::empty();
        }
        if (auto whole = take_buffered_request_body(framing_, buffer_)) {
            received_ = whole->size();
            return http::RequestBodySource::whole(std::move(*whole));
        }
        Streamed& streamed = streamed_.emplace();
        streamed.input = http::prepare_request_input(config_.access_log);
        BodyReader& reader = streamed.reader;
        reader.sender = std::move(streamed.input.sender);
        reader.held_input = &held_input_;
        reader.framing = framing_;
        reader.remaining = framing_.length;
        reader.accounting.declared_length = framing_.kind == BodyFraming::Kind::ContentLength
                                                ? std::optional(framing_.length)
                                                : std::nullopt;
        if (config_.max_request_body_size != 0) {
            reader.accounting.limit = config_.max_request_body_size;
        }
        reader.accounting.counter = streamed.input.body_bytes;
        reader.idle = timer_span(config_.timeout_request_body_idle);
        return http::RequestBodySource::streaming(std::move(*streamed.input.receiver),
                                                  http::kBodyReadAhead);
    }

    asio::awaitable<engine::InputOutcome> run_beside(std::shared_ptr<bridge::HttpExchange> exchange,
                                                     asio::awaitable<VoidResult> run) {
        if (!streamed_) {
            DisconnectWatch<Socket> watch(watched_, std::move(exchange));
            VoidResult result = co_await std::move(run);
            watch.stop();
            co_return engine::InputOutcome{std::move(result)};
        }
        BodyReader& reader = streamed_->reader;
        VoidResult result;
        VoidResult body_result;
        auto first = co_await (
            run_half(std::move(run), &result) ||
            body_half(&socket_, &buffer_, &reader, &watched_, std::move(exchange), &body_result));
        if (first.index() == 0) {
            // The run ended first and stopped the body reader wherever it was waiting. The
            // aborted wait reports an error, but nothing failed: the rest of the body is
            // still to be read.
            body_result = VoidResult{};
        }
        if (result && body_result && !reader.done) {
            // The application answered without reading everything: drain the rest so the
            // next request starts at the right byte.
            reader.forward = false;
            reader.sender.reset();
            body_result = co_await read_request_body(&socket_, &buffer_, &reader);
        }
        reader.sender.reset();
        if (streamed_->input.body_bytes) {
            received_ = streamed_->input.body_bytes->load();
        }
        if (!body_result) {
            const bool over_limit = body_result.error().is_http1(Http1ErrorKind::BodyOverLimit);
            co_return engine::InputOutcome{std::move(body_result), over_limit};
        }
        co_return engine::InputOutcome{std::move(result)};
    }

    std::uint64_t received() const { return received_; }

  private:
    Socket& socket_;
    BytesMut& buffer_;
    const ServerConfig& config_;
    BodyFraming framing_;
    const std::shared_ptr<WatchShared>& watched_;  // the connection's, which outlives this
    HeldInputGate& held_input_;                    // the connection's, which outlives this
    std::uint64_t received_ = 0;
    // A streamed body's reader and channel ends, made only for such a body: most requests
    // have none or have it whole, and should not build and destroy them.
    struct Streamed {
        http::RequestInput input;
        BodyReader reader;
    };
    std::optional<Streamed> streamed_;
};

// A request that took the connection over from serving requests.
struct Takeover {
    // A WebSocket attempt (valid or not), handed on with nothing left to write: the
    // connection becomes the session's.
    std::unique_ptr<ParsedRequest> websocket;
    // An h2c upgrade that went through: the connection goes on as HTTP/2.
    std::unique_ptr<UpgradedRequest> h2c;
    // An h2c upgrade the server declined after all: the request is served as HTTP/1.1.
    bool declined = false;
};

// Whether `parsed` takes the connection over from serving requests: a WebSocket attempt
// (valid or not), or an h2c upgrade the server accepts. One it ignores is served as a plain
// request.
bool takes_over(const ParsedRequest& parsed, const ServerConfig& config) {
    switch (parsed.kind.tag) {
        case RequestKind::Tag::Plain:
            return false;
        case RequestKind::Tag::H2c:
            return accepts_h2c_upgrade(parsed, config);
        case RequestKind::Tag::WebSocket:
            return true;
    }
    return false;
}

// Hands the connection to a request takes_over() chose: an h2c upgrade runs HTTP/1.1's
// part of the switch; a WebSocket attempt goes on once what earlier requests answered has
// gone out.
template <class Socket>
asio::awaitable<Takeover> take_over(Socket& socket, BytesMut& buffer,
                                    BufferedWriter<Socket>& writer, const ServerConfig& config,
                                    HeldInputGate& held_input, ParsedRequest& parsed) {
    if (parsed.kind.tag == RequestKind::Tag::H2c) {
        H2cUpgradeOutcome upgrade =
            co_await serve_h2c_upgrade_request(socket, buffer, writer, config, held_input, parsed);
        co_return Takeover{nullptr, std::move(upgrade.request),
                           upgrade.kind == H2cUpgradeOutcome::Kind::Declined};
    }
    if (writer.has_pending()) {
        VoidResult flushed = co_await writer.flush();
        if (!flushed) {
            net::shutdown_send(socket);
            co_return Takeover{};
        }
    }
    co_return Takeover{std::make_unique<ParsedRequest>(std::move(parsed)), nullptr};
}

// Ends the connection after a request that failed: what is buffered for it is dropped. A
// request that failed after an answer went out on a socket that still works (`answered`)
// closes lingering, so the client reads the answer rather than a reset caused by what it
// is still sending.
template <class Socket>
asio::awaitable<void> end_after_failure(Socket& socket, BytesMut& buffer,
                                        BufferedWriter<Socket>& writer, bool answered) {
    writer.discard();
    if (answered) {
        co_await linger_close(socket, buffer);
    } else {
        net::shutdown_send(socket);
    }
}

// Closes after the last request: what is buffered goes out, then the socket closes without
// resetting unread input.
template <class Socket>
asio::awaitable<void> close_after_last(Socket& socket, BytesMut& buffer,
                                       BufferedWriter<Socket>& writer) {
    VoidResult flushed = co_await writer.flush();
    if (!flushed) {
        net::shutdown_send(socket);
        co_return;
    }
    co_await linger_close(socket, buffer);
}

// Serves requests until the connection ends (nothing), or until a request takes it over
// (a WebSocket attempt, valid or not, or an h2c upgrade). What comes after runs once this
// frame is gone: what serving requests holds (the head reads, the parse outcome, a
// request's transport and input) is not kept for a session's or an HTTP/2 connection's
// whole life.
//
// The head is read in this frame rather than in a coroutine of its own, and parsed into
// the outcome the request is served from: a frame, a resumption and several moves of the
// parsed request less on every request. Likewise the request's transport and input side
// live here: a coroutine of their own around the run would cost a frame and a resumption
// on every request.
template <class Socket>
asio::awaitable<Takeover> serve_requests(Socket& socket, BytesMut& buffer,
                                         const ConnectionContext& context,
                                         ShutdownReceiver& shutdown) {
    const ServerConfig& config = *context.config;
    const HeadLimits limits = HeadLimits::from_config(config);
    BufferedWriter<Socket> writer(socket);
    writer.report_pace_to(context.sends().get());
    HeadReads<Socket> heads(socket, buffer, shutdown, config, limits.head_size);
    // Made once: every request's disconnect watch uses it.
    const auto watched = std::make_shared<typename DisconnectWatch<Socket>::Shared>(
        socket, buffer, net::DeferredStarts::of(socket.get_executor()));
    // What the connection holds for applications that have not taken it.
    HeldInputGate held_input;
    // Once the run drains, the head reads end the connection (see HeadReads::take_input),
    // and so does a response that said "Connection: close".
    for (;;) {
        HeadRead read;
        Bytes head;
        heads.begin();
        for (;;) {
            HeadStep step = heads.advance();
            switch (step.kind) {
                case HeadStep::Kind::AwaitReadable: {
                    writer.release_buffer();
                    auto [ec] = co_await socket.async_wait(Socket::wait_read, runtime::kAsTuple);
                    if (!heads.finish_wait(ec)) {
                        continue;
                    }
                    read = heads.take_ended();
                    break;
                }
                case HeadStep::Kind::AwaitRead: {
                    auto [ec, n] =
                        co_await socket.async_read_some(heads.read_room(), runtime::kAsTuple);
                    if (!heads.finish_read(ec, n)) {
                        continue;
                    }
                    read = heads.take_ended();
                    break;
                }
                case HeadStep::Kind::Refuse:
                    read = co_await refuse(writer, config, step.status);
                    break;
                case HeadStep::Kind::Ended:
                    read = heads.take_ended();
                    break;
                case HeadStep::Kind::Head:
                    head = buffer.split_to(step.head_length);
                    break;
            }
            break;
        }
        if (read.kind == HeadRead::Kind::Request) {
            HeadParseOutcome outcome = parse_request_head(head, limits);
            if (outcome.send_continue || outcome.request() == nullptr) {
                read = co_await settle_head(writer, config, outcome);
            }
            if (read.kind == HeadRead::Kind::Request) {
                heads.served_one();
                ParsedRequest& parsed = *outcome.request();
                if (takes_over(parsed, config)) {
                    Takeover takeover =
                        co_await take_over(socket, buffer, writer, config, held_input, parsed);
                    if (!takeover.declined) {
                        co_return takeover;
                    }
                }
                H1HttpTransport<Socket> transport(writer, config, parsed.connection_close,
                                                  parsed.head.method.is(MethodKind::Head),
                                                  &shutdown, &watched->gone);
                H1RequestInput<Socket> input(socket, buffer, config, parsed.body_framing, watched,
                                             held_input);
                engine::RequestRunOutcome run = co_await engine::run_request(
                    transport, input, RequestContext::make_shared(context, std::move(parsed.head)));
                if (!run.result) {
                    const bool answered = !run.refused && transport.status() != 0 &&
                                          !run.result.error().is<IoError>();
                    co_await end_after_failure(socket, buffer, writer, answered);
                    co_return Takeover{};
                }
                if (run.refused || transport.closes()) {
                    break;
                }
                continue;
            }
        }
        switch (read.kind) {
            case HeadRead::Kind::Request:
            case HeadRead::Kind::Restart:
                continue;
            case HeadRead::Kind::Shutdown:
            case HeadRead::Kind::Finished:
                break;
            case HeadRead::Kind::Failed:
                writer.discard();
                net::shutdown_send(socket);
                co_return Takeover{};
        }
        break;
    }
    co_await close_after_last(socket, buffer, writer);
    co_return Takeover{};
}

}  // namespace

template <class Socket>
asio::awaitable<std::unique_ptr<H2cUpgrade<Socket>>> serve_connection(Socket socket,
                                                                      BytesMut buffer,
                                                                      ConnectionContext context,
                                                                      ShutdownReceiver shutdown) {
    Takeover takeover = co_await serve_requests(socket, buffer, context, shutdown);
    if (takeover.h2c) {
        co_return std::make_unique<H2cUpgrade<Socket>>(
            H2cUpgrade<Socket>{std::move(socket), std::move(buffer), std::move(context),
                               std::move(shutdown), std::move(takeover.h2c)});
    }
    if (!takeover.websocket) {
        co_return nullptr;
    }
    co_await serve_websocket_upgrade(socket, buffer, context, std::move(takeover.websocket),
                                     shutdown);
    co_await linger_close(socket, buffer);
    co_return nullptr;
}

template asio::awaitable<std::unique_ptr<H2cUpgrade<net::TcpSocket>>>
    serve_connection<net::TcpSocket>(net::TcpSocket, BytesMut, ConnectionContext, ShutdownReceiver);
template asio::awaitable<std::unique_ptr<H2cUpgrade<net::UnixSocket>>>
    serve_connection<net::UnixSocket>(net::UnixSocket, BytesMut, ConnectionContext,
                                      ShutdownReceiver);

}  // namespace velmor::h1
