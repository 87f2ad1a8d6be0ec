#include "inbox_roundtrips.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "py/asyncio_bridge.hpp"
#include "py/loop_inbox.hpp"
#include "runtime/runtime.hpp"

namespace velmor::bench {

namespace {

using Clock = std::chrono::steady_clock;

// One network thread's counters; touched only on that thread.
struct Lane {
    std::uint64_t posted = 0;
    std::uint64_t answered = 0;
};

struct InboxRun {
    InboxRoundTripParams params;
    std::shared_ptr<py::LoopInbox> inbox;
    // Destroyed on the loop thread by the completion task (its destructor joins the
    // threads, so it must never run on one of them).
    std::unique_ptr<runtime::Runtime> pool;
    py::PyRef future;  // loop thread only
    std::vector<Lane> lanes;
    std::atomic<std::size_t> lanes_left{0};
    Clock::time_point started;
    std::uint64_t wakeups_before = 0;
    std::uint64_t items_before = 0;
};

void post_item(const std::shared_ptr<InboxRun>& run, std::size_t lane);

// Back on the lane's own thread: count the answer, keep the window full, and when the
// last lane has its last answer, report on the loop thread.
void on_answer(const std::shared_ptr<InboxRun>& run, std::size_t lane) {
    Lane& l = run->lanes[lane];
    ++l.answered;
    if (l.posted < run->params.per_thread) {
        post_item(run, lane);
        return;
    }
    if (l.answered < run->params.per_thread || run->lanes_left.fetch_sub(1) != 1) {
        return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - run->started).count();
    run->inbox->post([run, seconds] {
        const std::uint64_t wakeups = run->inbox->wakeups() - run->wakeups_before;
        const std::uint64_t items = run->inbox->tasks_run() - run->items_before;
        run->pool.reset();  // joins the (idle) network threads
        const std::uint64_t round_trips = run->params.per_thread * run->params.threads;
        py::PyRef result = py::PyRef::steal(Py_BuildValue(
            "{s:K,s:d,s:K,s:K}", "round_trips", static_cast<unsigned long long>(round_trips),
            "seconds", seconds, "wakeups", static_cast<unsigned long long>(wakeups), "items",
            static_cast<unsigned long long>(items)));
        if (!result) {
            py::future_set_exception(run->future.get(), py::fetch_exception());
        } else {
            py::future_set_result(run->future.get(), std::move(result));
        }
        run->future.reset();
    });
}

// On the lane's thread: one item to the loop thread, whose task answers straight back.
void post_item(const std::shared_ptr<InboxRun>& run, std::size_t lane) {
    ++run->lanes[lane].posted;
    run->inbox->post([run, lane] {
        asio::post(run->pool->context(lane), [run, lane] { on_answer(run, lane); });
    });
}

}  // namespace

py::PyRef start_inbox_roundtrips(PyObject* loop, InboxRoundTripParams params) {
    if (params.per_thread == 0 || params.threads == 0 || params.window == 0) {
        PyErr_SetString(PyExc_ValueError, "n_per_thread, threads and window must be positive");
        return {};
    }
    auto run = std::make_shared<InboxRun>();
    run->params = params;
    run->inbox = py::LoopInbox::for_loop(loop);
    if (!run->inbox) {
        return {};
    }
    run->future = py::create_future(loop);
    if (!run->future) {
        return {};
    }
    py::PyRef result = run->future.clone();
    run->lanes.resize(params.threads);
    run->lanes_left.store(params.threads);
    run->wakeups_before = run->inbox->wakeups();
    run->items_before = run->inbox->tasks_run();
    run->pool = std::make_unique<runtime::Runtime>(params.threads);
    run->started = Clock::now();
    for (std::size_t lane = 0; lane < params.threads; ++lane) {
        asio::post(run->pool->context(lane), [run, lane] {
            const std::uint64_t first =
                std::min<std::uint64_t>(run->params.window, run->params.per_thread);
            for (std::uint64_t i = 0; i < first; ++i) {
                post_item(run, lane);
            }
        });
    }
    return result;
}

}  // namespace velmor::bench
