#include "runtime/runtime.hpp"

#include <pthread.h>

#include <cstdio>
#include <mutex>

namespace velmor::runtime {

namespace {

thread_local bool t_network_thread = false;

std::once_flag g_build_once;
std::atomic<std::size_t> g_threads{0};
std::atomic<Runtime*> g_runtime{nullptr};

// File opens and stats are short; two threads keep one slow disk from stalling the other.
constexpr std::size_t kBlockingThreads = 2;

}  // namespace

Runtime::Runtime(std::size_t threads) {
    contexts_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        // Each context is only ever run by its own thread.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, i] {
            t_network_thread = true;
            char name[16];
            std::snprintf(name, sizeof name, "velmor-net-%zu", i);
            pthread_setname_np(pthread_self(), name);
            contexts_[i]->run();
        });
    }
    // Named threads of our own rather than the pool's, so that every thread of the process
    // can be told apart from outside (top -H, /proc/PID/task).
    for (std::size_t i = 0; i < kBlockingThreads; ++i) {
        blocking_threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "velmor-blocking");
            blocking_.attach();
        });
    }
}

Runtime::~Runtime() {
    guards_.clear();
    for (auto& c : contexts_) {
        c->stop();
    }
    for (auto& t : threads_) {
        t.join();
    }
    blocking_.stop();
    for (auto& t : blocking_threads_) {
        t.join();
    }
}

bool Runtime::on_network_thread() {
    return t_network_thread;
}

void configure(std::size_t threads) {
    std::size_t expected = 0;
    g_threads.compare_exchange_strong(expected, threads);
}

Runtime& get() {
    std::call_once(g_build_once, [] {
        std::size_t n = g_threads.load();
        if (n == 0) {
            n = 1;
        }
        // Never destroyed: connections may outlive every server run, and destroying
        // io_contexts at interpreter exit would race threads still finishing work.
        g_runtime.store(new Runtime(n));
    });
    return *g_runtime.load();
}

bool started() {
    return g_runtime.load() != nullptr;
}

}  // namespace velmor::runtime
