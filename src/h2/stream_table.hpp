#pragma once
// The receive side of one HTTP/2 connection's client streams: the table of streams that
// run application code, the stream-id rules (RFC 9113 §5.1.1), what state a frame for an id
// must assume (§5.1), and how many streams occupy the connection's concurrency limit.
//
// Pure bookkeeping driven by the connection task: nothing here waits, does I/O or touches
// a channel. Items for a stream's body consumer are parked in the record (`pending`); the
// connection moves them into the consumer's channel as it has room.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/held_input.hpp"
#include "frame/frame.hpp"

namespace velmor::h2 {

using Instant = std::chrono::steady_clock::time_point;

// The connection window after the WINDOW_UPDATE the server sends at start (RFC 9113
// §6.9.2), as far as the process's bound allows.
inline constexpr std::int64_t kReceiveWindow = 16'777'216;
// Not from an RFC: the receive window the server announces for every stream
// (SETTINGS_INITIAL_WINDOW_SIZE). A stream's credit comes back only once what it was sent
// has reached its application (receive_flow.hpp), so this is what a stream whose
// application does not read can make the server hold, beyond the read-ahead handed to
// that application: the credit one stream earns, as one whose application waits, can be
// spent on its neighbours only up to their own windows. Chosen by measurement: uploads to
// applications that read keep their throughput on loopback with it, and a connection's
// window still takes sixteen such streams at once.
inline constexpr std::int64_t kStreamReceiveWindow = 1'048'576;
// Not from an RFC: how many of the streams the server reset most recently it remembers, so
// that the frames the client sent before it saw the reset are ignored (RFC 9113 §5.1).
// Frames in flight cover a round trip; older ones get the answers of a closed stream.
inline constexpr std::size_t kRememberedResets = 128;

enum class ReceiveState : std::uint8_t {
    Idle,              // never stored: an odd id above the highest client stream id
    Open,              // the request body may still arrive, the response is not finished
    HalfClosedRemote,  // the client ended its side; the response is not finished
    HalfClosedLocal,   // the response is finished or reset; the body may still arrive
    Closed,            // never stored: a record is removed when it gets here
};

// Where the wake-ups of the connection's held-input accounts go (see WakingAccount): set
// by the connection task; none for a core driven without one.
struct HeldWake {
    HeldAccount::Wake wake = nullptr;
    void* target = nullptr;
};

// One of the connection's held-input accounts, whose wake-up is set the first time it is
// armed (most accounts never are: an application that keeps up takes what it is handed)
// and cleared when this goes, so that a wake-up never reaches a connection that has
// ended, even while the account lives on in items an application still holds.
class WakingAccount {
  public:
    WakingAccount() = default;
    explicit WakingAccount(std::shared_ptr<HeldAccount> account) : account_(std::move(account)) {}
    WakingAccount(WakingAccount&& other) noexcept
        : account_(std::move(other.account_)), wake_set_(std::exchange(other.wake_set_, false)) {}
    WakingAccount& operator=(WakingAccount&& other) noexcept {
        if (this != &other) {
            clear();
            account_ = std::move(other.account_);
            wake_set_ = std::exchange(other.wake_set_, false);
        }
        return *this;
    }
    WakingAccount(const WakingAccount&) = delete;
    WakingAccount& operator=(const WakingAccount&) = delete;
    ~WakingAccount() { clear(); }

    explicit operator bool() const { return account_ != nullptr; }
    const std::shared_ptr<HeldAccount>& shared() const { return account_; }
    std::size_t held() const { return account_ ? account_->held() : 0; }
    bool may_take_more() const { return !account_ || account_->may_take_more(); }

    // HeldAccount::arm_below and arm_room, delivering to `wake`. False, arming nothing,
    // when the condition holds already, or when there is no account or no wake to deliver
    // to (the caller must then not wait for one).
    bool arm_below(std::size_t level, const HeldWake& wake) {
        return ready_to_arm(wake) && account_->arm_below(level);
    }
    bool arm_room(const HeldWake& wake, std::size_t floor = kHeldInputFloor,
                  std::size_t level = kHeldInputBound) {
        return ready_to_arm(wake) && account_->arm_room(floor, level);
    }
    // HeldAccount::arm_demand, delivering to `wake`; false as above.
    bool arm_demand(const HeldWake& wake) { return ready_to_arm(wake) && account_->arm_demand(); }
    bool demanded() const { return account_ && account_->demanded(); }

  private:
    bool ready_to_arm(const HeldWake& wake) {
        if (!account_ || wake.wake == nullptr) {
            return false;
        }
        if (!wake_set_) {
            account_->set_wake(wake.wake, wake.target);
            wake_set_ = true;
        }
        return true;
    }
    void clear() {
        if (wake_set_) {
            account_->clear_wake();
            wake_set_ = false;
        }
    }

