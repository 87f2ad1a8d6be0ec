/*
 * Exercises a bounded channel from both ends, with awaiting operations run on an IoThread and the
 * other end driven mostly from the test thread. A test that needs a waiter first confirms with
 * stays_pending that the operation is parked, then acts, then collects the outcome through a
 * future with a timeout. Handlers and coroutines refer to the test's locals, so those have to
 * outlive the completion. Where an IoThread is used it is declared before the channel, so both
 * ends are destroyed first and the context can run dry when its destructor waits for it.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io_thread.hpp"
#include "runtime/on_executor.hpp"

namespace velmor::runtime {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using test::IoThread;
using test::stays_pending;

// An empty item means that the channel ended; the thread is the one on which the coroutine
// resumed.
struct Received {
    std::optional<int> item;
    std::thread::id thread;
};

// Takes a pointer, so the receiver must outlive the coroutine. The tuple form hands back the error
// code as a value instead of throwing. A closed channel is not an error here: the code stays clear
// and the item is empty.
asio::awaitable<Received> receive(Receiver<int>* rx) {
    auto [ec, item] = co_await rx->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    co_return Received{item, std::this_thread::get_id()};
}

// Races a receive with a 20 ms timer, keeping both results (a receive that completes while
// losing would otherwise lose its item). Returns the received item, if any.
asio::awaitable<std::optional<int>> receive_or_timeout(Receiver<int>* rx) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 20ms);
    // Deferred operations start when the group launches them. With wait_for_one the first
    // completion cancels the other operation, and the group still waits for both to finish, so the
    // receive's own error and item are available afterwards.
    auto [order, receive_ec, item, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            on_executor(executor, rx->async_receive(asio::experimental::deferred)),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The order array lists operations by completion: the receive is 0 and the timer is 1, so a
    // leading 1 means the timer fired first. This makes the helper fit only for a channel that
    // stays empty; a receive that wins fails the test.
    EXPECT_EQ(order[0], 1u);
    EXPECT_EQ(receive_ec, asio::error::operation_aborted);
    co_return item;
}

// A send that loses a race with a 20 ms timer.
asio::awaitable<bool> send_times_out(Sender<int>* tx, int item) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto result = co_await (tx->async_send(item, asio::use_awaitable) ||
                            timer.async_wait(asio::use_awaitable));
    // The variant's index names the winner: 0 for the send, 1 for the timer. True therefore means
    // that the send was still waiting when the timer fired and was cancelled.
    co_return result.index() == 1;
}

TEST(Channel, CapacityBoundsTrySendAndItemsComeOutInOrder) {
    auto [tx, rx] = make_channel<std::string>(2);
    std::string a = "a", b = "b", c = "c";
    // With capacity 2, a and b fill the channel and c is refused. Taking a frees one slot, c then
    // fits behind b, and the remaining order is b, c.
    EXPECT_EQ(tx.try_send(a), TrySendResult::Sent);
    EXPECT_EQ(tx.try_send(b), TrySendResult::Sent);
    EXPECT_EQ(tx.try_send(c), TrySendResult::Full);
    EXPECT_EQ(c, "c");  // a refused item stays with the caller
    EXPECT_EQ(rx.try_receive().value(), "a");
    EXPECT_EQ(tx.try_send(c), TrySendResult::Sent);
    EXPECT_EQ(rx.try_receive().value(), "b");
    EXPECT_EQ(rx.try_receive().value(), "c");
    EXPECT_EQ(rx.try_receive().error(), TryRecvError::Empty);
}

TEST(Channel, WaitingSendersAreServedInArrivalOrder) {
    // Declared before the thread that completes into them, so a failed assertion that leaves
    // early still lets the senders' completions run before these go.
    std::vector<bool> delivered(4, false);
    // Counts one completion for each of the three waiting sends, so the test does not read the
    // flags before the handlers have written them.
    std::latch all_delivered(3);
    IoThread io;
    auto [tx, rx] = make_channel<int>(1);
    int first = 0;
    ASSERT_EQ(tx.try_send(first), TrySendResult::Sent);
    // Since run_here returns after the lambda has finished, all three sends are queued in the
    // order 1, 2, 3 before the late item is tried. Item 0 already fills the single slot, so none
    // of them can complete at once.
    io.run_here([&] {
        for (int i = 1; i <= 3; ++i) {
            tx.async_send(i, asio::bind_executor(io.ctx, [&, i](std::error_code ec, bool ok) {
                              EXPECT_FALSE(ec);
                              // Elements of a vector<bool> share storage, so writes to different
                              // indices could race. Binding the handlers to the one io thread
                              // keeps these writes in sequence.
                              delivered[i] = ok;
                              all_delivered.count_down();
                          }));
        }
    });
    int late = 99;
    EXPECT_EQ(tx.try_send(late), TrySendResult::Full);  // no overtaking the waiting senders
    // Nothing here waits for the io thread, so each take must move the next waiting item into the
    // freed slot before it returns. Taking 0 admits 1, taking 1 admits 2, and so on until the
    // channel is empty.
    for (int expected = 0; expected <= 3; ++expected) {
        auto item = rx.try_receive();
        ASSERT_TRUE(item.has_value()) << expected;
        EXPECT_EQ(*item, expected);
    }
    EXPECT_EQ(rx.try_receive().error(), TryRecvError::Empty);
    all_delivered.wait();
    // Index 0 stays false because item 0 went in through try_send, which has no completion
    // handler.
    io.run_here([&] { EXPECT_EQ(delivered, (std::vector<bool>{false, true, true, true})); });
}

TEST(Channel, WaitingReceiverIsWokenOnItsOwnThread) {
    IoThread io;
    auto [tx, rx] = make_channel<int>(4);
    auto got = asio::co_spawn(io.ctx, receive(&rx), asio::use_future);
    // The receive must be parked before the send; otherwise it could find a queued item and the
    // wake-up would not be tested.
    EXPECT_TRUE(stays_pending(got));
    int item = 5;
    // Sends from a third thread, so a completion run inline by the sender would show a thread id
    // other than the io thread's.
    std::thread([&] { EXPECT_EQ(tx.try_send(item), TrySendResult::Sent); }).join();
    VELMOR_AWAIT_READY(got);
    Received r = got.get();
    EXPECT_EQ(r.item, 5);
    EXPECT_EQ(r.thread, io.id());
    EXPECT_EQ(rx.try_receive().error(), TryRecvError::Empty);  // handed over, not also queued
}

// A producer that holds input back learns whether its consumer waits with nothing to take:
// while a receive waits on the empty channel, and not once it got an item or gave up.
TEST(Channel, ADemandAccountHearsWhetherTheReceiverWaitsOnAnEmptyChannel) {
    IoThread io;
    auto [tx, rx] = make_channel<int>(4);
    auto demand = std::make_shared<HeldAccount>();
    tx.report_demand_to(demand);
    EXPECT_FALSE(demand->demanded());
    auto got = asio::co_spawn(io.ctx, receive(&rx), asio::use_future);
    EXPECT_TRUE(stays_pending(got));
    EXPECT_TRUE(demand->demanded());
    int item = 7;
    EXPECT_EQ(tx.try_send(item), TrySendResult::Sent);
    VELMOR_AWAIT_READY(got);
    EXPECT_FALSE(demand->demanded());
    // A receive that finds an item never waits, and a wait that loses a race gives up.
    EXPECT_EQ(tx.try_send(item), TrySendResult::Sent);
    // The item is queued before the coroutine is spawned, so this receive has something to take on
    // its first look.
    EXPECT_EQ(asio::co_spawn(io.ctx, receive(&rx), asio::use_future).get().item, 7);
    EXPECT_FALSE(demand->demanded());
    EXPECT_EQ(asio::co_spawn(io.ctx, receive_or_timeout(&rx), asio::use_future).get(),
              std::nullopt);
    EXPECT_FALSE(demand->demanded());
    // Reported at once when the receiver already waits.
    auto second = asio::co_spawn(io.ctx, receive(&rx), asio::use_future);
    // Spawning merely schedules the coroutine. Without this pause the new account could be
    // registered before the wait exists, and the immediate report would go untested.
    EXPECT_TRUE(stays_pending(second));
    auto other = std::make_shared<HeldAccount>();
    tx.report_demand_to(other);
    EXPECT_TRUE(other->demanded());
    // Closing ends the demand before the call returns, as the next check does not wait, and it
    // completes the parked receive with no item and no error.
    rx.close();
    EXPECT_FALSE(other->demanded());
    VELMOR_AWAIT_READY(second);
}

// Runs the same expectations for an explicit close and for destruction of the receiver, since both
// must end the channel for its senders.
TEST(Channel, ReceiverClosingOrGoingAwayRefusesSendersAndDropsItems) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "receiver destroyed" : "receiver closed");
        IoThread io;
        auto [tx, receiver] = make_channel<std::shared_ptr<int>>(1);
        // The optional lets the receiver be destroyed in the middle of the test while the sender
        // lives on.
        std::optional<Receiver<std::shared_ptr<int>>> rx(std::move(receiver));
        auto queued = std::make_shared<int>(1);
        auto waiting = std::make_shared<int>(2);
        // Weak references observe the items without owning them. Both strong references move into
        // the channel, so expiry later proves that it released the queued item and the waiting
        // one.
        std::weak_ptr<int> queued_ref = queued, waiting_ref = waiting;
        ASSERT_EQ(tx.try_send(queued), TrySendResult::Sent);
        std::promise<bool> send_result;
        // The queued item fills the single slot, so this send has to wait.
        tx.async_send(std::move(waiting),
                      asio::bind_executor(io.ctx, [&](std::error_code ec, bool delivered) {
                          EXPECT_FALSE(ec);
                          send_result.set_value(delivered);
                      }));
        auto sent = send_result.get_future();
        EXPECT_TRUE(stays_pending(sent));
        EXPECT_FALSE(tx.is_closed());

        if (destroy) {
            rx.reset();
        } else {
            rx->close();
        }
        VELMOR_AWAIT_READY(sent);
        // A send refused by closing reports false with a clear error code, unlike a cancelled
        // send, which reports operation_aborted.
        EXPECT_FALSE(sent.get());
        EXPECT_TRUE(queued_ref.expired());
        EXPECT_TRUE(waiting_ref.expired());
        EXPECT_TRUE(tx.is_closed());
        auto refused = std::make_shared<int>(3);
        EXPECT_EQ(tx.try_send(refused), TrySendResult::Closed);
        EXPECT_NE(refused, nullptr);
        if (rx) {
            EXPECT_EQ(rx->try_receive().error(), TryRecvError::Closed);
        }
    }
}

TEST(Channel, LastSenderGoingAwayEndsTheReceiverAfterTheQueuedItems) {
    IoThread io;
    auto [tx, rx] = make_channel<int>(4);
    std::optional<Sender<int>> copy(tx);
    int item = 7;
    ASSERT_EQ(tx.try_send(item), TrySendResult::Sent);
    {
        // Moves the original sender into a scope that ends at once. The moved-from object no
        // longer counts as a sender, which leaves the copy as the sole one.
        auto gone = std::move(tx);
    }
    EXPECT_EQ(rx.try_receive().value(), 7);
    EXPECT_EQ(rx.try_receive().error(), TryRecvError::Empty);  // the copy is still there

    auto end = asio::co_spawn(io.ctx, receive(&rx), asio::use_future);
    EXPECT_TRUE(stays_pending(end));
    // Dropping the last sender must wake a receive that is already parked, not just affect later
    // ones.
    copy.reset();
    VELMOR_AWAIT_READY(end);
    EXPECT_EQ(end.get().item, std::nullopt);
    EXPECT_EQ(rx.try_receive().error(), TryRecvError::Closed);
}

TEST(Channel, CancelledReceiveTakesNothingAndCancelledSendDeliversNothing) {
    IoThread io;
    auto [tx, rx] = make_channel<int>(1);
    for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial,
                      asio::cancellation_type::total}) {
        SCOPED_TRACE(static_cast<int>(type));
        asio::cancellation_signal signal;
        std::promise<std::pair<std::error_code, std::optional<int>>> receive_result;
        // The wait is started and the signal emitted on the same io thread, because a cancellation
        // slot is not synchronised between threads.
        io.run_here([&] {
            rx.async_receive(asio::bind_cancellation_slot(
                signal.slot(),
                asio::bind_executor(io.ctx, [&](std::error_code ec, std::optional<int> item) {
                    receive_result.set_value({ec, item});
                })));
        });
        io.run_here([&] { signal.emit(type); });
        auto received = receive_result.get_future();
        VELMOR_AWAIT_READY(received);
        auto [receive_ec, nothing] = received.get();
        EXPECT_EQ(receive_ec, asio::error::operation_aborted);
        EXPECT_EQ(nothing, std::nullopt);

        int queued = 1;
        ASSERT_EQ(tx.try_send(queued), TrySendResult::Sent);  // queued, not given to the dead wait
        std::promise<std::pair<std::error_code, bool>> send_result;
        io.run_here([&] {
            // Item 1 occupies the single slot, so 2 has to wait and can be cancelled. The same
            // signal serves again because the receive that used its slot has completed.
            tx.async_send(2, asio::bind_cancellation_slot(
                                 signal.slot(), asio::bind_executor(io.ctx, [&](std::error_code ec,
                                                                                bool delivered) {
                                     send_result.set_value({ec, delivered});
                                 })));
        });
        io.run_here([&] { signal.emit(type); });
        auto sent = send_result.get_future();
        VELMOR_AWAIT_READY(sent);
        auto [send_ec, delivered] = sent.get();
        EXPECT_EQ(send_ec, asio::error::operation_aborted);
        EXPECT_FALSE(delivered);
        // Taking 1 frees a slot, which would admit 2 if the cancelled send were still queued. It
        // also leaves the channel empty for the next cancellation type.
        EXPECT_EQ(rx.try_receive().value(), 1);
        EXPECT_EQ(rx.try_receive().error(), TryRecvError::Empty);  // 2 never arrived
    }

    // The same through races with a timer.
    auto lost_receive = asio::co_spawn(io.ctx, receive_or_timeout(&rx), asio::use_future);
    VELMOR_AWAIT_READY(lost_receive);
    EXPECT_EQ(lost_receive.get(), std::nullopt);
    int queued = 3;
    ASSERT_EQ(tx.try_send(queued), TrySendResult::Sent);
    // Item 3 fills the channel, so the send of 4 cannot finish before the timer.
    auto lost_send = asio::co_spawn(io.ctx, send_times_out(&tx, 4), asio::use_future);
    VELMOR_AWAIT_READY(lost_send);
    EXPECT_TRUE(lost_send.get());
    EXPECT_EQ(rx.try_receive().value(), 3);
    EXPECT_EQ(rx.try_receive().error(), TryRecvError::Empty);
}

}  // namespace
}  // namespace velmor::runtime
