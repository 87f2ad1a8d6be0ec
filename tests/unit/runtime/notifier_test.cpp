/*
 * Checks a notifier that stores at most one permit and wakes a waiter through the waiter's own
 * executor. Waits run as coroutines or bound handlers on an IoThread, while notifies come from the
 * test thread or a third one. A successful try_take consumes the stored permit, so the tests use
 * it to see whether a notify was kept or used up. The last cases repeat the permit and
 * cancellation checks on a notifier embedded in a shared object, where the end of the owner also
 * ends the wait.
 */
#include "runtime/notifier.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "io_thread.hpp"

namespace velmor::runtime {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using test::IoThread;
using test::stays_pending;

// The id is read after the wait, so it names the thread that resumed the coroutine. The notifier
// must outlive the wait.
asio::awaitable<std::thread::id> woken_on(Notifier* n) {
    co_await n->async_wait(asio::use_awaitable);
    co_return std::this_thread::get_id();
}

// True when a 20 ms timer beat the notifier wait (which was then cancelled).
asio::awaitable<bool> timer_wins(Notifier* n) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto result =
        co_await (n->async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer, the second operand; a stored permit would let the wait win and give
    // index 0.
    co_return result.index() == 1;
}

TEST(Notifier, NotifiesBeforeTheWaitStoreOnePermit) {
    IoThread io;
    Notifier n;
    // Two notifies with nobody waiting leave one permit, not two: the first wait uses it, try_take
    // then finds none, and the second wait stays pending until another notify.
    n.notify();
    n.notify();
    auto first = asio::co_spawn(io.ctx, woken_on(&n), asio::use_future);
    VELMOR_AWAIT_READY(first);
    EXPECT_FALSE(n.try_take());

    auto second = asio::co_spawn(io.ctx, woken_on(&n), asio::use_future);
    EXPECT_TRUE(stays_pending(second));
    n.notify();
    VELMOR_AWAIT_READY(second);
    EXPECT_FALSE(n.try_take());
}

TEST(Notifier, CompletionIsPostedToTheWaitersExecutorNeverRunInline) {
    IoThread io;
    Notifier n;
    auto wait_from_here = [&] {
        // The helper returns before the wait completes, so the handler shares ownership of the
        // promise to keep it alive until then.
        auto woken = std::make_shared<std::promise<std::thread::id>>();
        n.async_wait(asio::bind_executor(io.ctx, [woken](std::error_code ec) {
            EXPECT_FALSE(ec);
            woken->set_value(std::this_thread::get_id());
        }));
        return woken->get_future();
    };

    // A stored permit completes the wait "at once", but still on the waiter's executor.
    n.notify();
    auto immediate = wait_from_here();
    VELMOR_AWAIT_READY(immediate);
    EXPECT_EQ(immediate.get(), io.id());

    // A notify from a third thread wakes the waiter on its own executor.
    auto pending = wait_from_here();
    EXPECT_TRUE(stays_pending(pending));
    // Joining the thread ensures that notify has returned, yet the handler must still run on the
    // io thread and not on this one.
    std::thread([&] { n.notify(); }).join();
    VELMOR_AWAIT_READY(pending);
    EXPECT_EQ(pending.get(), io.id());
}

TEST(Notifier, CancelledWaitLeavesTheNextPermitStored) {
    IoThread io;
    Notifier n;
    for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial,
                      asio::cancellation_type::total}) {
        SCOPED_TRACE(static_cast<int>(type));
        asio::cancellation_signal signal;
        std::promise<std::error_code> result;
        io.run_here([&] {
            n.async_wait(asio::bind_cancellation_slot(
                signal.slot(),
                asio::bind_executor(io.ctx, [&](std::error_code ec) { result.set_value(ec); })));
        });
        // Emitted on the io thread, where the wait was started, because the slot has no locking of
        // its own.
        io.run_here([&] { signal.emit(type); });
        auto ec = result.get_future();
        VELMOR_AWAIT_READY(ec);
        EXPECT_EQ(ec.get(), asio::error::operation_aborted);
        n.notify();
        // The cancelled waiter must be gone by now, or it would swallow this permit. Taking it
        // also leaves nothing stored, so the wait in the next round is really pending when its
        // signal is emitted.
        EXPECT_TRUE(n.try_take());
    }

    // The same through a race with a timer.
    auto lost = asio::co_spawn(io.ctx, timer_wins(&n), asio::use_future);
    VELMOR_AWAIT_READY(lost);
    EXPECT_TRUE(lost.get());
    n.notify();
    EXPECT_TRUE(n.try_take());
}

TEST(Notifier, DestroyingItAbortsThePendingWait) {
    IoThread io;
    auto n = std::make_unique<Notifier>();
    std::promise<std::error_code> result;
    n->async_wait(asio::bind_executor(io.ctx, [&](std::error_code ec) { result.set_value(ec); }));
    // The wait is still registered here. Its handler refers to the local promise and not to the
    // notifier, so it can run after the notifier is destroyed.
    n.reset();
    auto ec = result.get_future();
    VELMOR_AWAIT_READY(ec);
    EXPECT_EQ(ec.get(), asio::error::operation_aborted);
}

// An object that keeps its notifier in place.
struct Owner : std::enable_shared_from_this<Owner> {
    // Gives the notifier a raw pointer to its owner and a function that turns it into a
    // shared_ptr. That works through shared_from_this, so an Owner has to be held by a shared_ptr,
    // as with make_shared.
    Notifier wake{this, [](void* self) -> std::shared_ptr<void> {
                      return static_cast<Owner*>(self)->shared_from_this();
                  }};
};

TEST(Notifier, KeptInPlaceItsOwnersEndAbortsTheWaitAndALaterCancellationIsIgnored) {
    IoThread io;
    auto owner = std::make_shared<Owner>();
    asio::cancellation_signal signal;
    std::promise<std::error_code> result;
    io.run_here([&] {
        owner->wake.async_wait(asio::bind_cancellation_slot(
            signal.slot(),
            asio::bind_executor(io.ctx, [&](std::error_code ec) { result.set_value(ec); })));
    });
    // This is the test's one strong reference. The abort expected below means that a pending wait
    // does not keep the owner alive.
    owner.reset();
    auto ec = result.get_future();
    VELMOR_AWAIT_READY(ec);
    EXPECT_EQ(ec.get(), asio::error::operation_aborted);
    // The slot still holds the wait's cancellation handler, and the notifier it names is
    // gone with its owner: emitting must touch nothing (AddressSanitizer watches).
    io.run_here([&] { signal.emit(asio::cancellation_type::terminal); });
}

TEST(Notifier, KeptInPlaceStoresPermitsAndHonoursCancellationLikeItsOwnState) {
    IoThread io;
    auto owner = std::make_shared<Owner>();
    owner->wake.notify();
    owner->wake.notify();
    auto first = asio::co_spawn(io.ctx, woken_on(&owner->wake), asio::use_future);
    VELMOR_AWAIT_READY(first);
    EXPECT_FALSE(owner->wake.try_take());

    // The first wait used up the single permit, so this one has nothing to take and the timer
    // wins.
    auto lost = asio::co_spawn(io.ctx, timer_wins(&owner->wake), asio::use_future);
    VELMOR_AWAIT_READY(lost);
    EXPECT_TRUE(lost.get());
    owner->wake.notify();
    EXPECT_TRUE(owner->wake.try_take());
}

}  // namespace
}  // namespace velmor::runtime
