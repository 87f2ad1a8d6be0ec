#pragma once
// The I/O-free core of one HTTP/2 connection: everything the connection task decides,
// without the socket, the timers or the stream tasks. The task feeds it the client's frames
// and its stream tasks' writer commands, and writes what it produces.
//
//   per frame:        on_frame -> maybe a stream to start (then start_stream / answer_stream)
//   per stream task:  execute(command) for each command of its batches; stream_task_ended
//   per loop pass:    egress() -> moves DATA and trailers out, returns credit, then
//                     output().take() is written in one gather write, and
//                     for_each_delivery/departed/consumer_gone/take_released_consumers move
//                     parked body items into the consumers' channels.
//
// Frames the connection answers on its own account (acknowledgements, WINDOW_UPDATE,
// RST_STREAM, GOAWAY, the 413/426/431/501 answers) go straight into the output: the
// connection never waits on a stream task or an application.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "frame/frame.hpp"
#include "h2/control_frames.hpp"
#include "h2/flood_guard.hpp"
#include "h2/header_block.hpp"
#include "h2/receive_flow.hpp"
#include "h2/stream_table.hpp"
#include "h2/writer_core.hpp"
#include "hpack/decoder.hpp"

namespace velmor::h2 {

struct ConnectionLimits {
    std::uint32_t max_concurrent_streams = 100;
    HeaderBlockLimits header_block;
    std::uint64_t max_request_body_size = 0;        // 0 = none
    std::uint32_t max_inbound_frame_size = 16'384;  // h2_max_inbound_frame_size
};

// A decoded request the caller starts (after its own admission) or answers.
struct StreamStart {
    NewStream stream;
    bool websocket = false;  // extended CONNECT to "websocket" with version 13
};

// The earliest instant at which a request's input has waited too long.
struct RequestInputDeadline {
    enum class Kind : std::uint8_t {
        HeaderBlock,  // the open header block is not complete
        BodyIdle,     // no DATA for a request body that is still arriving
    };
    Kind kind = Kind::HeaderBlock;
    std::uint32_t stream_id = 0;
    Instant at{};
};

struct FrameResult {
    std::optional<StreamStart> start;
    // Discard what the stream's task has queued for the writer (the stream was reset). Set
    // only for a stream whose task runs: one refused without a task has nothing there.
    std::optional<std::uint32_t> drop_ingress_stream;
    // The connection ends: a GOAWAY with this error is in the output, to be flushed.
    std::optional<H2Error> connection_error;
};

class ConnectionCore {
  public:
    explicit ConnectionCore(ConnectionLimits limits);
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;
    ~ConnectionCore();

    // The server's connection preface (RFC 9113 §3.4): its SETTINGS, then a connection
    // WINDOW_UPDATE that raises the receive window to the stream window it announces.
    void write_preface();

    // An h2c upgrade: the client's HTTP2-Settings, and stream 1 (the upgrading request,
    // its body already complete) counted as seen. The caller then starts stream 1.
    void begin_upgraded(const PeerSettingsUpdate& settings);

    // The server's default response headers, for the answers the connection writes itself.
    void set_answer_headers(ResponseHeaders headers) { answer_headers_ = std::move(headers); }

    FrameResult on_frame(const frame::Frame& frame, Instant now);

    // Starts a stream `on_frame` handed out: its record and write state.
    void start_stream(const StreamStart& start, bool has_body_consumer, Instant now);
    // Answers a stream `on_frame` handed out, without starting it (503 when no permit). A
    // request whose body is still to come (`request_complete` false) is then reset with
    // NO_ERROR, and what it sends meanwhile is ignored.
    void answer_stream(std::uint32_t id, std::uint16_t status, const ResponseHeaders& headers,
                       bool request_complete = true);

    // One command of a stream task's batch. A connection error ends the connection as in
    // FrameResult; once the connection has ended, commands write nothing.
    WriteStep execute(WriterCommand command);

    // The stream's task ended. When its response is done but its request body is still
    // arriving, nobody will read it: RST_STREAM NO_ERROR asks the client to stop sending
    // (RFC 9113 §8.1). A body that already ended gets no reset. When its response was not
    // ended (the task handed over no END_STREAM: it failed part-way, as a file that ended
    // early does), nothing more will come: RST_STREAM INTERNAL_ERROR tells the client so,
    // rather than leaving it waiting for the rest.
    void stream_task_ended(std::uint32_t id);

    // The end of a loop pass: writes what flow control allows, hands finished responses to
    // the receive side, and returns held-back stream credit for consumers that caught up.
    void egress();

