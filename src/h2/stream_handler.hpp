#pragma once
// The seam between an HTTP/2 connection and what runs its streams. The connection calls a
// StreamHandler, on its own thread, for every request stream it opens; the handler either
// refuses (the connection answers with the status itself, never through the ingress, so
// the connection task never waits for a permit a stream task holds) or spawns the
// stream's task with a StreamContext: the request, its body source and its writer.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/error.hpp"
#include "h2/connection_core.hpp"
#include "h2/writer_ingress.hpp"
#include "runtime/channel.hpp"
#include "runtime/notifier.hpp"

namespace velmor::h2 {

// A stream task's way to the connection writer. Dropping it tells the connection that the
// task ended (after the batches it handed over).
class WriterHandle {
  public:
    WriterHandle(std::shared_ptr<WriterIngress> ingress, std::uint32_t id)
        : ingress_(std::move(ingress)), id_(id) {}
    WriterHandle(WriterHandle&& other) noexcept
        : ingress_(std::move(other.ingress_)), id_(other.id_) {}
    WriterHandle& operator=(WriterHandle&&) = delete;
    WriterHandle(const WriterHandle&) = delete;
    WriterHandle& operator=(const WriterHandle&) = delete;
    ~WriterHandle() {
        if (ingress_) {
            ingress_->stream_ended(id_);
        }
    }

    std::uint32_t stream_id() const { return id_; }
    // See WriterIngress::try_enqueue, watch_room and unwatch_room: for a stream task that
    // waits for room on its own.
    Result<bool> try_send(CommandBatch& batch) { return ingress_->try_enqueue(id_, batch); }
    void watch_room(std::size_t commands, runtime::Notifier& room) {
        ingress_->watch_room(id_, commands, room);
    }
    void unwatch_room() { ingress_->unwatch_room(id_); }
    // See WriterIngress::enqueue: waits under back-pressure; fails once the stream was reset
    // or the connection ended.
    asio::awaitable<VoidResult> send(CommandBatch batch) {
        return ingress_->enqueue(id_, std::move(batch));
    }
    // Completes once the stream was reset or the connection ended.
    asio::awaitable<void> wait_reset() { return ingress_->wait_reset(id_); }
    // See WriterIngress::watch_reset.
    void watch_reset(runtime::Notifier& reset) { ingress_->watch_reset(id_, reset); }
    void unwatch_reset(runtime::Notifier& reset) { ingress_->unwatch_reset(id_, reset); }

  private:
    std::shared_ptr<WriterIngress> ingress_;
    std::uint32_t id_;
};

// The request body of a stream, as the connection hands it over: Data items, then End, or
// a Reset item when the stream was reset (by the peer, a timeout or the server). The
// channel ends without either when the connection ended.
class BodySource {
  public:
    // `demand`: the stream's held-input account, told when its application waits for body
    // bytes it has not been given (see StreamTable's starving streams).
    BodySource(runtime::Receiver<StreamInput> rx, std::shared_ptr<WriterIngress> ingress,
               std::uint32_t id, std::shared_ptr<HeldAccount> demand)
        : rx_(std::move(rx)), ingress_(std::move(ingress)), demand_(std::move(demand)), id_(id) {}
    // The body of a request whose HEADERS carried END_STREAM: no channel, just the End.
    static BodySource empty() { return BodySource(); }

    // The next item; nullopt once the channel ended. Taking an item wakes the connection
    // when it holds more items for this stream than the channel had room for, so an
    // upload larger than the channel never stalls.
    asio::awaitable<std::optional<StreamInput>> next();

    // The next item without waiting: Empty, or Closed once the channel ended.
    runtime::TryRecv<StreamInput> try_next();
    // Signature void(std::error_code, std::optional<StreamInput>): waits for the next item as
    // Receiver::async_receive does (a cancelled wait takes nothing). Call `taken` after it
    // delivered an item. Only when try_next found the channel empty.
    template <typename CompletionToken>
    auto async_receive(CompletionToken&& token) {
        return rx_->async_receive(std::forward<CompletionToken>(token));
    }
    void taken() { ingress_->body_taken(id_); }
    // The stream's account that the application's body channel reports its waits to.
    const std::shared_ptr<HeldAccount>& demand() const { return demand_; }

  private:
    BodySource() = default;

    std::optional<runtime::Receiver<StreamInput>> rx_;  // none for an empty body
    bool end_given_ = false;                            // the empty body's End was taken
    std::shared_ptr<WriterIngress> ingress_;
    std::shared_ptr<HeldAccount> demand_;
    std::uint32_t id_ = 0;
};

struct StreamContext {
    StreamStart start;
    WriterHandle writer;
    BodySource body;
};

class StreamHandler {
  public:
    virtual ~StreamHandler() = default;
    // Whether the stream may start: nullopt to start it, else the status the connection
    // answers with (503 when the server has no room; 501 for an extended CONNECT whose
    // protocol nobody serves).
    virtual std::optional<std::uint16_t> admit(const StreamStart& start) = 0;
    // Spawns the stream's task; it owns `context` from here on. Runs on the connection's
    // thread and must not wait.
    virtual void spawn(StreamContext context) = 0;
};

}  // namespace velmor::h2
