// The deferred starts of a network thread: an entry withdrawn before its time never starts,
// one that stays starts once, an entry may be added or withdrawn from inside a start, the
// timer stops once nothing is registered, and an io_context destroyed with entries still
// registered starts none of them.

#include "net/deferred_starts.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace velmor::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An entry that records its starts; `then` runs inside a start.
struct Recorder : DeferredStarts::Entry {
    Recorder() : Entry(&started) {}
    int starts = 0;
    Clock::time_point at;
    std::function<void()> then;
    static void started(Entry& entry) {
        auto& self = static_cast<Recorder&>(entry);
        ++self.starts;
        self.at = Clock::now();
        if (self.then) {
            self.then();
        }
    }
};

// Runs the context until `done` holds (or a bound passes, which fails the test).
template <class Done>
void run_until(asio::io_context& io, Done done) {
    const auto bound = Clock::now() + 10s;
    while (!done() && Clock::now() < bound) {
        io.run_one_for(100ms);
    }
    ASSERT_TRUE(done()) << "nothing started in time";
}

TEST(DeferredStarts, AnEntryThatStaysStartsOnceAfterAWholePeriod) {
    asio::io_context io;
    auto& starts = DeferredStarts::of(io.get_executor());
    Recorder entry;
    const auto added = Clock::now();
    starts.add(entry);
    EXPECT_TRUE(entry.pending());
    run_until(io, [&] { return entry.starts > 0; });
    EXPECT_EQ(entry.starts, 1);
    EXPECT_FALSE(entry.pending());
    EXPECT_GE(entry.at - added, DeferredStarts::kPeriod);
    // Nothing is registered: the timer stops and the context runs out of work.
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(entry.starts, 1);
}

TEST(DeferredStarts, AWithdrawnEntryNeverStarts) {
    asio::io_context io;
    auto& starts = DeferredStarts::of(io.get_executor());
    Recorder withdrawn;
    Recorder kept;
    starts.add(withdrawn);
    starts.add(kept);
    {
        Recorder destroyed;  // withdrawn by its destructor
        starts.add(destroyed);
    }
    withdrawn.cancel();
    EXPECT_FALSE(withdrawn.pending());
    run_until(io, [&] { return kept.starts > 0; });
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(withdrawn.starts, 0);
    EXPECT_EQ(kept.starts, 1);
}

TEST(DeferredStarts, AStartMayAddAndWithdrawEntries) {
    asio::io_context io;
    auto& starts = DeferredStarts::of(io.get_executor());
    Recorder first;
    Recorder second;  // due at the same tick, withdrawn by the first
    Recorder again;   // added by the first: starts a period later
    first.then = [&] {
        if (first.starts == 1) {
            second.cancel();
            starts.add(again);
            starts.add(first);  // the same entry once more
        }
    };
    starts.add(first);
    starts.add(second);
    run_until(io, [&] { return again.starts > 0; });
    EXPECT_EQ(second.starts, 0);
    EXPECT_EQ(first.starts, 2);  // added again after `again`, so due at the same tick
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(first.starts, 2);
    EXPECT_EQ(again.starts, 1);
}

TEST(DeferredStarts, EntriesOfADestroyedContextNeverStart) {
    Recorder entry;
    {
        asio::io_context io;
        DeferredStarts::of(io.get_executor()).add(entry);
        io.run_for(10ms);
    }
    EXPECT_FALSE(entry.pending());
    EXPECT_EQ(entry.starts, 0);
}

}  // namespace
}  // namespace velmor::net
