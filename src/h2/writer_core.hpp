#pragma once
// The I/O-free core of the HTTP/2 connection writer: it executes writer commands into one
// output (control frames, HPACK-encoded heads, DATA under send flow control on both levels,
// trailers), so that everything produced between two socket writes leaves in one gather
// write. The connection task feeds it commands, takes the output and writes it.
//
// A stream's write state lives from the stream's opening (`open_stream`) until its response
// ends: END_STREAM written, or the stream reset or forgotten. Commands for a stream without
// a state (never opened, finished, reset) are dropped without writing anything, so nothing
// is written for a stream after its END_STREAM or RST_STREAM, and window grants reach only
// streams whose response is still to be written.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "h2/writer_command.hpp"
#include "hpack/encoder.hpp"
#include "http/payload.hpp"

namespace velmor::h2 {

// Not from an RFC: DATA frames carry at most this much even when the peer allows more,
// and a stream writes at most this much per turn of the round robin.
inline constexpr std::size_t kMaxDataFrame = 65'536;
inline constexpr std::size_t kTurnBudget = 65'536;
// Not from an RFC: body bytes a stream may have queued before its sender must wait.
inline constexpr std::size_t kStreamSendBufferLimit = 256 * 1024;
// Not from an RFC: payloads at least this long are referenced by the output, not copied.
inline constexpr std::size_t kCopyThreshold = 4096;

// RFC 9113 §6.5.2, §6.9.2: the protocol's initial values.
inline constexpr std::int64_t kDefaultPeerWindow = 65'535;
inline constexpr std::size_t kDefaultPeerMaxFrameSize = 16'384;

// The bytes to write, in order: pieces of the writer's own buffer and payloads referenced
// from the application without a copy.
class WriterOutput {
  public:
    struct Segment {
        PayloadBytes keep;  // owns the bytes
        const std::uint8_t* data;
        std::size_t size;
        std::span<const std::uint8_t> span() const { return {data, size}; }
    };

    BytesMut& buffer() { return buffer_; }
    void reference(const PayloadBytes& payload, std::size_t offset, std::size_t size);
    bool empty() const { return buffer_.empty() && segments_.empty(); }
    std::size_t size() const;
    // Everything written so far, in order; the output is then empty.
    std::vector<Segment> take();

  private:
    void seal();

    BytesMut buffer_;
    std::vector<Segment> segments_;
};

enum class WritePhase : std::uint8_t {
    AwaitingHeaders,  // nothing written yet
    Open,             // head written without END_STREAM; body and trailers may follow
};

struct PendingChunk {
    PayloadBytes payload;
    std::size_t offset = 0;
    bool end_stream = false;
};

struct StreamWriteState {
    WritePhase phase = WritePhase::AwaitingHeaders;
    std::int64_t send_window = kDefaultPeerWindow;
    bool scheduled = false;  // the id is in the ready queue
    std::deque<PendingChunk> chunks;
    std::size_t queued_bytes = 0;
    std::optional<ResponseHeaders> trailers;
    // Its output waits for its own window, as last reported (take_parked_changes).
    bool parked = false;

    bool has_pending_output() const {
        return phase == WritePhase::Open && (!chunks.empty() || trailers.has_value());
    }
};

// A stream whose response the writer ended: END_STREAM written, or RST_STREAM with `reset`.
struct ClosedStream {
    std::uint32_t stream_id = 0;
    std::optional<frame::ErrorCode> reset;
    friend bool operator==(const ClosedStream&, const ClosedStream&) = default;
};

// What a command did besides producing output.
struct WriteStep {
    bool flush = false;            // the command asks for the output to go out now
    std::optional<H2Error> error;  // a connection error: answer with GOAWAY and end
    // The peer's command broke a stream's rules: the writer reset that stream (its
    // RST_STREAM is in the output).
    bool stream_error = false;
};

class WriterState {
  public:
    WriterState();

    // The peer's settings from an h2c upgrade's HTTP2-Settings header, before any stream.
    WriteStep apply_peer_settings(const PeerSettingsUpdate& update);

    // A request stream's task was spawned: its response may now be written.
    void open_stream(std::uint32_t id);

