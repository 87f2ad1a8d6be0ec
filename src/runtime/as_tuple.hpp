#pragma once
// The completion token of every wait that hands its error code back as a value: a connection
// loop reads `ec` and decides (peer gone, timer cancelled, channel closed) without paying for
// an exception on the paths that happen all the time.

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::runtime {

inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace velmor::runtime
