#pragma once
// The hand-over of writer commands from a connection's stream tasks to its connection task.
//
// Stream tasks never touch the writer: they queue batches of commands here and the
// connection task drains them once per loop pass. Three bounds keep memory in check
// whatever the applications do:
//   - at most kIngressPermits commands are queued per connection; an enqueue that would
//     exceed it waits, first come first served;
//   - a stream whose response body queued in the writer reached kStreamSendBufferLimit waits
//     in its next enqueue until the peer has read enough (the connection marks it full);
//   - a stream the connection reset is refused: its queued batches are discarded and every
//     later enqueue fails, so nothing more is written for it.
// The connection task itself never waits here: drain, drop and close take the lock only.
//
// Thread-safe: stream tasks may run on any executor; waiters are woken by posting to their
// own executor through a Notifier.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "h2/writer_command.hpp"
#include "runtime/notifier.hpp"

namespace velmor::h2 {

// Not from an RFC: commands queued per connection before stream tasks must wait.
inline constexpr std::size_t kIngressPermits = 64;

using CommandBatch = std::vector<WriterCommand>;

// What one drain yields for a stream: its batches, oldest first, and whether its task has
// ended (its end notice comes after all its batches).
struct DrainedStream {
    std::uint32_t stream_id = 0;
    std::vector<CommandBatch> batches;
    bool task_ended = false;
};

class WriterIngress {
  public:
    WriterIngress() = default;
    WriterIngress(const WriterIngress&) = delete;
    WriterIngress& operator=(const WriterIngress&) = delete;

    // ---- stream tasks ----------------------------------------------------------------

    // Queues `batch` for stream `id` and wakes the connection. Waits while the stream is
    // marked full and for permits. Fails with "connection writer was closed" once the
    // connection ended, and with "stream channel was closed" when the stream was reset. An empty
    // batch succeeds at once. A batch larger than kIngressPermits ends the process (callers
    // build batches of a handful of commands).
    asio::awaitable<VoidResult> enqueue(std::uint32_t id, CommandBatch batch);

    // Queues `batch` for stream `id` without waiting, for a stream task that waits for room
    // on its own (watch_room): true when queued (the batch is moved out); false when the
    // stream is marked full, still has a batch the connection has not drained, or the
    // permits are short or promised to waiting enqueues (the batch is left untouched).
    // Fails as enqueue does.
    Result<bool> try_enqueue(std::uint32_t id, CommandBatch& batch);
    // Notifies `room` once a try_enqueue of `commands` commands for stream `id` may succeed:
    // at once when it may now, else when the stream is no longer full or permits came back
    // (or the stream was reset, or the connection ended: try_enqueue then fails). One
    // watcher per stream, notified once; it must be unwatched before `room` is destroyed.
    void watch_room(std::uint32_t id, std::size_t commands, runtime::Notifier& room);
    void unwatch_room(std::uint32_t id);

    // The stream's task ended: the connection learns it after the stream's last batch.
    void stream_ended(std::uint32_t id);

    // Completes once stream `id` was reset (drop_stream) or the connection ended: the
    // stream's task learns that its request is over even while it neither sends nor reads.
    // One waiter per stream at a time. Cancellable.
    asio::awaitable<void> wait_reset(std::uint32_t id);
    // The same as a callback: `reset` is notified once stream `id` was reset or the
    // connection ended (at once when either already happened). The caller keeps `reset`
    // alive until `unwatch_reset`. One watcher or waiter per stream at a time.
    void watch_reset(std::uint32_t id, runtime::Notifier& reset);
    void unwatch_reset(std::uint32_t id, runtime::Notifier& reset);

    // A body consumer of stream `id` took an item: wakes the connection when it left items
    // parked for that stream because the consumer's channel was full.
    void body_taken(std::uint32_t id);

    // ---- the connection task ---------------------------------------------------------

    // Every queued batch and end notice, streams in the order they became ready. The
    // permits stay taken until `release`.
    std::vector<DrainedStream> drain();
    // Returns the permits of `commands` drained commands.
    void release(std::size_t commands);
    // The stream was reset: its queued batches are discarded and later enqueues fail
    // until its task ends. Only for a stream whose task runs: the refusal is kept until
    // that task's end notice is drained, so a stream that never had a task would stay
    // recorded for the connection's life.
    void drop_stream(std::uint32_t id);
    // While set, the stream's next enqueue waits (its queued body reached the bound).
    void set_full(std::uint32_t id, bool full);
    // Items for the stream's consumer are parked: its next take wakes the connection.
    void mark_parked(std::uint32_t id);
    // The connection ended: queued batches are discarded, every waiter and later enqueue
    // fails.
    void close();
    // Batches or end notices are waiting.
    bool has_work();
    // How many per-stream entries the ingress holds (queued batches, refusals, full and
    // parked marks, waiters and watchers): bounded by the streams whose tasks run.
    std::size_t stream_entries();

    // Asks the connection for a graceful shutdown (any thread).
    void request_shutdown();
    bool shutdown_requested();

    // The connection loop waits on it; every hand-over notifies it.
    runtime::Notifier& wakeup() { return wakeup_; }
    // Notified by request_shutdown only: a write that waits for the socket waits on it too,
    // so that a shutdown bounds a write already blocked by a client that does not read.
    runtime::Notifier& shutdown_wakeup() { return shutdown_wakeup_; }

  private:
    struct PermitWait;
    struct StreamEntry {
        std::vector<CommandBatch> batches;
        bool task_ended = false;
    };
    StreamEntry& entry_locked(std::uint32_t id);
    void grant_locked();
    void return_permits_locked(std::size_t n);
    void wake_full_waiter_locked(std::uint32_t id);
    bool has_room_locked(std::uint32_t id, std::size_t commands) const;
    void wake_room_watchers_locked();

    std::mutex mutex_;
    std::size_t available_ = kIngressPermits;
    // Vectors rather than deques: a deque allocates on construction already, and an idle
    // connection would keep that for its whole life. Both stay short.
    std::vector<PermitWait*> permit_waiters_;  // first come, first served
    std::vector<std::uint32_t> ready_;
    std::unordered_map<std::uint32_t, StreamEntry> pending_;
    std::unordered_set<std::uint32_t> refused_;
    std::unordered_set<std::uint32_t> full_;
    std::unordered_map<std::uint32_t, runtime::Notifier*> full_waiters_;   // owned by the waiter
    std::unordered_map<std::uint32_t, runtime::Notifier*> reset_waiters_;  // owned by the waiter
    std::unordered_set<std::uint32_t> parked_;
    struct RoomWatch {
        std::size_t commands = 0;
        runtime::Notifier* room = nullptr;  // owned by the watching stream task
    };
    std::unordered_map<std::uint32_t, RoomWatch> room_watchers_;
    bool closed_ = false;
    bool shutdown_ = false;
    runtime::Notifier wakeup_;
    runtime::Notifier shutdown_wakeup_;
};

}  // namespace velmor::h2
