#pragma once
// Noticing a client that left while its connection is not reading.
//
// A connection that stops reading (its application has not taken what was read for it, or
// the process holds as much input as it may) would otherwise learn of the client's close
// only when it reads again, which may be never: the socket and everything held for the
// client would stay. Readiness for reading cannot tell, since unread bytes keep the socket
// readable, but the kernel reports the peer's FIN apart from them (POLLRDHUP) and a reset
// as an error (POLLERR, POLLHUP). Nothing is read: the queued bytes stay for when reading
// resumes. A paused reader looks every kDepartureCheckPeriod, which costs one system call
// per period and nothing while it reads.

#include <poll.h>

#include <chrono>

namespace velmor::net {

// How often a paused reader looks for its peer's departure.
inline constexpr auto kDepartureCheckPeriod = std::chrono::milliseconds(250);

// Whether the peer closed its side or the connection failed. A closed descriptor counts
// as gone.
template <class Socket>
bool peer_departed(Socket& socket) {
    if (!socket.is_open()) {
        return true;
    }
    pollfd p{};
    p.fd = socket.native_handle();
    p.events = POLLRDHUP;
    if (::poll(&p, 1, 0) < 0) {
        return false;  // EINTR or ENOMEM: look again next period
    }
    return (p.revents & (POLLRDHUP | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace velmor::net
