// The hang-up watch of a network thread: a watched socket whose peer ends its side or goes
// away is told (even with bytes it sent still unread, which the watch leaves in place), with
// the events that say which; a peer that only sends, or an entry withdrawn, is never told;
// and the timer stops once nothing is watched. Over TCP, a reset is told, and a close sent
// behind bytes the peer's kernel still holds is not, until data written to the closed
// socket draws its reset.

#include "net/hangup_watch.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/tcp_pair.hpp"

namespace velmor::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected pair of Unix stream sockets: `ours` is watched, `peer` acts.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = fds[0];
        peer = fds[1];
    }
    ~Pair() {
        ::close(ours);
        if (peer >= 0) {
            ::close(peer);
        }
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    void peer_sends(const std::string& bytes) const {
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void peer_closes() {
        ::close(peer);
        peer = -1;
    }
    int unread() const {
        int n = 0;
        ::ioctl(ours, FIONREAD, &n);
        return n;
    }
    int ours = -1;
    int peer = -1;
};

// An entry that records that it was told.
struct Recorder : HangupWatch::Entry {
    explicit Recorder(int fd) : Entry(fd, &told) {}
    int times = 0;
    static void told(Entry& entry) { ++static_cast<Recorder&>(entry).times; }
};

// Runs the context until `done` holds, or a bound passes (which the caller's check then
// fails on).
void run_until(asio::io_context& io, const std::function<bool()>& done) {
    const auto bound = Clock::now() + 10s;
    while (!done() && Clock::now() < bound) {
        io.run_one_for(100ms);
    }
}

TEST(HangupWatch, APeerThatLeavesIsToldWithTheEventsThatSayHow) {
    struct Case {
        const char* name;
        std::function<void(Pair&)> leave;
        short events;  // of kHangupEvents, all of them there
        int error;     // what the socket then holds for a read
    };
    const std::vector<Case> cases = {
        {"end of stream behind unread bytes",
         [](Pair& p) {
             p.peer_sends("unread");
             ::shutdown(p.peer, SHUT_WR);
         },
         POLLRDHUP, 0},
        {"close behind unread bytes",
         [](Pair& p) {
             p.peer_sends("unread");
             p.peer_closes();
         },
         POLLRDHUP | POLLHUP, 0},
        // A Unix socket closed with bytes it never read resets its peer.
        {"reset",
         [](Pair& p) {
             ASSERT_EQ(::send(p.ours, "x", 1, MSG_NOSIGNAL), 1);
             p.peer_sends("unread");
             p.peer_closes();
         },
         POLLRDHUP | POLLHUP | POLLERR, ECONNRESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto& watch = HangupWatch::of(io.get_executor());
        Pair leaving;
        Pair staying;
        Recorder gone(leaving.ours);
        Recorder there(staying.ours);
        watch.add(gone);
        watch.add(there);
        staying.peer_sends("busy, not gone");
        c.leave(leaving);
        run_until(io, [&] { return gone.times > 0; });
        EXPECT_EQ(gone.times, 1);
        EXPECT_FALSE(gone.watched()) << "withdrawn before it is told";
        EXPECT_EQ(gone.events() & c.events, c.events);
        EXPECT_EQ(HangupWatch::take_socket_error(leaving.ours), c.error);
        EXPECT_EQ(leaving.unread(), 6) << "the watch reads nothing";
        EXPECT_EQ(there.times, 0);
        EXPECT_TRUE(there.watched());
        EXPECT_EQ(there.events(), 0);
    }
}

// A watched TCP socket `ours`, not read, and its peer.
struct WatchedTcp {
    asio::io_context io;
    test::TcpDescriptors fds;
    Recorder entry;
    // Small buffers: a peer that sends while `ours` is not read fills them soon.
    WatchedTcp() : fds(test::connect_tcp_pair(16'384, 16'384)), entry(fds.accepted) {
        HangupWatch::of(io.get_executor()).add(entry);
    }
    ~WatchedTcp() {
        entry.withdraw();
        ::close(fds.accepted);
        if (fds.connected >= 0) {
            ::close(fds.connected);
        }
    }
    // The peer sends until its kernel holds bytes it cannot send; returns how many.
    int peer_fills() {
        const std::string chunk(65'536, 'x');
        while (::send(fds.connected, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
        }
        int unsent = 0;
        ::ioctl(fds.connected, SIOCOUTQNSD, &unsent);
        return unsent;
    }
    void peer_closes() {
        ::close(fds.connected);
        fds.connected = -1;
    }
};

TEST(HangupWatch, OverTcpAResetIsTold) {
    WatchedTcp w;
    w.peer_fills();
    linger abort{1, 0};
    ASSERT_EQ(::setsockopt(w.fds.connected, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    w.peer_closes();  // with a zero linger: a reset
    run_until(w.io, [&] { return w.entry.times > 0; });
    EXPECT_EQ(w.entry.times, 1);
    EXPECT_NE(w.entry.events() & (POLLERR | POLLHUP), 0);
    EXPECT_EQ(HangupWatch::take_socket_error(w.fds.accepted), ECONNRESET);
}

// The peer's FIN waits in its kernel behind the bytes `ours` has not taken: the watch
// cannot tell. Its closed socket resets any data that reaches it, and that it tells.
TEST(HangupWatch, OverTcpACloseBehindUnsentBytesIsToldOnceAWriteDrawsTheReset) {
    WatchedTcp w;
    ASSERT_GT(w.peer_fills(), 0);
    w.peer_closes();
    const auto quiet = Clock::now() + 3 * HangupWatch::kPeriod;
    run_until(w.io, [&] { return w.entry.times > 0 || Clock::now() >= quiet; });
    EXPECT_EQ(w.entry.times, 0) << "the close reached the watch behind unsent bytes";
    ASSERT_EQ(::send(w.fds.accepted, "?", 1, MSG_NOSIGNAL), 1);
    run_until(w.io, [&] { return w.entry.times > 0; });
    EXPECT_EQ(w.entry.times, 1);
    EXPECT_NE(w.entry.events() & POLLERR, 0);
    EXPECT_EQ(HangupWatch::take_socket_error(w.fds.accepted), ECONNRESET);
}

TEST(HangupWatch, AWithdrawnEntryIsNeverToldAndTheTimerStops) {
    asio::io_context io;
    auto& watch = HangupWatch::of(io.get_executor());
    Pair withdrawn;
    Pair destroyed;
    Pair kept;
    Recorder first(withdrawn.ours);
    Recorder last(kept.ours);
    watch.add(first);
    {
        Recorder gone_with_its_owner(destroyed.ours);  // withdrawn by its destructor
        watch.add(gone_with_its_owner);
    }
    watch.add(last);
    first.withdraw();
    EXPECT_FALSE(first.watched());
    withdrawn.peer_closes();
    destroyed.peer_closes();
    kept.peer_closes();
    run_until(io, [&] { return last.times > 0; });
    EXPECT_EQ(last.times, 1);
    // Nothing is watched: the timer stops and the context runs out of work.
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(first.times, 0);
    EXPECT_EQ(first.events(), 0);
    // Watched again, the withdrawn entry is told.
    watch.add(first);
    io.restart();
    run_until(io, [&] { return first.times > 0; });
    EXPECT_EQ(first.times, 1);
}

TEST(HangupWatch, AnEntryMayBeAddedOrWithdrawnWhileEntriesAreTold) {
    asio::io_context io;
    auto& watch = HangupWatch::of(io.get_executor());
    Pair a;
    Pair b;
    Pair c;
    Recorder added_later(c.ours);
    // Told first, it withdraws the other entry that hung up in the same poll and adds one.
    struct Chaining : HangupWatch::Entry {
        Chaining(int fd, HangupWatch& w, Recorder& other, Recorder& next)
            : Entry(fd, &told), watch(w), other(other), next(next) {}
        static void told(Entry& entry) {
            auto& self = static_cast<Chaining&>(entry);
            ++self.times;
            self.other.withdraw();
            self.watch.add(self.next);
        }
        HangupWatch& watch;
        Recorder& other;
        Recorder& next;
        int times = 0;
    };
    Recorder second(b.ours);
    Chaining first(a.ours, watch, second, added_later);
    watch.add(first);
    watch.add(second);
    a.peer_closes();
    b.peer_closes();
    c.peer_closes();
    run_until(io, [&] { return added_later.times > 0; });
    EXPECT_EQ(first.times, 1);
    EXPECT_EQ(second.times, 0) << "withdrawn before its turn";
    EXPECT_EQ(second.events(), 0);
    EXPECT_EQ(added_later.times, 1) << "watched from the next poll on";
}

}  // namespace
}  // namespace velmor::net