    std::shared_ptr<HeldAccount> account_;
    bool wake_set_ = false;
};

// One item for a stream's body consumer.
struct StreamInput {
    enum class Kind : std::uint8_t { Data, End, Reset };
    Kind kind = Kind::Data;
    Bytes data;                                          // Data
    frame::ErrorCode code = frame::ErrorCode::NO_ERROR;  // Reset
    // Data: the bytes charged to the stream's account until its application takes them.
    // Empty while the item is parked (the record's `parked_held` carries the charge) unless
    // the item was handed over once and put back.
    HeldBytes held;

    static StreamInput of_data(Bytes bytes, HeldBytes held = {}) {
        return {Kind::Data, std::move(bytes), frame::ErrorCode::NO_ERROR, std::move(held)};
    }
    static StreamInput end() { return {Kind::End, {}}; }
    static StreamInput reset(frame::ErrorCode code) { return {Kind::Reset, {}, code}; }
};

// Not from an RFC: the most body bytes handed to a consumer as one item when parked Data
// items are joined.
inline constexpr std::size_t kMergedBodyItem = 256 * 1024;

// The record of a client stream that runs (or ran) a task.
struct InboundStream {
    ReceiveState receive_state = ReceiveState::Open;
    bool is_websocket = false;
    // Body items are handed to the consumer while set; cleared for good once the consumer
    // is gone. DATA is still charged and credited afterwards.
    bool forward = true;
    // The stream's task has not reported its end yet.
    bool task_live = true;
    // True while the consumer takes items: set by the connection when the stream has a
    // body channel, cleared when it was released.
    bool has_consumer = false;
    std::optional<std::uint64_t> content_length;  // declared by the request head
    std::optional<std::uint64_t> body_limit;      // max_request_body_size, when not 0
    std::uint64_t received = 0;                   // DATA bytes (without padding), saturating
    Instant opened_at{};
    Instant last_activity{};
    std::int64_t recv_window = kStreamReceiveWindow;
    std::uint32_t recv_unacked = 0;
    // Items waiting for room in the consumer's channel, oldest first; nothing overtakes
    // them. Bounded by the stream's receive window: credit is held back while any wait.
    std::deque<StreamInput> pending;
    std::uint64_t pending_bytes = 0;
    // The body bytes held for the consumer, parked here or handed over and not yet taken
    // by the application: a child of the connection's account (none without a consumer).
    WakingAccount account;
    // The charge of the parked Data items, split off onto each item as it is handed over.
    HeldBytes parked_held;

    // The last parked item is a Data item gathered from small payloads (push_parked).
    bool parked_back_gathered = false;

    // Charges what is parked from now on, and what is handed over until the application
    // takes it, to `held` (the stream's account).
    void hold_for_consumer(std::shared_ptr<HeldAccount> held) {
        parked_held = HeldBytes(held, 0);
        account = WakingAccount(std::move(held));
    }
    void park(StreamInput item) {
        pending_bytes += item.data.size();
        if (item.held.size() == 0) {
            parked_held.grow(item.data.size());
        }
        push_parked(std::move(item));
    }
    // Parks a Data item whose bytes were charged to `from` (the connection's window): the
    // charge moves over (HeldBytes::move_to), so the connection's account and the process's
    // total stay as they were.
    void park_charged_to(StreamInput item, HeldBytes& from) {
        const std::size_t n = item.data.size();
        pending_bytes += n;
        const std::size_t before = from.size();
        from.move_to(parked_held, n);
        parked_held.grow(n - (before - from.size()));
        push_parked(std::move(item));
    }
    // Puts an item behind the parked ones. A Data payload that is small, or a slice that
    // would keep a larger read buffer alive, is copied into the Data item gathered last
    // (common/kept_piece.hpp): a client's one-byte DATA frames cost what they carry, not a
    // queue entry and a read buffer each.
    void push_parked(StreamInput item);
    // Drops what is parked, and its charge.
    void drop_parked() {
        pending.clear();
        pending_bytes = 0;
        parked_held.release();
    }
    // The body bytes handed over that the application has not taken yet.
    std::size_t handed() const {
        const std::size_t held = account.held();
        return held > pending_bytes ? held - pending_bytes : 0;
    }
    // Whether the oldest parked item may be handed over without more than `read_ahead`
    // body bytes handed ahead of the application: always when it is not Data or nothing is
    // handed (an item larger than `read_ahead` goes alone). The queue must not be empty.
    bool may_hand_over(std::size_t read_ahead) const {
        const StreamInput& front = pending.front();
        if (front.kind != StreamInput::Kind::Data) {
            return true;
        }
        const std::size_t h = handed();
        return h == 0 || h + front.data.size() <= read_ahead;
    }
    // What the account must hold less than for may_hand_over(read_ahead) to hold.
    std::size_t hand_over_level(std::size_t read_ahead) const {
        const std::size_t front = pending.front().data.size();
        return pending_bytes + (read_ahead > front ? read_ahead - front : 0) + 1;
    }
    // The oldest parked item, taken off (the queue must not be empty), carrying its charge.
    // Data items parked one after another (a body that arrived in several frames at once)
    // come as one, up to `merge_limit` bytes (the first item whole in any case): each
    // hand-over costs the consumer a wake-up.
    StreamInput take_parked(std::size_t merge_limit = kMergedBodyItem);
    // Puts an item the channel had no room for back at the front, with its charge.
    void unpark_failed(StreamInput item) {
        pending_bytes += item.data.size();
        pending.push_front(std::move(item));
    }
    // The consumer has a body still to receive, holds nothing its application has not
    // taken, and its application waits in receive(): it waits for the client. (An
    // application that never asks for its body never starves, however little it holds.)
    bool starving() const { return awaits_body() && account.held() == 0 && account.demanded(); }
    // The consumer has a body still to receive and nothing parked for it.
    bool awaits_body() const { return has_consumer && forward && pending.empty() && receiving(); }
    // The client may still send DATA on the stream: its side is open.
    bool receiving() const {
        return receive_state == ReceiveState::Open ||
               receive_state == ReceiveState::HalfClosedLocal;
    }
};

// What `StreamTable::finish_request_input` found.
struct FinishInput {
    enum class Kind : std::uint8_t {
        ContentLengthMismatch,  // declared length differs from the bytes received; no change
        Finished,               // the body ended; the record may be gone (`removed`)
        UnknownStream,          // no record
    };
    Kind kind = Kind::UnknownStream;
    // The record when the end of the body closed the stream; its parked items and the End
    // item still go to its consumer.
    std::optional<InboundStream> removed;
};

class StreamTable {
  public:
    // `max_concurrent_streams` is what the server announces (SETTINGS_MAX_CONCURRENT_STREAMS).
    explicit StreamTable(std::uint32_t max_concurrent_streams);

