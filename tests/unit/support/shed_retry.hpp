#pragma once
// The server's retry of a shed round (server/shed_retry.hpp), for units that run without a
// server: held_input_shed_again() runs `after` the process asks, on a thread of its own, for
// as long as this lives.

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/held_input.hpp"

namespace velmor::test {

class ShedRetryThreads {
  public:
    ShedRetryThreads() { set_held_input_shed_retry_hook(&retry); }
    ShedRetryThreads(const ShedRetryThreads&) = delete;
    ShedRetryThreads& operator=(const ShedRetryThreads&) = delete;
    ~ShedRetryThreads() {
        set_held_input_shed_retry_hook(nullptr);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex());
            threads.swap(started());
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::thread>& started() {
        static std::vector<std::thread> threads;
        return threads;
    }
    static void retry(std::chrono::milliseconds after) {
        std::lock_guard lock(mutex());
        started().emplace_back([after] {
            std::this_thread::sleep_for(after);
            held_input_shed_again();
        });
    }
};

}  // namespace velmor::test
