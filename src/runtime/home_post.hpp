#pragma once
// Posting to a network thread from a thread that runs no io_context (the asyncio loop
// thread).
//
// Asio recycles the memory of a posted function per thread, but only on threads that run an
// io_context: on the loop thread every post is a malloc, and the network thread that runs
// the function frees it, a one-way flow that costs both threads the C library's arena lock
// (see common/home_pool.hpp). Posted through here, the operation's memory comes from the
// posting thread's HomePool and returns to it.

#include <asio/any_io_executor.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <utility>

#include "common/home_pool.hpp"

namespace velmor::runtime {

// As asio::post(executor, fn); for an io_context's executor, the operation is allocated
// from the calling thread's HomePool.
template <class Function>
void post_home_allocated(const asio::any_io_executor& executor, Function&& fn) {
    if (const auto* io = executor.target<asio::io_context::executor_type>()) {
        asio::post(*io, asio::bind_allocator(HomeAllocator<void>{}, std::forward<Function>(fn)));
        return;
    }
    asio::post(executor, std::forward<Function>(fn));
}

}  // namespace velmor::runtime