    // The state a frame for `id` must assume: the record's own, else Closed for an even id
    // (0 included) or one not above the highest client stream id, else Idle.
    ReceiveState receive_state(std::uint32_t id) const;

    InboundStream* find(std::uint32_t id);
    const InboundStream* find(std::uint32_t id) const;

    std::uint32_t highest_client_stream_id() const { return highest_; }
    // Raises the highest client stream id (the last-stream-id of every GOAWAY); never lowers.
    void note_client_stream(std::uint32_t id);

    // How many streams hold a concurrency slot: every record, plus every task whose record
    // the server removed before both sides ended it, until the task's end notice (the
    // peer learns of the server's reset only when it arrives; the task, told at once,
    // ends, leaving an application that runs on to the loop's bound on abandoned runs).
    // A stream the peer reset itself is closed for the peer at once (RFC 9113 §5.1.2) and
    // takes no slot: see cancelled_tasks().
    std::size_t occupancy() const { return streams_.size() + orphan_tasks_.size(); }
    // Tasks of streams the peer reset whose end notice has not arrived yet. Each task ends
    // as soon as it learns of the reset and the loop has taken its application's start,
    // leaving the application, when it still runs, to the loop's bound on abandoned runs;
    // so these are the notices in flight, and the starts still in the loop's queue.
    std::size_t cancelled_tasks() const { return cancelled_tasks_.size(); }
    // Tasks of streams that ended cleanly on both sides whose end notice has not arrived
    // yet. The peer saw those streams close and rightly opens new ones; they take no slot.
    std::size_t finishing_tasks() const { return finishing_tasks_.size(); }
    // A new stream fits under the announced limit (`block_open`: a header block being
    // received counts as one more). Finishing and cancelled tasks take no slot but are
    // bounded together by a second limit's worth (not from an RFC: enough for the notices
    // in flight, still bounded when applications keep running after their response, or
    // when a client resets its streams faster than the loop takes their starts).
    bool admits_new_stream(bool block_open) const {
        const std::size_t held = occupancy() + (block_open ? 1 : 0);
        const std::size_t ending = finishing_tasks_.size() + cancelled_tasks_.size();
        return held < max_concurrent_ &&
               held + ending < 2 * static_cast<std::size_t>(max_concurrent_);
    }
    std::size_t size() const { return streams_.size(); }
    bool empty() const { return streams_.empty(); }
    std::uint32_t max_concurrent_streams() const { return max_concurrent_; }

    // Inserts the record of a stream whose task has just been spawned.
    InboundStream& open(std::uint32_t id, InboundStream record);

