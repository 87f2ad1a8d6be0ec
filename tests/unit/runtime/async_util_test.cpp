/*
 * Checks two coroutines that send into a bounded channel, in the cases where the channel has room,
 * is full, or has lost its receiver. Each test runs the send on an IoThread and drives the
 * receiving end from the test thread. A send that should wait is first seen pending; then a slot
 * is freed or the receiver is dropped, and the future must become ready.
 */
#include "runtime/async_util.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <memory>
#include <optional>

#include "io_thread.hpp"

namespace velmor::runtime {
namespace {

using test::IoThread;
using test::stays_pending;

// The request body channel's capacity.
constexpr std::size_t kBodyChannelCapacity = 32;

TEST(AsyncUtil, SendBestEffortDropsTheItemAtOnceWhenTheReceiverIsGone) {
    IoThread io;
    auto [tx, rx] = make_channel<std::shared_ptr<int>>(kBodyChannelCapacity);
    {
        // Moved into a local so that the receiver is destroyed at the closing brace while the
        // sender lives on.
        auto gone = std::move(rx);
    }
    auto item = std::make_shared<int>(1);
    // The only strong reference moves into the send, so the weak pointer expires only if the item
    // was really destroyed and not left in the channel.
    std::weak_ptr<int> ref = item;
    auto done = asio::co_spawn(io.ctx, send_best_effort(tx, std::move(item)), asio::use_future);
    VELMOR_AWAIT_READY(done);
    done.get();
    EXPECT_TRUE(ref.expired());
}

TEST(AsyncUtil, SendBestEffortWaitsWhileTheChannelIsFull) {
    IoThread io;
    auto [tx, rx] = make_channel<int>(kBodyChannelCapacity);
    for (int i = 0; i < static_cast<int>(kBodyChannelCapacity); ++i) {
        int item = i;
        ASSERT_EQ(tx.try_send(item), TrySendResult::Sent);
    }
    // The channel holds 0 to 31; this waiting item is 32.
    auto done = asio::co_spawn(io.ctx, send_best_effort(tx, static_cast<int>(kBodyChannelCapacity)),
                               asio::use_future);
    EXPECT_TRUE(stays_pending(done));
    EXPECT_EQ(rx.try_receive().value(), 0);
    VELMOR_AWAIT_READY(done);
    // Taking 0 freed one slot for the waiting item. It must come out last, after 1 to 31, and
    // exactly once, so the channel is empty afterwards.
    for (int i = 1; i <= static_cast<int>(kBodyChannelCapacity); ++i) {
        EXPECT_EQ(rx.try_receive().value(), i);
    }
    EXPECT_EQ(rx.try_receive().error(), TryRecvError::Empty);
}

TEST(AsyncUtil, SendIfOpenReportsWhetherTheItemWasDelivered) {
    enum class Side { Reading, GoneBefore, GoneWhileWaiting };
    struct Case {
        const char* name;
        Side receiver;
        bool full;
        bool delivered;
    };
    const Case cases[] = {
        {"room left", Side::Reading, false, true},
        {"full, then a slot frees", Side::Reading, true, true},
        {"receiver gone before", Side::GoneBefore, false, false},
        {"receiver gone while waiting", Side::GoneWhileWaiting, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IoThread io;
        auto [tx, receiver] = make_channel<int>(1);
        // An optional lets the test destroy the receiver at a chosen moment with reset().
        std::optional<Receiver<int>> rx(std::move(receiver));
        if (c.full) {
            int filler = 0;
            ASSERT_EQ(tx.try_send(filler), TrySendResult::Sent);
        }
        if (c.receiver == Side::GoneBefore) {
            rx.reset();
        }
        auto result = asio::co_spawn(io.ctx, send_if_open(tx, 1), asio::use_future);
        if (c.full) {
            // The send must be seen waiting before the receiver goes, or this row would test the
            // same thing as "receiver gone before".
            EXPECT_TRUE(stays_pending(result));
            if (c.receiver == Side::GoneWhileWaiting) {
                rx.reset();
            } else {
                EXPECT_EQ(rx->try_receive().value(), 0);
            }
        }
        VELMOR_AWAIT_READY(result);
        EXPECT_EQ(result.get(), c.delivered);
        // In the undelivered rows `rx` is empty by now and must not be dereferenced.
        if (c.delivered) {
            EXPECT_EQ(rx->try_receive().value(), 1);
        }
    }
}

}  // namespace
}  // namespace velmor::runtime
