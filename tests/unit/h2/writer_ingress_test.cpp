#include "h2/writer_ingress.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "h2_test_util.hpp"
#include "runtime/io_thread.hpp"

namespace velmor::h2 {
namespace {

using runtime::test::IoThread;
using runtime::test::stays_pending;
using Lines = std::vector<std::string>;

CommandBatch batch(std::uint32_t id, std::size_t commands) {
    CommandBatch b;
    for (std::size_t i = 0; i < commands; ++i) {
        b.push_back(cmd::SendData{false, id, PayloadBytes::from_static("x")});
    }
    return b;
}

// Runs one enqueue on the io thread; the future gives "ok" or the error's text.
std::future<std::string> enqueue(IoThread& io, std::shared_ptr<WriterIngress> in, std::uint32_t id,
                                 CommandBatch b) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto f = done->get_future();
    asio::co_spawn(io.ctx, in->enqueue(id, std::move(b)),
                   [done](std::exception_ptr e, VoidResult r) {
                       done->set_value(e ? "exception" : r ? "ok" : r.error().to_string());
                   });
    return f;
}

Lines describe(const std::vector<DrainedStream>& drained) {
    Lines out;
    for (const DrainedStream& d : drained) {
        std::string s = std::to_string(d.stream_id) + ":";
        for (const CommandBatch& b : d.batches) {
            s += " " + std::to_string(b.size());
        }
        out.push_back(s + (d.task_ended ? " ended" : ""));
    }
    return out;
}

TEST(WriterIngressTest, DrainKeepsStreamOrderAndEndNoticesLast) {
    IoThread io;
    auto in = std::make_shared<WriterIngress>();
    EXPECT_EQ(enqueue(io, in, 5, batch(5, 1)).get(), "ok");
    EXPECT_EQ(enqueue(io, in, 5, batch(5, 2)).get(), "ok");
    EXPECT_EQ(enqueue(io, in, 3, batch(3, 3)).get(), "ok");
    EXPECT_EQ(enqueue(io, in, 7, {}).get(), "ok");  // an empty batch queues nothing
    in->stream_ended(5);
    EXPECT_TRUE(in->has_work());
    EXPECT_EQ(describe(in->drain()), (Lines{"5: 1 2 ended", "3: 3"}));
    EXPECT_FALSE(in->has_work());
    EXPECT_EQ(enqueue(io, in, 3, batch(3, 1)).get(), "ok");
    EXPECT_EQ(describe(in->drain()), (Lines{"3: 1"}));
    in->release(7);
}

// First come, first served: a waiting batch of 3 holds back a later batch of 1 even when one
// permit is free, and both go once permits return.
TEST(WriterIngressTest, PermitsAreServedInArrivalOrder) {
    IoThread io;
    auto in = std::make_shared<WriterIngress>();
    EXPECT_EQ(enqueue(io, in, 1, batch(1, kIngressPermits - 1)).get(), "ok");
    auto three = enqueue(io, in, 3, batch(3, 3));
    EXPECT_TRUE(stays_pending(three));
    auto one = enqueue(io, in, 5, batch(5, 1));
    EXPECT_TRUE(stays_pending(one));
    (void)in->drain();
    in->release(kIngressPermits - 1);
    EXPECT_EQ(three.get(), "ok");
    EXPECT_EQ(one.get(), "ok");
    EXPECT_EQ(describe(in->drain()), (Lines{"3: 3", "5: 1"}));
    in->release(4);
}

// A stream marked full waits in its next enqueue without holding up other streams.
TEST(WriterIngressTest, FullStreamWaitsUntilWritable) {
    IoThread io;
    auto in = std::make_shared<WriterIngress>();
    in->set_full(1, true);
    auto held = enqueue(io, in, 1, batch(1, 1));
    EXPECT_TRUE(stays_pending(held));
    EXPECT_EQ(enqueue(io, in, 3, batch(3, 1)).get(), "ok");
    in->set_full(1, false);
    EXPECT_EQ(held.get(), "ok");
    EXPECT_EQ(describe(in->drain()), (Lines{"3: 1", "1: 1"}));
    in->release(2);
}

// A reset stream: its queued batches are discarded (their permits return) and every later
// hand-over fails, also one that was waiting; its end notice still arrives.
TEST(WriterIngressTest, DroppedStreamIsRefused) {
    IoThread io;
    auto in = std::make_shared<WriterIngress>();
    EXPECT_EQ(enqueue(io, in, 1, batch(1, kIngressPermits)).get(), "ok");
    auto waiting_other = enqueue(io, in, 3, batch(3, 2));
    EXPECT_TRUE(stays_pending(waiting_other));
    in->set_full(1, true);
    auto waiting_full = enqueue(io, in, 1, batch(1, 1));
    EXPECT_TRUE(stays_pending(waiting_full));
    in->drop_stream(1);
    EXPECT_EQ(waiting_other.get(), "ok");
    EXPECT_EQ(waiting_full.get(), "stream channel was closed");
    EXPECT_EQ(enqueue(io, in, 1, batch(1, 1)).get(), "stream channel was closed");
    in->stream_ended(1);
    EXPECT_EQ(describe(in->drain()), (Lines{"3: 2", "1: ended"}));
    in->release(2);
}

TEST(WriterIngressTest, CloseFailsWaitingAndLaterHandOvers) {
    IoThread io;
    auto in = std::make_shared<WriterIngress>();
    EXPECT_EQ(enqueue(io, in, 1, batch(1, kIngressPermits)).get(), "ok");
    auto for_permits = enqueue(io, in, 3, batch(3, 1));
    in->set_full(5, true);
    auto for_room = enqueue(io, in, 5, batch(5, 1));
    EXPECT_TRUE(stays_pending(for_permits));
    EXPECT_TRUE(stays_pending(for_room));
    in->close();
    EXPECT_EQ(for_permits.get(), "connection writer was closed");
    EXPECT_EQ(for_room.get(), "connection writer was closed");
    EXPECT_EQ(enqueue(io, in, 7, batch(7, 1)).get(), "connection writer was closed");
    EXPECT_TRUE(in->drain().empty());
}

// Runs one wait_reset on the io thread; the future is ready once it completed.
std::future<void> wait_reset(IoThread& io, std::shared_ptr<WriterIngress> in, std::uint32_t id) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    asio::co_spawn(io.ctx, in->wait_reset(id), [done](std::exception_ptr) { done->set_value(); });
    return f;
}

