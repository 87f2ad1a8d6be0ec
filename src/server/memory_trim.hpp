#pragma once
// Hands memory back to the system once a peak of connections has passed.
//
// Freed memory stays with the process: the C library keeps it in its arenas, and the
// network threads keep recycled coroutine frames and buffers in their pools. After a peak
// of thousands of connections that would leave the process hundreds of megabytes above
// where it started, for good. So when the number of live connections has fallen well below
// the highest it reached since the last trim, a trim follows a moment later (the rest of a
// wave of closes usually comes with it): every network thread empties its pools, then the
// C library returns its free pages (malloc_trim, on the blocking pool, so no network thread
// waits for it). Between peaks nothing is done: a server whose connection count stays
// level never trims. Between trims the C library keeps up to 32 MiB free at the top of its
// heap, for the next large blocks (an application streaming large pieces frees one and
// makes the next).
//
// Input held for clients (request bodies parked for applications, header blocks, WebSocket
// read-ahead) can peak too without the connection count changing much: the same trim
// follows when the process's held input falls far below a peak of it (see
// common/held_input.hpp), while a server run is on. So does output: what applications sent
// for clients that did not read it (common/send_backlog.hpp) is freed when those clients
// leave, and a few dozen of them make no peak of connections. So do running applications:
// the calls
// of clients that left run on, holding their memory, until their applications return,
// long after the connections closed and the trim that followed; the same trim follows
// when their number falls far below a peak of it (see bridge/running_apps.hpp).

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace velmor::server {

class MemoryTrim {
  public:
    // A trim follows once live connections are at most half their peak and at least this
    // many fewer. Our choice: a few hundred idle connections cost a few megabytes, below
    // which a trim would give back nothing worth its pass over the heap.
    static constexpr std::size_t kTrimAfterDrop = 256;

    // `executor`: where the accept loop runs; the delay's timer waits there.
    explicit MemoryTrim(asio::any_io_executor executor);
    MemoryTrim(const MemoryTrim&) = delete;
    MemoryTrim& operator=(const MemoryTrim&) = delete;
    ~MemoryTrim();

    // The number of live connections, after each accept and each end (on the executor).
    void live_connections(std::size_t live);

    struct State;
    // Arms the delayed trim of `s` (on its executor). Asked while it is armed already, it
    // has another trim follow that one by the same delay: memory freed by the fall that
    // asked may come back only after the armed trim ran, and a wave that keeps falling
    // still gets a trim a delay after its last fall. The last trim of a wave is followed by
    // one more a little later, for what its holders let go after it.
    static void arm(State& s, const std::shared_ptr<State>& state);

  private:
    static void wait_then_trim(State& s, const std::shared_ptr<State>& state,
                               std::chrono::milliseconds delay);

    std::shared_ptr<State> state_;
};

}  // namespace velmor::server
