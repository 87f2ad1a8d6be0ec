#pragma once
// Waiting for a value other threads change, without betting on a fixed sleep: read it until
// it stops changing.

#include <chrono>
#include <thread>
#include <utility>

namespace velmor::test {

template <class T>
struct Settled {
    T value;
    bool settled = false;  // false: still changing, or never ready, when the limit passed
};

// Reads `read()` every `quiet` until a reading equals the one before and `ready` holds for
// it, or `limit` passes; gives the last reading either way.
template <class Read, class Ready>
auto settle(Read read, Ready ready, std::chrono::milliseconds quiet = std::chrono::milliseconds(50),
            std::chrono::milliseconds limit = std::chrono::seconds(10))
    -> Settled<decltype(read())> {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    auto last = read();
    for (;;) {
        std::this_thread::sleep_for(quiet);
        auto now = read();
        if (now == last && ready(now)) {
            return {std::move(now), true};
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            return {std::move(now), false};
        }
        last = std::move(now);
    }
}

}  // namespace velmor::test
