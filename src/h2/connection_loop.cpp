#include "h2/connection_loop.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "frame/frame_reader.hpp"
#include "runtime/channel.hpp"
#include "runtime/on_executor.hpp"

namespace velmor::h2 {

namespace detail {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

enum class ReadOutcome : std::uint8_t { Data, WouldBlock, Eof, Failed };

template <class Socket>
ReadOutcome read_available(Socket& socket, BytesMut& in, std::size_t budget,
                           std::optional<VelmorError>& error) {
    ReadOutcome last = ReadOutcome::WouldBlock;
    std::size_t taken = 0;
    while (taken < budget) {
        in.reserve(16'384);
        auto room = in.spare();
        std::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(room.data(), room.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            return taken > 0 ? ReadOutcome::Data : ReadOutcome::WouldBlock;
        }
        if (ec == asio::error::eof || (!ec && n == 0)) {
            return ReadOutcome::Eof;
        }
        if (ec) {
            error = IoError::from_errno(ec.value());
            return ReadOutcome::Failed;
        }
        in.commit(n);
        taken += n;
        last = ReadOutcome::Data;
    }
    return last;
}

// One request body channel, seen from the connection.
struct BodyFeed {
    runtime::Sender<StreamInput> tx;
};

// Drops the first `n` bytes from `buffers`.
inline void skip_written(std::vector<asio::const_buffer>& buffers, std::size_t n) {
    std::size_t done = 0;
    while (done < buffers.size() && n >= buffers[done].size()) {
        n -= buffers[done].size();
        ++done;
    }
    buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(done));
    if (!buffers.empty()) {
        buffers.front() += n;
    }
}

// One gather write of everything produced, repeated until the output is empty, under the
// stall timer and the graceful-shutdown deadline: a peer that stops reading cannot hold
// the connection.
template <class Socket>
asio::awaitable<VoidResult> write_output(Socket& socket, WriterOutput& output,
                                         asio::steady_timer& timer,
                                         std::chrono::steady_clock::duration stall,
                                         std::optional<Instant> graceful_deadline) {
    using namespace asio::experimental::awaitable_operators;
    while (!output.empty()) {
        std::vector<WriterOutput::Segment> segments = output.take();
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(segments.size());
        for (const WriterOutput::Segment& s : segments) {
            buffers.emplace_back(s.data, s.size);
        }
        // The socket is non-blocking: most passes' output fits the send buffer at once, and
        // only what is left waits for the socket under the timers.
        std::error_code now_ec;
        while (!buffers.empty() && !now_ec) {
            skip_written(buffers, socket.write_some(buffers, now_ec));
        }
        if (now_ec && now_ec != asio::error::would_block && now_ec != asio::error::try_again) {
            co_return fail(IoError::from_errno(now_ec.value()));
        }
        if (buffers.empty()) {
            continue;
        }
        Instant deadline = std::chrono::steady_clock::now() + stall;
        if (graceful_deadline && *graceful_deadline < deadline) {
            deadline = *graceful_deadline;
        }
        timer.expires_at(deadline);
        auto r =
            co_await (asio::async_write(socket, buffers, kAsTuple) || timer.async_wait(kAsTuple));
        if (r.index() == 1) {
            co_return fail(IoError::custom("HTTP/2 write stalled"));
        }
        auto [ec, n] = std::get<0>(r);
        if (ec) {
            co_return fail(IoError::from_errno(ec.value()));
        }
    }
    co_return VoidResult{};
}

}  // namespace detail

// One pass: read what the socket has (bounded), act on every complete frame, run the
// egress, write once; wait only when a pass found nothing to do.
template <class Socket>
asio::awaitable<VoidResult> run_connection(Socket& socket, BytesMut initial,
                                           ConnectionOptions options, StreamHandler& handler,
                                           std::shared_ptr<WriterIngress> ingress) {
    using namespace asio::experimental::awaitable_operators;
    using Clock = std::chrono::steady_clock;
    const ConnectionTimeouts t = options.timeouts;

    auto core = std::make_unique<ConnectionCore>(options.limits);
    core->set_answer_headers(options.answer_headers);
    Instant answers_refreshed = Clock::now();
    auto refresh_answers = [&](Instant now) {
        if (options.refresh_answer_headers && now - answers_refreshed >= std::chrono::seconds(1)) {
            answers_refreshed = now;
            options.answer_headers = options.refresh_answer_headers();
            core->set_answer_headers(options.answer_headers);
        }
    };
    std::unordered_map<std::uint32_t, detail::BodyFeed> feeds;
    asio::steady_timer timer(socket.get_executor());
    asio::steady_timer write_timer(socket.get_executor());
    std::error_code ignored;
    socket.non_blocking(true, ignored);

    BytesMut in = std::move(initial);
    frame::FrameReader reader;
    bool preface_seen = false;
    Instant last_activity = Clock::now();
    std::optional<Instant> graceful_deadline;
    std::optional<Instant> blocked_since;
    std::int64_t last_connection_window = core->writer().connection_window();
    std::optional<VelmorError> failure;
    bool stop = false;
    // This turn's work so far (see kMaxFramesPerTurn), and whether complete frames were
    // left in `in` when it ran out.
    std::size_t turn_frames = 0;
    std::size_t turn_input = 0;
    bool input_left = false;

    auto start = [&](StreamStart s, Instant now) {
        const std::uint32_t id = s.stream.stream_id;
        if (std::optional<std::uint16_t> status = handler.admit(s)) {
            core->answer_stream(id, *status, options.answer_headers, s.stream.end_stream);
            return;
        }
        if (s.stream.end_stream) {
            // No body to carry: no channel, the source gives the End by itself.
            core->start_stream(s, false, now);
            handler.spawn(
                StreamContext{std::move(s), StreamWriter(ingress, id), BodySource::empty()});
            return;
        }
        core->start_stream(s, true, now);
        auto [tx, rx] = runtime::make_channel<StreamInput>(kBodyChannelCapacity);
        feeds.emplace(id, detail::BodyFeed{std::move(tx)});
        handler.spawn(StreamContext{std::move(s), StreamWriter(ingress, id),
                                    BodySource(std::move(rx), ingress, id)});
    };
    auto after_frame = [&](FrameResult r, Instant now) {
        if (r.drop_ingress_stream) {
            ingress->drop_stream(*r.drop_ingress_stream);
        }
        if (r.connection_error) {
            stop = true;
            return;
        }
        if (r.start) {
            start(std::move(*r.start), now);
        }
    };
    // Moves parked body items into the consumers' channels without ever waiting: what does
    // not fit stays parked and the consumer's next take wakes the connection.
    auto deliver = [&]() {
        StreamTable& table = core->streams();
        std::vector<std::uint32_t> gone;
        std::vector<std::uint32_t> done;
        table.for_each_delivery([&](std::uint32_t id, InboundStream& s, bool departing) {
            auto it = feeds.find(id);
            bool closed = it == feeds.end();
            while (!closed && !s.pending.empty()) {
                StreamInput item = s.take_parked();
                const bool last = item.kind != StreamInput::Kind::Data;
                switch (it->second.tx.try_send(item)) {
                    case runtime::TrySendResult::Sent:
                        if (last && !departing) {
                            gone.push_back(id);
                        }
                        continue;
                    case runtime::TrySendResult::Full:
                        // Mark first, then look again: a consumer on another thread that
                        // took an item in between either made room now or sees the mark.
                        ingress->mark_parked(id);
                        if (it->second.tx.try_send(item) == runtime::TrySendResult::Sent) {
                            if (last && !departing) {
                                gone.push_back(id);
                            }
                            continue;
                        }
                        s.unpark_failed(std::move(item));
                        break;
                    case runtime::TrySendResult::Closed:
                        closed = true;
                        break;
                }
                break;
            }
            if (departing && (closed || s.pending.empty())) {
                done.push_back(id);
            } else if (closed && !departing) {
                gone.push_back(id);
            }
        });
        for (std::uint32_t id : done) {
            table.departed(id);
        }
        for (std::uint32_t id : gone) {
            table.consumer_gone(id);
        }
        for (std::uint32_t id : table.take_released_consumers()) {
            feeds.erase(id);
        }
    };
    auto write_out = [&]() {
        return detail::write_output(socket, core->output(), write_timer, t.write_stall,
                                    graceful_deadline);
    };
    auto egress = [&]() {
        std::vector<DrainedStream> drained = ingress->drain();
        for (DrainedStream& d : drained) {
            std::size_t commands = 0;
            for (CommandBatch& batch : d.batches) {
                commands += batch.size();
                for (WriterCommand& c : batch) {
                    if (core->execute(std::move(c)).error) {
                        stop = true;  // its GOAWAY is in the output
                    }
                }
            }
            ingress->release(commands);
            if (core->writer().queued_bytes(d.stream_id) >= kStreamSendBufferLimit) {
                ingress->set_full(d.stream_id, true);
            }
            if (d.task_ended) {
                core->stream_task_ended(d.stream_id);
            }
        }
        deliver();
        core->egress();
        deliver();
        for (std::uint32_t id : core->writer().take_writable()) {
            ingress->set_full(id, false);
        }
    };

    if (options.upgrade_settings) {
        core->begin_upgraded(*options.upgrade_settings);
    }
    core->write_preface();
    if (options.upgraded_stream) {
        start(std::move(*options.upgraded_stream), Clock::now());
    }

    while (!stop && !failure) {
        Instant now = Clock::now();
        refresh_answers(now);
        std::optional<VelmorError> read_error;
        const std::size_t held = in.size();
        // Frames already buffered go first: the buffer does not grow past a read's worth.
        const detail::ReadOutcome got =
            detail::read_available(socket, in, input_left ? 0 : kReadBudget, read_error);
        turn_input += in.size() - held;
        input_left = false;
        if (got == detail::ReadOutcome::Failed) {
            failure = std::move(read_error);
            break;
        }
        if (got == detail::ReadOutcome::Data) {
            last_activity = now;
        }
        if (!preface_seen) {
            const std::size_t n = std::min(in.size(), kClientPreface.size());
            if (std::memcmp(in.data(), kClientPreface.data(), n) != 0) {
                failure = IoError::custom("invalid HTTP/2 client preface");
                break;
            }
            if (n == kClientPreface.size()) {
                preface_seen = true;
                in.advance(n);
            }
        }
        while (preface_seen && !stop) {
            if (turn_frames >= kMaxFramesPerTurn) {
                input_left = !in.empty();
                break;
            }
            frame::FrameRead r = reader.decode(in, options.limits.max_inbound_frame_size);
            if (r.status == frame::FrameRead::Status::NeedMore) {
                break;
            }
            if (r.status == frame::FrameRead::Status::Error) {
                const H2Error* h2 = r.error->get_if<H2Error>();
                if (h2 != nullptr && h2->kind == H2ErrorKind::FrameTooLarge) {
                    (void)core->execute(cmd::SendGoAway{
                        true, core->streams().highest_client_stream_id(),
                        frame::ErrorCode::FRAME_SIZE_ERROR, Bytes::copy_from(h2->to_string())});
                    stop = true;
                } else {
                    failure = std::move(*r.error);
                }
                break;
            }
            ++turn_frames;
            after_frame(core->on_frame(r.frame, now), now);
        }
        if (failure) {
            break;
        }
        bool peer_closed = false;
        if (got == detail::ReadOutcome::Eof) {
            if (VoidResult end = reader.finish(in); !end && preface_seen) {
                failure = std::move(end.error());
                break;
            }
            peer_closed = true;
            stop = true;
        }

        if (ingress->shutdown_requested() && !graceful_deadline) {
            graceful_deadline = now + t.graceful_shutdown;
            // After the peer's own GOAWAY the deadline is all that changes: the final GOAWAY
            // follows at the end.
            if (core->graceful() == GracefulShutdown::NotDraining) {
                core->begin_shutdown();
            }
        }

        egress();
        // Output that waits for the peer's window is timed; a grant restarts the clock.
        if (core->writer().has_blocked_output()) {
            if (!blocked_since || core->writer().connection_window() != last_connection_window) {
                blocked_since = now;
            }
        } else {
            blocked_since.reset();
        }
        last_connection_window = core->writer().connection_window();

        if (VoidResult w = co_await write_out(); !w) {
            failure = std::move(w.error());
            break;
        }
        if (stop || peer_closed) {
            break;
        }
        if (graceful_deadline && (core->drained() || now >= *graceful_deadline)) {
            break;
        }
        if (core->graceful() != GracefulShutdown::NotDraining && core->drained()) {
            break;
        }
        if (!core->idle()) {
            // The keep-alive time runs from the moment the last stream went away.
            last_activity = now;
        }
        const bool turn_over = turn_frames >= kMaxFramesPerTurn || turn_input >= kMaxInputPerTurn;
        if (!turn_over && (got == detail::ReadOutcome::Data || ingress->has_work())) {
            continue;
        }
        if (turn_over || core->writer().wants_flush()) {
            // The turn is used up, or more DATA can go out: give way to the other tasks of
            // this thread first.
            turn_frames = 0;
            turn_input = 0;
            co_await asio::post(socket.get_executor(), asio::use_awaitable);
            continue;
        }

        // Nothing to do: wait for input, a hand-over or the earliest timer.
        std::optional<Instant> wake;
        enum class Timer : std::uint8_t { None, KeepAlive, RequestInput, Graceful, Stall };
        auto consider = [&](std::optional<Instant> at) {
            if (at && (!wake || *at < *wake)) {
                wake = at;
            }
        };
        if (t.keep_alive.count() > 0 && core->idle()) {
            consider(last_activity + t.keep_alive);
        }
        std::optional<RequestInputDeadline> input_deadline =
            core->request_input_deadline(t.request_header, t.request_body_idle);
        if (input_deadline) {
            consider(input_deadline->at);
        }
        consider(graceful_deadline);
        if (blocked_since && t.send_window_stall.count() > 0) {
            consider(*blocked_since + t.send_window_stall);
        }
        timer.expires_at(wake.value_or(now + std::chrono::hours(24)));
        if (in.empty()) {
            // Nothing held over: the wait holds no input buffer (the next read makes one), so
            // an idle connection keeps none. Frames split from it keep its block for as long
            // as they live.
            in = BytesMut{};
        }
        // One group of the three waits: nothing but the group's own state is allocated for
        // the wait, where coroutine operators would keep a frame per operand (a few KiB)
        // for as long as an idle connection waits.
        auto [order, read_ec, wakeup_ec, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                socket.async_wait(Socket::wait_read, asio::experimental::deferred),
                runtime::on_executor(socket.get_executor(),
                                     ingress->wakeup().async_wait(asio::experimental::deferred)),
                timer.async_wait(asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        turn_frames = 0;
        turn_input = 0;
        if (order[0] != 2) {
            continue;
        }
        now = Clock::now();
        if (graceful_deadline && now >= *graceful_deadline) {
            break;
        }
        if (blocked_since && t.send_window_stall.count() > 0 &&
            now >= *blocked_since + t.send_window_stall) {
            break;  // the peer never opened its window: the final GOAWAY ends it
        }
        if (input_deadline && now >= input_deadline->at) {
            after_frame(core->on_request_input_timeout(*input_deadline, t.request_body_idle, now),
                        now);
            egress();
            if (VoidResult w = co_await write_out(); !w) {
                failure = std::move(w.error());
                break;
            }
            continue;
        }
        if (t.keep_alive.count() > 0 && core->idle() && now >= last_activity + t.keep_alive) {
            break;
        }
    }

    if (!failure) {
        // The orderly end: a final GOAWAY (nothing when a connection error already wrote
        // its own), flushed; its failure changes nothing.
        (void)core->execute(cmd::SendGoAway{true, core->streams().highest_client_stream_id(),
                                            frame::ErrorCode::NO_ERROR, Bytes{}});
        (void)co_await write_out();
    }
    ingress->close();
    feeds.clear();
    std::error_code ec;
    socket.shutdown(Socket::shutdown_send, ec);
    if (failure) {
        co_return fail(std::move(*failure));
    }
    co_return VoidResult{};
}

template asio::awaitable<VoidResult> run_connection<asio::ip::tcp::socket>(
    asio::ip::tcp::socket&, BytesMut, ConnectionOptions, StreamHandler&,
    std::shared_ptr<WriterIngress>);
template asio::awaitable<VoidResult> run_connection<asio::local::stream_protocol::socket>(
    asio::local::stream_protocol::socket&, BytesMut, ConnectionOptions, StreamHandler&,
    std::shared_ptr<WriterIngress>);

}  // namespace velmor::h2
