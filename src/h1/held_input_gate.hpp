#pragma once
// What one HTTP/1.1 connection holds for applications that have not taken it (request-body
// bytes read ahead of an application, an h2c upgrade's body before its stream starts), and
// the wait of a reader that must not read more for now.
//
// The bytes are charged to one account per connection, made when first needed (most
// connections never stream a body). A reader that has read as far ahead as it may (its
// application has not taken what it was given), or whose account may take no more while
// the process holds as much input as it may, waits for the account's wake-up, which
// arrives on any thread and reaches the reader through a notifier on the connection's own
// io_context. While it waits nothing reads the socket, so the socket is watched for its
// client leaving (net::HangupWatch, with the other sockets of its thread that are not
// read), and the watch's word comes through the same notifier: a departed client is
// noticed and what is held for it dropped even while its application sleeps. No input
// timer runs during the wait: a connection that only waits for its application or for the
// bound is not cut for it. The wait is cancellable (the graceful-shutdown deadline cuts it
// like any other).

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/held_input.hpp"
#include "net/hangup_watch.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/notifier.hpp"

namespace velmor::h1 {

// How a wait for room ended.
enum class RoomWait : std::uint8_t {
    Room,      // the reader may read
    Departed,  // the client closed its side or reset the connection: read no more
    Aborted,   // the wait was cancelled
};

// Completes with true once the peer of `socket` has left (within net::HangupWatch::kPeriod),
// false when cancelled. Reads nothing.
template <class Socket>
asio::awaitable<bool> watch_departure(Socket& socket) {
    runtime::Notifier seen;
    net::HangupNotice departure(socket.native_handle(), seen);
    departure.watch(socket.get_executor());
    auto [ec] = co_await seen.async_wait(runtime::kAsTuple);
    co_return !ec && departure.hung_up();
}

class HeldInputGate {
  public:
    HeldInputGate() = default;
    HeldInputGate(const HeldInputGate&) = delete;
    HeldInputGate& operator=(const HeldInputGate&) = delete;
    // Pieces still charged to the account (queued for an application, carried into HTTP/2)
    // keep it alive; its wake-ups stop here.
    ~HeldInputGate() {
        if (made_) {
            made_->account->clear_wake();
        }
    }

    // The connection's account, made on first use.
    const std::shared_ptr<HeldAccount>& account() {
        if (!made_) {
            made_ = std::make_unique<Made>();
            made_->account->set_wake(&wake, &made_->woken);
        }
        return made_->account;
    }

    // Bytes the connection holds for applications that have not taken them.
    std::size_t held() const { return made_ ? made_->account->held() : 0; }

    // Whether a reader may read now: the connection holds less than `ahead` and may take
    // more under the process's bound (it always may under its floor).
    bool has_room(std::size_t ahead) const {
        return !made_ || (made_->account->held() < ahead && made_->account->may_take_more());
    }

    // The most a read may bring once has_room(ahead): what is left of `ahead`, and while
    // the process is over its bound, what is left of the floor, so that a connection holds
    // no more than its floor then (a read under the floor could otherwise bring as much
    // again).
    std::size_t room(std::size_t ahead) const {
        const std::size_t now = held();
        std::size_t left = ahead > now ? ahead - now : 0;
        if (held_input_over_bound() && now < kHeldInputFloor) {
            left = std::min(left, kHeldInputFloor - now);
        }
        return left;
    }

    // Waits until has_room(ahead), or until the client leaves. A reader that waits
    // for its application goes on once the application has taken half of what was read
    // ahead, not at the first piece it takes: the reader then reads in runs rather than a
    // piece per wake-up, each costing a wake-up on both threads.
    template <class Socket>
    asio::awaitable<RoomWait> await_room(Socket& socket, std::size_t ahead) {
        HeldAccount& account = *this->account();
        // Watched from the first wait until this returns; its word wakes the same notifier.
        std::optional<net::HangupNotice> departure;
        for (;;) {
            bool armed = false;
            if (account.held() >= ahead) {
                armed = account.arm_below(ahead / 2 + 1);
            } else if (!account.may_take_more()) {
                armed = account.arm_room();
            } else {
                co_return RoomWait::Room;
            }
            if (!armed) {
                continue;  // the condition changed meanwhile: look again
            }
            // Whatever ends the wait, the arm goes: a later arm must not find this one
            // still linked. A wake-up that raced it leaves a permit, which only makes the
            // next wait look again.
            struct Disarm {
                HeldAccount& account;
                ~Disarm() { account.disarm(); }
            } disarm{account};
            if (!departure) {
                departure.emplace(socket.native_handle(), made_->woken);
                departure->watch(socket.get_executor());
            }
            auto [ec] = co_await made_->woken.async_wait(runtime::kAsTuple);
            if (departure->hung_up()) {
                co_return RoomWait::Departed;
            }
            if (ec) {
                co_return RoomWait::Aborted;
            }
        }
    }

  private:
    // Made for a connection once it holds anything: most never do, and the connection's
    // frame keeps only the pointer for its whole life.
    struct Made {
        std::shared_ptr<HeldAccount> account = std::make_shared<HeldAccount>();
        runtime::Notifier woken;  // the account's wake-ups
    };

    static void wake(void* target) { static_cast<runtime::Notifier*>(target)->notify(); }

    std::unique_ptr<Made> made_;
};

}  // namespace velmor::h1
