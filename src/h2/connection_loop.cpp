#include "h2/connection_loop.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/frame_reader.hpp"
#include "http/request_input.hpp"
#include "net/hangup_watch.hpp"
#include "net/socket_io.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/channel.hpp"
#include "runtime/on_executor.hpp"

namespace velmor::h2 {

namespace detail {

enum class ReadOutcome : std::uint8_t { Data, WouldBlock, Eof, Failed };

template <class Socket>
ReadOutcome read_available(Socket& socket, BytesMut& in, std::size_t budget,
                           std::optional<VelmorError>& error) {
    ReadOutcome last = ReadOutcome::WouldBlock;
    std::size_t taken = 0;
    while (taken < budget) {
        in.reserve(16'384);
        // No more than the budget, however much room the buffer has: a paused connection
        // holds one read beyond its floor, not a buffer's worth.
        auto room = in.spare().first(std::min(in.spare().size(), budget - taken));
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

// An account's wake-up: the connection task's own, whose wait completes on its thread.
inline void wake_connection(void* notifier) {
    static_cast<runtime::Notifier*>(notifier)->notify();
}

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

// What a write learns of a shutdown requested while it waits for the socket: the ingress
// tells of it, and `deadline` (the connection's graceful deadline, which its next pass
// keeps) is set to `grace` from then, unless it was set already.
struct WriteShutdown {
    WriterIngress& ingress;
    std::optional<Instant>& deadline;
    std::chrono::steady_clock::duration grace;
};

// One gather write of everything produced, repeated until the output is empty, under the
// stall timer and the graceful-shutdown deadline: a peer that stops reading cannot hold
// the connection. The stall is time without progress: every byte the socket takes starts
// it again, so a client that reads slowly is never cut for it (as over HTTP/1.1), and only
// one whose socket takes nothing at all for `stall` is. When the timer runs out the socket
// is offered the rest once more first: room it made without a wake-up (a kernel tells of
// room only once a share of its buffer is free) is progress too. The write waits for the
// socket's room rather than inside an asynchronous write, so that it can wait for a
// shutdown as well (which consumes nothing): a shutdown that comes while a client does not
// read brings the deadline in, rather than leaving the write to its stall timer.
template <class Socket>
asio::awaitable<VoidResult> write_output(Socket& socket, WriterOutput& output,
                                         asio::steady_timer& timer,
                                         std::chrono::steady_clock::duration stall,
                                         WriteShutdown shutdown, ConnectionBacklog* pace) {
    std::size_t wrote = 0;  // bytes written since the last report to `pace`
    while (!output.empty()) {
        std::vector<WriterOutput::Segment> segments = output.take();
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(segments.size());
        for (const WriterOutput::Segment& s : segments) {
            buffers.emplace_back(s.data, s.size);
        }
        // When the socket must have taken more of this output: `stall` after it last took
        // any (set once it first takes less than all of it).
        std::optional<Instant> stall_deadline;
        for (;;) {
            // The socket is non-blocking: most passes' output fits the send buffer at once,
            // and only what is left waits for the socket under the timers.
            std::error_code now_ec;
            std::size_t taken = 0;
            while (!buffers.empty() && !now_ec) {
                const std::size_t n = socket.write_some(buffers, now_ec);
                wrote += n;
                taken += n;
                skip_written(buffers, n);
            }
            if (now_ec && now_ec != asio::error::would_block && now_ec != asio::error::try_again) {
                co_return fail(IoError::from_errno(now_ec.value()));
            }
            if (buffers.empty()) {
                break;
            }
            const Instant now = std::chrono::steady_clock::now();
            if (!stall_deadline) {
                // It takes less than this pass made.
                net::report_pace(socket, pace, true, std::exchange(wrote, 0));
            }
            if (!stall_deadline || taken > 0) {
                stall_deadline = now + stall;
            }
            if (!shutdown.deadline && shutdown.ingress.shutdown_requested()) {
                shutdown.deadline = now + shutdown.grace;
            }
            Instant deadline = *stall_deadline;
            if (shutdown.deadline && *shutdown.deadline < deadline) {
                deadline = *shutdown.deadline;
            }
            if (now >= deadline) {
                co_return fail(IoError::custom("HTTP/2 write stalled"));
            }
            timer.expires_at(deadline);
            (void)co_await asio::experimental::make_parallel_group(
                socket.async_wait(Socket::wait_write, asio::experimental::deferred),
                timer.async_wait(asio::experimental::deferred),
                runtime::on_executor(
                    socket.get_executor(),
                    shutdown.ingress.shutdown_wakeup().async_wait(asio::experimental::deferred)))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        }
    }
    net::report_pace(socket, pace, false, wrote);
    co_return VoidResult{};
}

}  // namespace detail

namespace {

// What one connection holds from pass to pass (the core with its streams and writer, the
// input buffer and frame reader, the body channels, the timers, the turn), and the steps
// of a pass; run_h2_connection runs them in order.
template <class Socket>
class H2ConnectionState {
  public:
    // What follows a pass's write.
    enum class Next : std::uint8_t { Leave, Again, Yield, Wait };

    H2ConnectionState(Socket& socket, BytesMut initial, ConnectionOptions options,
                      StreamHandler& handler, std::shared_ptr<WriterIngress> ingress)
        : socket_(&socket),
          handler_(&handler),
          ingress_(std::move(ingress)),
          options_(std::move(options)),
          core_(std::make_unique<ConnectionCore>(options_.limits)),
          timer_(socket.get_executor()),
          write_timer_(socket.get_executor()),
          in_(std::move(initial)),
          answers_refreshed_(Clock::now()),
          last_activity_(Clock::now()) {
        core_->set_answer_headers(options_.answer_headers);
        core_->set_held_wake(HeldWake{&detail::wake_connection, &ingress_->wakeup()});
        std::error_code ignored;
        socket.non_blocking(true, ignored);
    }

    // The server's preface, and an h2c upgrade's settings and stream 1, before any frame
    // is read; all of it leaves with the first pass's write.
    void open() {
        if (options_.upgrade_settings) {
            core_->begin_upgraded(*options_.upgrade_settings);
        }
        core_->write_preface();
        if (options_.upgraded_stream) {
            spawn_request_stream(std::move(*options_.upgraded_stream), Clock::now());
        }
    }

    bool ended() const { return stop_ || failure_; }

    // Reads what the socket has (bounded) and acts on the complete frames the turn allows.
    // False when the connection failed: nothing more is written.
    bool read_pass(Instant now) {
        refresh_answers(now);
        if (take_input(now)) {
            if (!read_socket(now)) {
                return false;
            }
        } else {
            // Paused: what the socket holds waits there; the frames already read are acted
            // on (they hold their memory already, and may complete the block), and output,
            // timers and the streams go on.
            got_ = detail::ReadOutcome::WouldBlock;
        }
        if (!take_preface() || !act_on_frames(now)) {
            return false;
        }
        if (paused_) {
            keep_only_buffered_input();
        }
        core_->note_buffered_input(in_.size());
        if (got_ == detail::ReadOutcome::Eof && !on_peer_eof()) {
            return false;
        }
        observe_shutdown(now);
        return true;
    }

    // The stream tasks' hand-overs, body deliveries, DATA and credit. Output that waits for
    // the peer's flow-control window starts no timer: pausing a stream, or the whole
    // connection, is the client's right (RFC 9113 §5.2), and its applications wait in
    // send() meanwhile, within the send backlog.
    void flush_connection_egress(Instant now) {
        egress();
        if (!core_->output().empty()) {
            last_output_ = now;
        }
    }

    // Everything the pass produced, in one gather write.
    asio::awaitable<VoidResult> write() {
        return detail::write_output(*socket_, core_->output(), write_timer_,
                                    options_.timeouts.write_stall,
                                    detail::WriteShutdown{*ingress_, graceful_deadline_,
                                                          options_.timeouts.graceful_shutdown},
                                    options_.sends.get());
    }
    // False (and the connection failed) when the write did.
    bool wrote(VoidResult result) {
        if (!result) {
            failure_ = std::move(result.error());
        }
        return !failure_;
    }

    // After the pass's write: leave, run another pass at once, give way to the thread's
    // other tasks first, or wait.
    Next next_step(Instant now) {
        if (stop_ || peer_closed_) {
            return Next::Leave;
        }
        if (graceful_deadline_ && (core_->drained() || now >= *graceful_deadline_)) {
            return Next::Leave;
        }
        if (core_->graceful() != GracefulShutdown::NotDraining && core_->drained()) {
            return Next::Leave;
        }
        if (!core_->idle()) {
            // The keep-alive time runs from the moment the last stream went away.
            last_activity_ = now;
        }
        const bool turn_over = turn_frames_ >= kMaxFramesPerTurn || turn_input_ >= kMaxInputPerTurn;
        if (!turn_over && (got_ == detail::ReadOutcome::Data || ingress_->has_work())) {
            return Next::Again;
        }
        if (turn_over || core_->writer().wants_flush()) {
            // The turn is used up, or more DATA can go out: give way to the other tasks of
            // this thread first.
            new_turn();
            return Next::Yield;
        }
        if (paused_ && (input_allowed() || !arm_input_wakes())) {
            // Input may be taken again already: the frames acted on while paused ended the
            // block, or room came meanwhile.
            return Next::Again;
        }
        if (core_->credit_due_again()) {
            return Next::Again;  // what the credit waited for came meanwhile
        }
        return Next::Wait;
    }

    // The three waits of a pass that found nothing to do: readability (which consumes
    // nothing, so losing the race costs no byte), the ingress wake-up and the earliest
    // timer. One group: nothing but the group's own state is allocated for the wait, where
    // coroutine operators would keep a frame per operand (a few KiB) for as long as an idle
    // connection waits.
    auto wait_for_work(Instant now) {
        arm_timers(now);
        if (in_.empty()) {
            // Nothing held over: the wait holds no input buffer (the next read makes one), so
            // an idle connection keeps none. Frames split from it keep its block for as long
            // as they live.
            in_ = BytesMut{};
        }
        return asio::experimental::make_parallel_group(
                   socket_->async_wait(Socket::wait_read, asio::experimental::deferred),
                   runtime::on_executor(socket_->get_executor(), ingress_->wakeup().async_wait(
                                                                     asio::experimental::deferred)),
                   timer_.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }

    // The wait of a paused connection: the same without readability, which unread input
    // would keep ready (so the first of its two waits is the ingress wake-up, the second the
    // timer).
    bool paused() const { return paused_; }
    auto wait_while_paused(Instant now) {
        arm_timers(now);
        return asio::experimental::make_parallel_group(
                   runtime::on_executor(socket_->get_executor(), ingress_->wakeup().async_wait(
                                                                     asio::experimental::deferred)),
                   timer_.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }

    // What ended the wait (`first`, the index of the wait that completed: 0 readability,
    // 1 the ingress wake-up, 2 the timer): the timer may end the connection or time a
    // request out; input and hand-overs are the next pass's.
    enum class Woken : std::uint8_t { Leave, Again, RequestInputTimeout };
    Woken on_wake(std::size_t first, Instant now) {
        new_turn();
        if (departure_ && departure_->hung_up()) {
            // The client closed or reset the connection while it was not read: it left.
            peer_closed_ = true;
            stop_ = true;
            return Woken::Leave;
        }
        if (first != 2) {
            return Woken::Again;
        }
        const ConnectionTimeouts& t = options_.timeouts;
        if (graceful_deadline_ && now >= *graceful_deadline_) {
            return Woken::Leave;
        }
        if (paused_ && now >= probe_due()) {
            core_->send_ping_probe();  // the next pass writes it
        }
        if (input_deadline_ && now >= input_deadline_->at) {
            return Woken::RequestInputTimeout;
        }
        if (t.keep_alive.count() > 0 && core_->idle() && now >= last_activity_ + t.keep_alive) {
            return Woken::Leave;
        }
        return Woken::Again;
    }

    // A request's input waited too long: its header block or its stream is dropped, and
    // the answer goes out with the egress.
    void handle_request_input_timeout(Instant now) {
        after_frame(core_->on_request_input_timeout(*input_deadline_,
                                                    options_.timeouts.request_body_idle, now),
                    now);
        egress();
    }

    // The orderly end's final GOAWAY (nothing when a connection error already wrote its
    // own), to be written; a failed connection writes nothing more.
    bool send_final_goaway() {
        if (failure_) {
            return false;
        }
        (void)core_->execute(cmd::SendGoAway{true, core_->streams().highest_client_stream_id(),
                                             frame::ErrorCode::NO_ERROR, Bytes{}});
        return true;
    }

    // The stream tasks' hand-overs fail from here on; bodies still being read end.
    VoidResult shutdown() {
        departure_.reset();
        ingress_->close();
        feeds_.clear();
        std::error_code ec;
        socket_->shutdown(Socket::shutdown_send, ec);
        if (failure_) {
            return fail(std::move(*failure_));
        }
        return VoidResult{};
    }

    auto yield() { return asio::post(socket_->get_executor(), asio::use_awaitable); }

  private:
    using Clock = std::chrono::steady_clock;

    void refresh_answers(Instant now) {
        if (options_.refresh_answer_headers &&
            now - answers_refreshed_ >= std::chrono::seconds(1)) {
            answers_refreshed_ = now;
            options_.answer_headers = options_.refresh_answer_headers();
            core_->set_answer_headers(options_.answer_headers);
        }
    }

    void new_turn() {
        turn_frames_ = 0;
        turn_input_ = 0;
    }

    // Whether the connection takes input now. Its credit bounds what its client may send, so
    // it reads whatever arrives, with one exception: while a header block holding the floor
    // or more (the input buffered behind it counted) is open and the process is over its
    // bound. Then nothing but the block's CONTINUATION frames may come (RFC 9113 §6.10), the
    // block can grow with every frame, and no credit bounds it: the connection reads no more
    // than brings the block to its floor (read_budget), then pauses, so that it holds its
    // floor at most. It reads nothing until its wake-up, meanwhile its streams' body-idle
    // timers do not run, its client's departure is watched for instead (net::HangupWatch,
    // whose word comes as the ingress wake-up), and probed with a PING once a second (see
    // probe_due). The block keeps its own deadline.
    bool input_allowed() const {
        return core_->header_block_held() < kHeldInputFloor || !held_input_over_bound();
    }
    bool take_input(Instant now) {
        const bool allowed = input_allowed();
        if (allowed && paused_) {
            const Clock::duration paused_for = now - paused_since_;
            core_->shift_input_clocks(paused_for);
            paused_ = false;
            departure_->withdraw();
        } else if (!allowed && !paused_) {
            paused_ = true;
            paused_since_ = now;
            if (!departure_) {
                departure_ = std::make_unique<net::HangupNotice>(socket_->native_handle(),
                                                                 ingress_->wakeup());
            }
            departure_->watch(socket_->get_executor());
        }
        return allowed;
    }

    // While paused, the buffer holds the beginning of a frame at most, and nothing is read
    // into it: it keeps no room beyond what it holds, which would otherwise stay with each
    // of a thousand paused connections for as long as they last.
    void keep_only_buffered_input() { in_.fit(kPausedBufferSlack - 1); }

    // When a paused connection next writes a PING of its own: kPausedProbePeriod after the
    // pause began and after the last output (a probe included). A client that closes while
    // its own kernel still holds bytes it could not send (the connection stopped reading
    // them) sends nothing the watch could see: its FIN waits behind those bytes. But its
    // closed socket answers any data with a reset, which the watch (or the next write)
    // sees. Output that went out meanwhile did that already.
    Instant probe_due() const { return std::max(paused_since_, last_output_) + kPausedProbePeriod; }

    // A paused connection's wake-up: the process falling below its bound. False when input
    // may be taken now.
    bool arm_input_wakes() { return core_->held_account().arm_room(core_->held_wake()); }

    // What a pass may read: kReadBudget. While the process is over its bound, what is
    // buffered already counts against it (a new connection's first bytes came with its
    // protocol's detection), and while a header block is open, no more than brings the
    // block to its floor (take_input).
    std::size_t read_budget() const {
        if (!held_input_over_bound()) {
            return kReadBudget;
        }
        std::size_t budget = kReadBudget > in_.size() ? kReadBudget - in_.size() : 0;
        if (const std::size_t block = core_->header_block_held(); block != 0) {
            budget = std::min(budget, block < kHeldInputFloor ? kHeldInputFloor - block : 0);
        }
        return budget;
    }

    // Frames already buffered go first: the buffer does not grow past a read's worth.
    bool read_socket(Instant now) {
        std::optional<VelmorError> read_error;
        const std::size_t held = in_.size();
        got_ = detail::read_available(*socket_, in_, input_left_ ? 0 : read_budget(), read_error);
        turn_input_ += in_.size() - held;
        input_left_ = false;
        if (got_ == detail::ReadOutcome::Failed) {
            failure_ = std::move(read_error);
            return false;
        }
        if (got_ == detail::ReadOutcome::Data) {
            last_activity_ = now;
        }
        return true;
    }

    bool take_preface() {
        if (preface_seen_) {
            return true;
        }
        const std::size_t n = std::min(in_.size(), kClientPreface.size());
        if (std::memcmp(in_.data(), kClientPreface.data(), n) != 0) {
            failure_ = IoError::custom("invalid HTTP/2 client preface");
            return false;
        }
        if (n == kClientPreface.size()) {
            preface_seen_ = true;
            in_.advance(n);
        }
        return true;
    }

    // The complete frames in the buffer, as many as the turn has room for.
    bool act_on_frames(Instant now) {
        while (preface_seen_ && !stop_) {
            if (turn_frames_ >= kMaxFramesPerTurn) {
                input_left_ = !in_.empty();
                break;
            }
            frame::FrameRead r = reader_.decode(in_, options_.limits.max_inbound_frame_size);
            if (r.status == frame::FrameRead::Status::NeedMore) {
                break;
            }
            if (r.status == frame::FrameRead::Status::Error) {
                return on_undecodable_frame(std::move(*r.error));
            }
            ++turn_frames_;
            after_frame(core_->on_frame(r.frame, now), now);
        }
        return true;
    }

    // A frame over the announced maximum is answered with GOAWAY FRAME_SIZE_ERROR; any
    // other decoding failure ends the connection without one.
    bool on_undecodable_frame(VelmorError error) {
        const H2Error* h2 = error.get_if<H2Error>();
        if (h2 != nullptr && h2->kind == H2ErrorKind::FrameTooLarge) {
            (void)core_->execute(cmd::SendGoAway{true, core_->streams().highest_client_stream_id(),
                                                 frame::ErrorCode::FRAME_SIZE_ERROR,
                                                 Bytes::copy_from(h2->to_string())});
            stop_ = true;
            return true;
        }
        failure_ = std::move(error);
        return false;
    }

    // The peer closed its side: between frames the connection ends in order after this
    // pass; inside a frame it failed.
    bool on_peer_eof() {
        if (VoidResult end = reader_.finish(in_); !end && preface_seen_) {
            failure_ = std::move(end.error());
            return false;
        }
        peer_closed_ = true;
        stop_ = true;
        return true;
    }

    void observe_shutdown(Instant now) {
        if (!ingress_->shutdown_requested() || shutdown_seen_) {
            return;
        }
        shutdown_seen_ = true;
        // A write that waited when the shutdown came has set the deadline already.
        if (!graceful_deadline_) {
            graceful_deadline_ = now + options_.timeouts.graceful_shutdown;
        }
        // After the peer's own GOAWAY the deadline is all that changes: the final GOAWAY
        // follows at the end.
        if (core_->graceful() == GracefulShutdown::NotDraining) {
            core_->begin_shutdown();
        }
    }

    void after_frame(FrameResult r, Instant now) {
        if (r.drop_ingress_stream) {
            ingress_->drop_stream(*r.drop_ingress_stream);
        }
        if (r.connection_error) {
            stop_ = true;
            return;
        }
        if (r.start) {
            spawn_request_stream(std::move(*r.start), now);
        }
    }

    // A decoded request: answered at once when the handler refuses it, else started as a
    // stream task, with a body channel when a body is still to come.
    void spawn_request_stream(StreamStart s, Instant now) {
        const std::uint32_t id = s.stream.stream_id;
        if (std::optional<std::uint16_t> status = handler_->admit(s)) {
            core_->answer_stream(id, *status, options_.answer_headers, s.stream.end_stream);
            return;
        }
        if (s.stream.end_stream) {
            // No body to carry: no channel, the source gives the End by itself.
            core_->start_stream(s, false, now);
            handler_->spawn(
                StreamContext{std::move(s), WriterHandle(ingress_, id), BodySource::empty()});
            return;
        }
        core_->start_stream(s, true, now);
        auto [tx, rx] = runtime::make_channel<StreamInput>(kBodyChannelCapacity);
        feeds_.emplace(id, detail::BodyFeed{std::move(tx)});
        const InboundStream* record = core_->streams().find(id);
        std::shared_ptr<HeldAccount> demand =
            record != nullptr ? record->account.shared() : nullptr;
        handler_->spawn(StreamContext{std::move(s), WriterHandle(ingress_, id),
                                      BodySource(std::move(rx), ingress_, id, std::move(demand))});
    }

    // The stream tasks' batches, body deliveries, DATA and credit.
    void egress() {
        drain_app_writes();
        flush_pending_stream_inputs();
        core_->egress();
        flush_pending_stream_inputs();
        for (std::uint32_t id : core_->writer().take_writable()) {
            ingress_->set_full(id, false);
        }
        // A stream its client paused holds against its own marks, not its connection's.
        if (options_.sends) {
            for (auto [id, parked] : core_->writer().take_parked_changes()) {
                options_.sends->set_parked(id, parked);
            }
        }
    }

    // Runs every command the stream tasks handed over, in their order.
    void drain_app_writes() {
        for (DrainedStream& d : ingress_->drain()) {
            std::size_t commands = 0;
            for (CommandBatch& batch : d.batches) {
                commands += batch.size();
                for (WriterCommand& c : batch) {
                    if (core_->execute(std::move(c)).error) {
                        stop_ = true;  // its GOAWAY is in the output
                    }
                }
            }
            ingress_->release(commands);
            if (core_->writer().queued_bytes(d.stream_id) >= kStreamSendBufferLimit) {
                ingress_->set_full(d.stream_id, true);
            }
            if (d.task_ended) {
                core_->stream_task_ended(d.stream_id);
            }
        }
    }

    // Moves parked body items into the consumers' channels without ever waiting: what does
    // not fit stays parked and the consumer's next take wakes the connection.
    void flush_pending_stream_inputs() {
        StreamTable& table = core_->streams();
        std::vector<std::uint32_t> gone;
        std::vector<std::uint32_t> done;
        table.for_each_delivery([&](std::uint32_t id, InboundStream& s, bool departing) {
            auto it = feeds_.find(id);
            const bool closed =
                it == feeds_.end() || !deliver_parked(id, s, it->second, departing, gone);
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
            feeds_.erase(id);
        }
    }

    // One stream's parked items, as many as its channel takes and, while the stream lasts,
    // as long as no more than http::kStreamBodyReadAhead is handed ahead of its application (the
    // rest stays parked, which holds back the stream's credit, and the application's takes
    // wake the connection); false when the consumer's end is closed. A last item (End or
    // Reset) taken by a stream that stays marks its consumer `gone`.
    bool deliver_parked(std::uint32_t id, InboundStream& s, detail::BodyFeed& feed, bool departing,
                        std::vector<std::uint32_t>& gone) {
        while (!s.pending.empty()) {
            std::size_t merge_limit = kMergedBodyItem;
            if (!departing) {
                if (!s.may_hand_over(http::kStreamBodyReadAhead) &&
                    (s.account.arm_below(s.hand_over_level(http::kStreamBodyReadAhead),
                                         core_->held_wake()) ||
                     !s.may_hand_over(http::kStreamBodyReadAhead))) {
                    return true;
                }
                const std::size_t handed = s.handed();
                merge_limit = std::min(merge_limit, handed < http::kStreamBodyReadAhead
                                                        ? http::kStreamBodyReadAhead - handed
                                                        : 0);
            }
            StreamInput item = s.take_parked(merge_limit);
            const bool last = item.kind != StreamInput::Kind::Data;
            runtime::TrySendResult sent = feed.tx.try_send(item);
            if (sent == runtime::TrySendResult::Full) {
                // Mark first, then look again: a consumer on another thread that took an
                // item in between either made room now or sees the mark.
                ingress_->mark_parked(id);
                sent = feed.tx.try_send(item);
                if (sent != runtime::TrySendResult::Sent) {
                    s.unpark_failed(std::move(item));
                    return true;
                }
            }
            if (sent == runtime::TrySendResult::Closed) {
                return false;
            }
            if (last && !departing) {
                gone.push_back(id);
            }
        }
        return true;
    }

    // The earliest of the timers that run while the connection waits.
    void arm_timers(Instant now) {
        const ConnectionTimeouts& t = options_.timeouts;
        std::optional<Instant> wake;
        auto consider = [&wake](std::optional<Instant> at) {
            if (at && (!wake || *at < *wake)) {
                wake = at;
            }
        };
        if (t.keep_alive.count() > 0 && core_->idle()) {
            consider(last_activity_ + t.keep_alive);
        }
        consider(graceful_deadline_);
        // While paused, the streams' body-idle timers wait with the input (the client could
        // not send). An open header block keeps its deadline: it is input only the
        // connection can release, and only by reading more, so a paused connection would
        // otherwise hold it (and keep the process over its bound) for as long as its client
        // stays, which may be for ever: a client that left behind a full receive window
        // cannot be seen leaving, its FIN waits behind the unread bytes.
        if (t.request_body_idle.count() > 0) {
            core_->hold_input_clocks(now);
        }
        input_deadline_ = core_->request_input_deadline(
            t.request_header, paused_ ? Clock::duration::zero() : t.request_body_idle);
        if (input_deadline_) {
            consider(input_deadline_->at);
        }
        if (paused_) {
            consider(probe_due());
        }
        timer_.expires_at(wake.value_or(now + std::chrono::hours(24)));
    }

    Socket* socket_;
    StreamHandler* handler_;
    std::shared_ptr<WriterIngress> ingress_;
    ConnectionOptions options_;
    std::unique_ptr<ConnectionCore> core_;
    std::unordered_map<std::uint32_t, detail::BodyFeed> feeds_;
    asio::steady_timer timer_;
    asio::steady_timer write_timer_;
    BytesMut in_;
    frame::FrameReader reader_;
    bool preface_seen_ = false;
    Instant answers_refreshed_;
    Instant last_activity_;
    std::optional<Instant> graceful_deadline_;
    bool shutdown_seen_ = false;  // observe_shutdown began the drain
    std::optional<RequestInputDeadline> input_deadline_;
    std::optional<VelmorError> failure_;
    bool stop_ = false;
    bool peer_closed_ = false;
    // Taking no input (see take_input), since `paused_since_`.
    bool paused_ = false;
    Instant paused_since_{};
    // When the last pass that wrote anything ran.
    Instant last_output_{};
    // The socket's entry in the hang-up watch, watched while the connection is paused;
    // made at the first pause (most connections never pause).
    std::unique_ptr<net::HangupNotice> departure_;
    detail::ReadOutcome got_ = detail::ReadOutcome::WouldBlock;  // this pass's read
    // This turn's work so far (see kMaxFramesPerTurn), and whether complete frames were
    // left in `in_` when it ran out.
    std::size_t turn_frames_ = 0;
    std::size_t turn_input_ = 0;
    bool input_left_ = false;
};

// Builds the connection's state and queues the server's preface for the first write.
template <class Socket>
H2ConnectionState<Socket> start_h2_connection(Socket& socket, BytesMut initial,
                                              ConnectionOptions options, StreamHandler& handler,
                                              std::shared_ptr<WriterIngress> ingress) {
    H2ConnectionState<Socket> state(socket, std::move(initial), std::move(options), handler,
                                    std::move(ingress));
    state.open();
    return state;
}

}  // namespace

// One pass: read what the socket has (bounded), act on every complete frame, run the
// egress, write once; wait only when a pass found nothing to do.
template <class Socket>
asio::awaitable<VoidResult> run_h2_connection(Socket& socket, BytesMut initial,
                                              ConnectionOptions options, StreamHandler& handler,
                                              std::shared_ptr<WriterIngress> ingress) {
    using State = H2ConnectionState<Socket>;
    State c = start_h2_connection(socket, std::move(initial), std::move(options), handler,
                                  std::move(ingress));
    while (!c.ended()) {
        const Instant now = std::chrono::steady_clock::now();
        if (!c.read_pass(now)) {
            break;
        }
        c.flush_connection_egress(now);
        if (!c.wrote(co_await c.write())) {
            break;
        }
        const typename State::Next next = c.next_step(now);
        if (next == State::Next::Leave) {
            break;
        }
        if (next == State::Next::Yield) {
            co_await c.yield();
        }
        if (next != State::Next::Wait) {
            continue;
        }
        std::size_t first = 0;
        if (c.paused()) {
            auto [order, wakeup_ec, timer_ec] = co_await c.wait_while_paused(now);
            first = order[0] + 1;
        } else {
            auto [order, read_ec, wakeup_ec, timer_ec] = co_await c.wait_for_work(now);
            first = order[0];
        }
        const Instant woke = std::chrono::steady_clock::now();
        const typename State::Woken woken = c.on_wake(first, woke);
        if (woken == State::Woken::Leave) {
            break;
        }
        if (woken == State::Woken::RequestInputTimeout) {
            c.handle_request_input_timeout(woke);
            if (!c.wrote(co_await c.write())) {
                break;
            }
        }
    }
    if (c.send_final_goaway()) {
        // Its failure changes nothing.
        (void)co_await c.write();
    }
    co_return c.shutdown();
}

template asio::awaitable<VoidResult> run_h2_connection<asio::ip::tcp::socket>(
    asio::ip::tcp::socket&, BytesMut, ConnectionOptions, StreamHandler&,
    std::shared_ptr<WriterIngress>);
template asio::awaitable<VoidResult> run_h2_connection<asio::local::stream_protocol::socket>(
    asio::local::stream_protocol::socket&, BytesMut, ConnectionOptions, StreamHandler&,
    std::shared_ptr<WriterIngress>);

}  // namespace velmor::h2