    // The earliest request-input deadline: the open header block's (its time runs from its
    // first frame) or a request body's that has had no DATA for `body_idle` (WebSocket
    // streams excepted, and streams whose client has no credit: input_blocked). A zero duration
    // disables that kind. On equal instants the header block comes first.
    std::optional<RequestInputDeadline> request_input_deadline(
        std::chrono::steady_clock::duration header_timeout,
        std::chrono::steady_clock::duration body_idle) const;
    // The deadline passed. A header block that never completed ends the connection (its
    // HPACK state is lost); an idle body's stream is reset with CANCEL and its consumer gets
    // the reset. A deadline that no longer holds (DATA came meanwhile) changes nothing.
    FrameResult on_request_input_timeout(const RequestInputDeadline& deadline,
                                         std::chrono::steady_clock::duration body_idle,
                                         Instant now);
    // The input the connection holds for its clients (header blocks being assembled, body
    // bytes its streams' applications have not taken), against the process's bound.
    WakingAccount& held_account() { return held_; }
    // Where its accounts' wake-ups go (the connection task's wake-up).
    void set_held_wake(HeldWake wake) { held_wake_ = wake; }
    const HeldWake& held_wake() const { return held_wake_; }
    // What the open header block holds, the input read behind it included (0 without one).
    std::size_t header_block_held() const {
        return block_ ? block_->held.size() + buffered_.size() : 0;
    }
    // The connection holds `n` bytes of input it has read and not acted on. While a header
    // block is open only its CONTINUATION frames may come (RFC 9113 §6.10), so they are the
    // block's and charged with it: a thousand connections whose blocks wait behind a partial
    // frame hold their read buffers too.
    void note_buffered_input(std::size_t n) {
        const std::size_t charged = block_ ? n : 0;
        if (charged > buffered_.size()) {
            buffered_.grow(charged - buffered_.size());
        } else {
            buffered_.shrink(buffered_.size() - charged);
        }
    }
    // The connection took no input for `d`: the streams' body-idle timers move on by as
    // much. (An open header block's deadline does not: see the connection loop.)
    void shift_input_clocks(std::chrono::steady_clock::duration d) {
        streams_.shift_input_clocks(d);
    }
    // The body-idle clocks of the streams whose client cannot send (input_blocked) start
    // again from `now`: the time counts against the client only while it may send.
    void hold_input_clocks(Instant now);
    // The client cannot send on the stream because the server withholds the credit it
    // needs: the connection's window or the stream's is under a frame.
    bool input_blocked(const InboundStream& s) const {
        return receive_.window < kMinUsefulWindow || s.recv_window < kMinUsefulWindow;
    }
    // The last egress could not arm the wake-ups its credit waits for (what they wait for
    // holds already): the connection passes again instead of waiting.
    bool credit_due_again() const { return credit_again_; }

    // A PING of the server's own (RFC 9113 §6.7: either endpoint may send one), into the
    // output: written to a client that has closed its socket, it draws that socket's reset.
    // Its ACK, read whenever the connection reads again, is expected (see OwnPings).
    void send_ping_probe();

    // No stream, no header block, nothing left for a consumer: the keep-alive timer runs.
    bool idle() const { return streams_.empty() && !block_ && streams_.departures() == 0; }

    // Graceful shutdown: GOAWAY NO_ERROR now; new streams are refused from here on.
    void begin_shutdown();
    // Draining (shutdown or the client's GOAWAY) and nothing left to wait for.
    bool drained() const;

    WriterOutput& output() { return writer_.output(); }
    StreamTable& streams() { return streams_; }
    WriterState& writer() { return writer_; }
    GracefulShutdown graceful() const { return graceful_; }

  private:
    // The connection credit due now (take_connection_credit), and the wake-ups it waits for
    // when it wants more.
    void return_connection_credit();
    // The connection's share of the bound (connection_credit_share), after counting it
    // among the connections that hold credit when it does.
    std::size_t credit_share();
    // Tells the WebSocket streams' sessions whether the connection window is shut, so that
    // their ping timeout waits while the client cannot send its pong.
    void tell_input_shut();
    // Executes a frame's outcome. Every stream the server resets because of the peer's
    // frames counts against the flood limit of reset streams.
    FrameResult apply(FrameOutcome outcome, Instant now);
    // `id` when its stream has a task whose hand-overs the ingress must drop.
    std::optional<std::uint32_t> ingress_stream(std::optional<std::uint32_t> id) const;
    void apply_writer_response_closes();
    void reset_stream(std::uint32_t id, frame::ErrorCode code);
    // Before our RST_STREAM on `id`: remembers it when the client may still be sending.
    void note_reset(std::uint32_t id);
    void write_answer(std::uint32_t id, std::uint16_t status, const ResponseHeaders& headers,
                      bool request_complete);
    FrameResult fail_connection(H2Error error, std::optional<frame::ErrorCode> code = {});
    HeadersContext headers_context(ControlContext& control);
    ControlContext control_context();

    ConnectionLimits limits_;
    // Before everything that holds input charged to them.
    WakingAccount held_;
    WakingAccount bodies_;  // the body bytes held for consumers; a child of `held_`
    HeldWake held_wake_;
    StreamTable streams_;
    FloodGuard flood_;
    OwnPings own_pings_;
    hpack::Decoder decoder_{hpack::kDefaultTableSize, hpack::MalformedFields::Mark};
    std::optional<OpenHeaderBlock> block_;
    HeldBytes buffered_;  // see note_buffered_input
    ConnectionReceiveWindow receive_;
    WriterState writer_;
    ResponseHeaders answer_headers_;
    bool settings_received_ = false;
    GracefulShutdown graceful_ = GracefulShutdown::NotDraining;
    bool ended_ = false;  // a connection error was answered
    bool credit_again_ = false;
    // The connection window is under a frame: what its WebSocket streams' sessions were
    // told (HeldAccount::set_withheld).
    bool input_shut_ = false;
    bool holding_credit_ = false;  // counted among the connections that hold credit
};

}  // namespace velmor::h2