    // One command. Stream commands for a stream without a state write nothing.
    WriteStep process(WriterCommand command);

    // A complete answer without a stream state (431 from the header rules, 413/426/501/503
    // at stream opening): one header block with END_STREAM.
    void write_answer(std::uint32_t id, std::uint16_t status, const ResponseHeaders& headers);

    // One round of DATA and trailers over the ready streams (the egress pass).
    void flush_pending();
    // There is DATA or trailers that can be written now. False while every stream with
    // pending output waits for window, so a blocked writer does not spin.
    bool wants_flush() const { return !ready_.empty() && !blocked_on_connection_; }

    WriterOutput& output() { return out_; }
    // Streams whose response ended (END_STREAM written or reset), in order; emptied.
    std::vector<ClosedStream> take_closed() { return std::exchange(closed_, {}); }
    // Streams whose queued body fell below kStreamSendBufferLimit again; emptied.
    std::vector<std::uint32_t> take_writable() { return std::exchange(writable_, {}); }
    // Streams that have come to have no flow-control window of their own (true: their
    // client paused them, or opened them paused), or have one again (false, also when the
    // stream ended), since the last call.
    std::vector<std::pair<std::uint32_t, bool>> take_parked_changes();

    const StreamWriteState* stream(std::uint32_t id) const;
    std::size_t stream_count() const { return states_.size(); }
    std::int64_t connection_window() const { return connection_window_; }
    // Every DATA frame written so far.
    std::uint64_t data_frames_written() const { return data_frames_written_; }
    std::size_t queued_bytes(std::uint32_t id) const;
    const hpack::HeaderEncodeState& encoder() const { return encoder_; }

  private:
    struct IdHash {
        std::size_t operator()(std::uint32_t id) const { return id; }
    };
    StreamWriteState* find(std::uint32_t id);
    void schedule_back(std::uint32_t id, StreamWriteState& s);
    void schedule_front(std::uint32_t id, StreamWriteState& s);
    // Removes the state; `closed` reports the stream to the receive side, with the reset
    // code when it was reset.
    void end_stream(std::uint32_t id, bool closed,
                    std::optional<frame::ErrorCode> reset = std::nullopt);
    void write_reset(std::uint32_t id, frame::ErrorCode code);
    void force_reset(std::uint32_t id) { write_reset(id, frame::ErrorCode::INTERNAL_ERROR); }
    // Encodes and writes a head; false when the status cannot be encoded.
    bool write_head(std::uint32_t id, std::optional<std::uint16_t> status,
                    const ResponseHeaders& headers, bool end_stream);
    void write_data(std::uint32_t id, const PayloadBytes& payload, std::size_t offset,
                    std::size_t size, bool end_stream, StreamWriteState* s);
    void queue_chunk(std::uint32_t id, StreamWriteState& s, PendingChunk chunk);

    void handle(cmd::SendHeaders& c);
    void handle(cmd::SendFinalResponse& c);
    void handle(cmd::SendTrailers& c);
    void handle(cmd::SendData& c);
    WriteStep handle(cmd::UpdatePeerSettings& c);
    WriteStep handle(cmd::GrantSendWindow& c);

    // Writes from one stream's chunks within `budget`; true when stopped by the
    // connection window.
    bool write_chunks(std::uint32_t id, StreamWriteState& s, std::size_t& budget);

    hpack::HeaderEncodeState encoder_;
    WriterOutput out_;
    std::deque<std::uint32_t> ready_;
    std::unordered_map<std::uint32_t, StreamWriteState, IdHash> states_;
    std::vector<ClosedStream> closed_;
    std::vector<std::uint32_t> writable_;
    std::vector<std::pair<std::uint32_t, bool>> unparked_;  // parked streams that ended
    bool windows_changed_ = false;  // a stream opened, or a stream's window moved
    std::int64_t connection_window_ = kDefaultPeerWindow;
    std::int64_t peer_initial_window_ = kDefaultPeerWindow;
    std::size_t peer_max_frame_size_ = kDefaultPeerMaxFrameSize;
    bool blocked_on_connection_ = false;
    std::uint64_t data_frames_written_ = 0;
};

}  // namespace velmor::h2
