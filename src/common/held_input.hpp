#pragma once
// Input held for clients that no application has taken yet, bounded for the whole process:
// request-body bytes read ahead of an application, HTTP/2 header blocks being assembled
// and the HTTP/2 credit clients still have (what they may send counts as if it had come),
// h2c upgrade bodies, WebSocket messages queued for an application or being assembled.
//
// The protocols' limits hold per request, per stream or per connection, and those multiply:
// 100 streams times a window, 400 requests times a read-ahead, 1,000 connections times a
// header block. So whoever holds such input charges it to an account here, and takes no
// more while the process is over its bound, until what is held falls: HTTP/2 grants no
// more credit (and goes on reading everything it granted, so its clients' control frames
// are always heard), HTTP/1.1 and WebSocket stop reading. What is charged is what holding
// costs: the queues that keep input copy small pieces together and never keep a slice that
// pins a much larger buffer (common/kept_piece.hpp), so the bytes charged are the memory.
// Three rules keep this from ever stalling a client that an application is serving:
// - A holder that holds less than kHeldInputFloor may always take more: an application
//   that reads empties its holder, so it always gets its next piece, and a fresh
//   request's head is always read. Only what holders hold beyond that floor counts
//   towards the bound.
// - A holder whose application waits for input it has not been given (starving) takes
//   more whatever the bound: an application cannot take part of a message, and
//   half-received messages must not wait on each other. Credit is the exception's only
//   promise: an HTTP/2 stream whose application waits is granted credit up to
//   kHeldCreditLimit, never beyond, so that credit, used or not, can never bring the
//   process to the limit that cuts; a WebSocket session reads for its waiting application
//   up to kHeldInputLimit.
// - Nothing already held is dropped for the bound: an application that reads always gets
//   what was read for it, and its reading is what lowers the total.
//
// Past kHeldInputLimit, which only WebSocket sessions taking more for waiting applications
// can reach, the process sheds: the sessions that hold the most (each beyond its floor)
// are asked to end, the largest first, until what they hold would bring the total below
// the bound. Beyond its application's bounded queue what a session holds is a message that
// application cannot take until the rest has come. An HTTP/2 stream is never asked: what
// it holds is within the credit the server chose to grant it (its stream window, which
// holds back while its consumer does not take); beyond the bound only a stream whose
// application waits earns any, which its neighbours can spend within their own windows at
// most, and none past kHeldCreditLimit, so what streams hold never brings the process to
// the limit. So a few clients that keep a waiting application's message growing cannot
// make everyone else wait: they are cut, and the rest go on.
//
// A holder is a `HeldAccount` (a connection, an HTTP/2 stream, a WebSocket session); each
// piece of held input carries a `HeldBytes` that charges its account (and the account's
// parent) until the piece is taken or dropped. Charging and releasing are atomic and may
// happen on any thread: bytes are charged on a network thread and usually released on the
// asyncio loop thread, when the application takes them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace velmor {

// Not from an RFC: what the process holds beyond its holders' floors before holders that
// are over their floor take no more. Chosen by measurement: at least one HTTP/2
// connection's window and allowance (20 MiB), so that one connection may use them whole;
// and as little more as that, because connections whose client left behind bytes it could
// not send are never seen to go (the close waits in the client's kernel behind them) and
// keep their floors plus this for as long as their applications run: 400 such uploads
// then stay within 60 MB. Attacks that park input peak within about 150 MB (a thousand
// connections each holding its floor), while uploads to applications that read never
// come near it.
inline constexpr std::size_t kHeldInputBound = 20 * 1024 * 1024;
// Not from an RFC: what any holder may hold whatever the process holds: one read's worth.
inline constexpr std::size_t kHeldInputFloor = 64 * 1024;

// Not from an RFC: past this, even a holder that takes more for an application waiting
// for input it has not been given (a WebSocket session assembling a message) takes no
// more, and the largest sessions are shed. That exception keeps a reading application from
// waiting on its neighbours; this limit keeps a thousand sessions that each claim it from
// holding their messages apiece.
inline constexpr std::size_t kHeldInputLimit = 4 * kHeldInputBound;
// Not from an RFC: the most HTTP/2 credit granted to streams whose applications wait may
// bring the process to. Below the limit, so that between them and kHeldInputLimit a
// waiting WebSocket application always has room for its messages, whatever credit
// connections hold, used or not; and enough over the bound that a thousand such streams
// are served a read-ahead at a time while the bound holds everyone else back.
inline constexpr std::size_t kHeldCreditLimit = 2 * kHeldInputBound;