// A stream task learns of its stream's reset, and of the connection's end, while it waits
// for nothing else; another stream's reset does not wake it.
TEST(WriterIngressTest, WaitResetEndsOnTheStreamsResetOrTheClose) {
    IoThread io;
    auto in = std::make_shared<WriterIngress>();
    auto one = wait_reset(io, in, 1);
    auto three = wait_reset(io, in, 3);
    EXPECT_TRUE(stays_pending(one));
    in->drop_stream(5);
    EXPECT_TRUE(stays_pending(one));
    in->drop_stream(1);
    VELMOR_AWAIT_READY(one);
    EXPECT_TRUE(stays_pending(three));
    auto again = wait_reset(io, in, 1);  // already reset: at once
    VELMOR_AWAIT_READY(again);
    in->close();
    VELMOR_AWAIT_READY(three);
    auto after_close = wait_reset(io, in, 7);  // the connection is gone: at once
    VELMOR_AWAIT_READY(after_close);
}

// A body consumer's take wakes the connection only when items wait parked for it.
TEST(WriterIngressTest, BodyTakeWakesOnlyForParkedItems) {
    WriterIngress in;
    in.body_taken(1);
    EXPECT_FALSE(in.wakeup().try_take());
    in.mark_parked(1);
    in.body_taken(3);
    EXPECT_FALSE(in.wakeup().try_take());
    in.body_taken(1);
    EXPECT_TRUE(in.wakeup().try_take());
    in.body_taken(1);
    EXPECT_FALSE(in.wakeup().try_take());
}

// A hand-over without waiting, and the wake-up that says when to try again: each row sets
// the ingress up, then stream 1 tries one command and watches for room.
TEST(WriterIngressTest, TryEnqueueAndRoomWatch) {
    struct Row {
        const char* name;
        std::function<void(WriterIngress&)> setup;
        std::string tried;                           // "queued", "no room" or the error's text
        bool room_at_once;                           // the watch fires at once
        std::function<void(WriterIngress&)> change;  // makes room (or ends the stream)
    };
    auto fill_permits = [](WriterIngress& in) {
        CommandBatch others = batch(3, kIngressPermits);
        Result<bool> queued = in.try_enqueue(3, others);
        ASSERT_TRUE(queued && *queued);
    };
    const std::vector<Row> rows = {
        // One undrained batch per stream: room again once the connection took it.
        {"room", [](WriterIngress&) {}, "queued", false,
         [](WriterIngress& in) {
             (void)in.drain();
             in.release(1);
         }},
        {"stream marked full", [](WriterIngress& in) { in.set_full(1, true); }, "no room", false,
         [](WriterIngress& in) { in.set_full(1, false); }},
        {"permits taken", fill_permits, "no room", false,
         [](WriterIngress& in) {
             (void)in.drain();
             in.release(kIngressPermits);
         }},
        {"stream reset", [](WriterIngress& in) { in.drop_stream(1); }, "stream channel was closed",
         true, nullptr},
        {"connection ended", [](WriterIngress& in) { in.close(); }, "connection writer was closed",
         true, nullptr},
        {"full, then reset", [](WriterIngress& in) { in.set_full(1, true); }, "no room", false,
         [](WriterIngress& in) { in.drop_stream(1); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        WriterIngress in;
        r.setup(in);
        CommandBatch b = batch(1, 1);
        Result<bool> tried = in.try_enqueue(1, b);
        EXPECT_EQ(!tried ? tried.error().to_string() : *tried ? "queued" : "no room", r.tried);
        EXPECT_EQ(b.empty(), tried && *tried) << "a batch not taken stays with the caller";
        runtime::Notifier room;
        in.watch_room(1, 1, room);
        EXPECT_EQ(room.try_take(), r.room_at_once);
        if (r.change) {
            r.change(in);
            EXPECT_TRUE(room.try_take()) << "the change wakes the watcher";
        }
        in.unwatch_room(1);
    }
}

}  // namespace
}  // namespace velmor::h2