    // Removes the record (body failure, timeout, a reset of the server's) and returns it.
    // Its consumer is released unless the record is handed to `depart`. A task still
    // running keeps the stream's slot.
    std::optional<InboundStream> remove_stream(std::uint32_t id);
    // The same for the peer's RST_STREAM, and for a stream the process sheds: a task still
    // running keeps no slot.
    std::optional<InboundStream> cancel_stream(std::uint32_t id);

    // The end of the request body (END_STREAM on DATA or trailers): see FinishInput.
    FinishInput finish_request_input(std::uint32_t id);

    // Hands the End item of a finished body (`finish_request_input` gave Finished) to the
    // consumer: behind the items parked in the record, or in the departures when the end
    // closed the stream. The connection calls `consumer_gone` once End or a Reset item has
    // been delivered from a record, which releases the consumer.
    void deliver_end(std::uint32_t id, FinishInput finished);

    // The writer finished or reset the stream's response: Open becomes HalfClosedLocal,
    // HalfClosedRemote closes and removes the record (returned, for its parked items).
    std::optional<InboundStream> response_closed(std::uint32_t id);

    // The stream's task ended. Frees its concurrency slot when its record is already gone.
    void task_ended(std::uint32_t id);
    // The stream has a task that has not reported its end: its record says so, or the
    // record is gone while the task runs on. A stream refused or answered without a task
    // never has one.
    bool has_task(std::uint32_t id) const;

    // A removed record whose consumer still has items to get: its parked items (or none,
    // with `keep_parked` false) and then `last` wait in the departures until the connection
    // has moved them into the consumer's channel (`departed`). A record without a consumer
    // is dropped here. The connection never waits for an application to make room.
    void depart(std::uint32_t id, InboundStream record, std::optional<StreamInput> last,
                bool keep_parked);
    // The departing record's items are all delivered.
    void departed(std::uint32_t id);
    std::size_t departures() const { return departures_.size(); }

    // The consumer's end of the channel is closed: nothing more is forwarded to it.
    void consumer_gone(std::uint32_t id);

    // The server sent RST_STREAM on `id` (or ended a stream it refused before its request
    // was complete): frames that follow on it are ignored. Only the most recent
    // kRememberedResets ids are kept.
    void note_reset_by_us(std::uint32_t id);
    bool reset_by_us(std::uint32_t id) const;

    // Ids whose consumer channel the connection must now release (closing the channel),
    // in order: a record with a consumer was removed and nothing is left for it, its
    // departure completed, or its consumer went away. Emptied by the call.
    std::vector<std::uint32_t> take_released_consumers() { return std::exchange(released_, {}); }

    // Whether a stream's consumer starves (InboundStream::starving).
    bool has_starving_stream() const;
    // Moves the input clocks of the streams (their last DATA) `d` later: the time the
    // connection took no input does not count against its clients.
    void shift_input_clocks(std::chrono::steady_clock::duration d);

    // Every record, then every departing record, that has a consumer and parked items.
    template <class F>
    void for_each_delivery(F&& f) {
        for (auto& [id, stream] : streams_) {
            if (stream.has_consumer && !stream.pending.empty()) {
                f(id, stream, false);
            }
        }
        for (auto& [id, stream] : departures_) {
            f(id, stream, true);
        }
    }

    template <class F>
    void for_each(F&& f) {
        for (auto& [id, stream] : streams_) {
            f(id, stream);
        }
    }
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [id, stream] : streams_) {
            f(id, stream);
        }
    }

  private:
    struct IdHash {
        std::size_t operator()(std::uint32_t id) const { return id; }
    };
    // How a stream whose task still runs ended.
    enum class Ending : std::uint8_t {
        Reset,      // by the server, or failed: the task keeps the slot (an orphan)
        Clean,      // on both sides: the task is finishing
        Cancelled,  // by the peer's RST_STREAM
    };
    // Removes the record; a task still running is kept as `ending` says.
    std::optional<InboundStream> take(std::uint32_t id, Ending ending = Ending::Reset);

    std::unordered_map<std::uint32_t, InboundStream, IdHash> streams_;
    std::unordered_map<std::uint32_t, InboundStream, IdHash> departures_;
    std::vector<std::uint32_t> released_;
    std::uint32_t max_concurrent_;
    std::uint32_t highest_ = 0;
    // Ids whose record is gone while their task still runs.
    std::unordered_set<std::uint32_t, IdHash> orphan_tasks_;
    // Ids whose stream ended cleanly while their task still runs.
    std::unordered_set<std::uint32_t, IdHash> finishing_tasks_;
    // Ids whose stream the peer reset while their task still runs.
    std::unordered_set<std::uint32_t, IdHash> cancelled_tasks_;
    // The ids the server reset, a ring filled on demand (a connection that resets nothing
    // holds no memory for it); `next_reset_` is the slot the next id overwrites once full.
    std::vector<std::uint32_t> reset_by_us_;
    std::size_t next_reset_ = 0;
};

}  // namespace velmor::h2