// What the process holds beyond its holders' floors: the figure the bound applies to.
std::size_t held_input_total();
// Whether that is kHeldInputBound or more.
bool held_input_over_bound();
// Whether that is kHeldInputLimit or more.
bool held_input_over_limit();
// What the process may still take before it reaches `level` (0 when it has).
std::size_t held_input_room_below(std::size_t level);
// What the process may still take beyond its holders' floors before it is over its bound
// (0 when it is).
std::size_t held_input_room();

// Up to `wanted` bytes of the room under the bound, counted in the process's total from
// the claim until it is destroyed: a holder that grants credit against the room (an HTTP/2
// connection's WINDOW_UPDATE) claims it first and charges its grant before it lets the
// claim go, so that holders granting at once on several threads share the room instead
// of each taking all of it.
class HeldRoomClaim {
  public:
    explicit HeldRoomClaim(std::size_t wanted);
    HeldRoomClaim(const HeldRoomClaim&) = delete;
    HeldRoomClaim& operator=(const HeldRoomClaim&) = delete;
    ~HeldRoomClaim();

    // The room claimed: what the holder may grant beyond its floor (0 when the process is
    // over its bound).
    std::size_t size() const { return claimed_; }

  private:
    std::size_t claimed_ = 0;
};

// Called, on whatever thread released the bytes, each time the process's total falls to a
// quarter of kHeldInputTrimPeak after having reached it: memory freed after a wave of held
// input can be handed back to the system. One hook per process; nullptr removes it. A
// peak is most of the bound: what a wave of clients reaches, not what busy uploads hold.
inline constexpr std::size_t kHeldInputTrimPeak = kHeldInputBound * 3 / 4;
using HeldInputFallHook = void (*)();
void set_held_input_fall_hook(HeldInputFallHook hook);

// One holder's account. Shared by the holder and by every HeldBytes charged to it, so it
// lives until the last of them is gone. An account may have a parent (an HTTP/2 stream's
// is its connection's): what is charged to the child is charged to the parent too, and
// only an account without a parent counts towards the process's total.
class HeldAccount {
  public:
    // Called, on any thread, when an armed account's condition is met; `target` is what
    // set_wake was given. It must be quick and must not call back into any account.
    using Wake = void (*)(void* target);

    explicit HeldAccount(std::shared_ptr<HeldAccount> parent = nullptr)
        : parent_(std::move(parent)) {}
    HeldAccount(const HeldAccount&) = delete;
    HeldAccount& operator=(const HeldAccount&) = delete;
    ~HeldAccount();

    std::size_t held() const { return held_.load(); }
    const std::shared_ptr<HeldAccount>& parent() const { return parent_; }

    // Whether the holder may take more input now: it holds less than `floor`, or the
    // process is under its bound.
    bool may_take_more(std::size_t floor = kHeldInputFloor) const {
        return held() < floor || !held_input_over_bound();
    }

    // Where wake-ups go. Set by the holder before it arms; `clear_wake` must run before
    // `target` is destroyed (it waits for a wake-up running on another thread). A
    // sheddable account (a WebSocket session's) is, from then until `clear_wake`, one the
    // process may ask to end when it passes kHeldInputLimit: its wake-up then fires with
    // shed_requested() true.
    void set_wake(Wake wake, void* target, bool sheddable = false);
    void clear_wake();

    // The process asked the holder to end and drop what it holds (it is among the largest
    // while the process is past its limit). Stays true.
    bool shed_requested() const { return shed_requested_.load(std::memory_order_relaxed); }
    // The holder has dropped what it could (it ends, or has ended, its client's input): the
    // account is no longer a candidate, and the process, once every holder it asked has
    // done so, sheds again if it is still past its limit. Also done by clear_wake.
    void shed_done();

    // Asks for one wake-up once what the holder holds is below `level`. Returns false,
    // arming nothing, when it is already (a caller that gets true can then wait without
    // losing the wake-up).
    bool arm_below(std::size_t level);
    // Asks for one wake-up once the holder falls below `floor` or the process below
    // `level` (its bound, or for a holder that takes more for a waiting application the
    // level it may take more up to: kHeldCreditLimit, kHeldInputLimit). Returns false,
    // arming nothing, when either holds already.
    bool arm_room(std::size_t floor = kHeldInputFloor, std::size_t level = kHeldInputBound);
    // Takes back an arm that has not woken yet.
    void disarm();

