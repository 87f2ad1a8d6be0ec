#pragma once
// The server run's shutdown state as every connection watches it: running, or asked to
// stop or to restart (a reload). Connections stop taking new requests once it leaves
// Running.

#include <cstdint>

#include "runtime/watch.hpp"

namespace velmor {

enum class ShutdownState : std::uint8_t { Stop = 0, Restart = 1, Running = 2 };
using ShutdownReceiver = runtime::WatchReceiver<ShutdownState>;

}  // namespace velmor