    // Whether the holder's consumer waits for input it has not been given (an application
    // waiting in receive() with nothing queued for it). Set by the consumer's side, on any
    // thread; setting it wakes an account armed with arm_demand.
    bool demanded() const { return demanded_.load(); }
    void set_demand(bool waiting);
    // Asks for one wake-up once demanded(). Returns false, arming nothing, when it is
    // already.
    bool arm_demand();

    // Whether the holder's producer withholds the credit its client needs to send more (an
    // HTTP/2 connection whose window is shut): what the consumer waits for cannot come,
    // and that is not the client's doing. Set by the producer, read by the consumer.
    bool withheld() const { return withheld_.load(std::memory_order_relaxed); }
    void set_withheld(bool withheld) { withheld_.store(withheld, std::memory_order_relaxed); }

    // Charges `n` bytes here and to the parents (HeldBytes does this).
    void charge(std::size_t n);
    // Charges `n` bytes here and to the parents below `ancestor` (an account above this one,
    // or this one), whose charge they were already: nothing changes for it, those above it
    // or the process (HeldBytes::move_to does this).
    void charge_below(std::size_t n, const HeldAccount* ancestor);
    // Releases `n` charged bytes, waking this account (or a parent) when it was armed and
    // its condition is now met.
    void release(std::size_t n);

  private:
    friend class HeldInputWaiters;

    std::atomic<std::size_t> held_{0};
    // The level of an armed account (0: not armed); a wake-up clears it.
    std::atomic<std::size_t> armed_below_{0};
    std::atomic<bool> demanded_{false};
    std::atomic<bool> demand_armed_{false};
    std::atomic<bool> shed_requested_{false};
    std::atomic<bool> withheld_{false};
    const std::shared_ptr<HeldAccount> parent_;
    // Guarded by the process's waiter lock.
    Wake wake_ = nullptr;
    void* target_ = nullptr;
    // A place in one of the process's lists.
    struct ListLink {
        HeldAccount* prev = nullptr;
        HeldAccount* next = nullptr;
        bool listed = false;
    };
    ListLink waiting_;    // the accounts waiting for room
    ListLink shed_link_;  // the sheddable accounts
};

// `n` bytes of input charged to an account until this is destroyed or released.
// Move-only; an empty one charges nothing.
class HeldBytes {
  public:
    HeldBytes() = default;
    HeldBytes(std::shared_ptr<HeldAccount> account, std::size_t n) : account_(std::move(account)) {
        grow(n);
    }
    HeldBytes(HeldBytes&& other) noexcept
        : account_(std::move(other.account_)), n_(std::exchange(other.n_, 0)) {}
    HeldBytes& operator=(HeldBytes&& other) noexcept {
        if (this != &other) {
            release();
            account_ = std::move(other.account_);
            n_ = std::exchange(other.n_, 0);
        }
        return *this;
    }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    ~HeldBytes() { release(); }

    std::size_t size() const { return n_; }
    const std::shared_ptr<HeldAccount>& account() const { return account_; }

    // Charges `n` more bytes (nothing without an account).
    void grow(std::size_t n) {
        if (account_ && n > 0) {
            account_->charge(n);
            n_ += n;
        }
    }
    // Releases up to `n` of the charged bytes.
    void shrink(std::size_t n) {
        n = n < n_ ? n : n_;
        if (n > 0) {
            n_ -= n;
            account_->release(n);
        }
    }
    // Releases everything; the account stays for a later grow.
    void release() { shrink(n_); }
    // Moves `n` of the charged bytes into `to`, whose account is this one's or one below
    // it: the accounts between take them on, this one and those above it keep them, so the
    // process's total does not change. Moves what this holds at most.
    void move_to(HeldBytes& to, std::size_t n) {
        n = n < n_ ? n : n_;
        if (n > 0) {
            n_ -= n;
            to.n_ += n;
            to.account_->charge_below(n, account_.get());
        }
    }
    // Splits `n` of the charged bytes off into a HeldBytes of their own, on the same account.
    HeldBytes split(std::size_t n) {
        HeldBytes out;
        n = n < n_ ? n : n_;
        out.account_ = account_;
        out.n_ = n;
        n_ -= n;
        return out;
    }

  private:
    std::shared_ptr<HeldAccount> account_;
    std::size_t n_ = 0;
};

}  // namespace velmor
