#include "bridge/app_run.hpp"

#include <array>
#include <asio/post.hpp>
#include <list>
#include <new>
#include <utility>
#include <vector>

#include "bridge/app_coroutine.hpp"
#include "bridge/app_error_log.hpp"
#include "bridge/app_run_loop.hpp"
#include "bridge/running_apps.hpp"
#include "bridge/shared_app.hpp"
#include "py/asyncio_bridge.hpp"
#include "runtime/home_post.hpp"

namespace velmor::bridge {

static_assert(sizeof(AppRun::LoopSide) <= 10 * sizeof(void*), "grow AppRun::kLoopSideSize");

namespace {

// How many abandoned runs (see note_network_gone) one loop keeps running before it cancels
// the oldest. Each costs a few KB while it runs (its task and coroutine, scope, callables,
// exchange, and the request task on its network thread), so this bound keeps them to a few
// MB; it is far above what clients that merely close pages and streams leave behind at
// once, and near the most streams a few HTTP/2 connections may have open.
constexpr std::size_t kAbandonedRunLimit = 1000;

// The abandoned runs of this loop thread, oldest first. Allocated once per loop thread and
// never freed: at the thread's exit it may still hold runs whose Python objects must not be
// released then.
struct AbandonedRuns {
    std::list<std::shared_ptr<AppRun>> runs;
};
thread_local AbandonedRuns* t_abandoned = nullptr;

AbandonedRuns& abandoned_runs() {
    if (t_abandoned == nullptr) {
        t_abandoned = new AbandonedRuns();
    }
    return *t_abandoned;
}

// Loop thread: asks the task to stop (it is cancelled at its next step).
void cancel_task(const py::PyRef& task) {
    if (!task) {
        return;  // ended already, or never started
    }
    py::PyRef done = py::PyRef::steal(PyObject_CallMethod(task.get(), "cancel", nullptr));
    if (!done) {
        PyErr_Clear();
    }
}

}  // namespace

AppRun::AppRun(std::shared_ptr<const py::TaskLocals> locals, asio::any_io_executor executor,
               RequestAdmission admission)
    : locals_(std::move(locals)), executor_(std::move(executor)), admission_(std::move(admission)) {
    new (loop_storage_) LoopSide();
}

AppRun::~AppRun() {
    loop_side().~LoopSide();
}

AppRun::LoopSide& AppRun::loop_side() {
    return *std::launder(reinterpret_cast<LoopSide*>(loop_storage_));
}

AppState AppRun::app_state() {
    return app_state_.load(std::memory_order_acquire);
}

VoidResult AppRun::take_app_result() {
    if (app_state_.load(std::memory_order_acquire) == AppState::Pending) {
        return VoidResult{};  // nothing stored yet
    }
    // Stored before the state was published and never written again: only this side reads
    // it now.
    return std::move(app_result_);
}

void AppRun::end_hold(std::atomic<bool>& released) {
    if (released.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        admission_.release();
    }
}

void AppRun::release_network_hold() {
    if (network_released_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        admission_.release();
        return;
    }
    // The application still runs without anyone to answer. Rare: a request's network side
    // normally waits for its application.
    if (tracks_abandonment_ && !kept_after_fault_.load(std::memory_order_relaxed)) {
        locals_->post([self = shared_from_this()] { self->note_network_gone(); });
    }
}

// A run is abandoned when its network side let go (the client left, its stream was reset,
// its connection closed) before the application sent the end of its response, while the
// application still runs. It has been told (receive() gives the disconnect, send() raises),
// and most applications stop then; one that does not keeps a task, its memory and its
// admission for nobody. A client that reconnects can leave such runs behind without limit,
// so each loop keeps at most kAbandonedRunLimit of them and cancels the oldest past that.
// A run whose client is still there, or that finished its response and goes on with work of
// its own, is never counted.
void AppRun::note_network_gone() {
    LoopSide& loop = loop_side();
    if (loop.app_done || !loop.task || loop.response_sent || loop.abandoned ||
        kept_after_fault_.load(std::memory_order_relaxed)) {
        return;  // over, not started (its start is skipped), or not abandoned
    }
    AbandonedRuns& abandoned = abandoned_runs();
    loop.abandoned_at = abandoned.runs.insert(abandoned.runs.end(), shared_from_this());
    loop.abandoned = true;
    while (abandoned.runs.size() > kAbandonedRunLimit) {
        std::shared_ptr<AppRun> oldest = std::move(abandoned.runs.front());
        abandoned.runs.pop_front();
        oldest->loop_side().abandoned = false;
        cancel_task(oldest->loop_side().task);
    }
}

void AppRun::note_response_sent() {
    loop_side().response_sent = true;
}

void AppRun::note_late_response_end() {
    LoopSide& loop = loop_side();
    loop.response_sent = true;
    if (loop.abandoned) {
        loop.abandoned = false;
        abandoned_runs().runs.erase(loop.abandoned_at);  // the caller holds this run
    }
}

void AppRun::set_app_result(AppState state, VoidResult result) {
    if (!result) {
        if (auto* python = result.error().get_if<PythonError>()) {
            python->exception.reset();  // released here: this is the loop thread
        }
    }
    // Only the loop thread stores an outcome, so the state alone says whether one stands.
    if (app_state_.load(std::memory_order_relaxed) != AppState::Pending) {
        // The first outcome stands (a task that ended inside a factory that then failed):
        // the network side may already be reading it.
        return;
    }
    VoidResult told = result;
    app_result_ = std::move(result);
    app_state_.store(state, std::memory_order_release);
    on_app_result(told);
    // Called from inside the task's last step, which holds its own reference.
    LoopSide& loop = loop_side();
    loop.app_done = true;
    loop.send_after_close.reset();
    if (loop.counted) {
        loop.counted = false;
        note_app_ended();
    }
    if (loop.abandoned) {
        loop.abandoned = false;
        abandoned_runs().runs.erase(loop.abandoned_at);  // the caller holds this run
    }
    py::PyRef task = std::move(loop.task);
    end_hold(app_released_);
    wake_driver_from_loop();
}

void AppRun::cancel_app() {
    locals_->post([self = shared_from_this()] {
        py::PyRef task = self->loop_side().task.clone();
        cancel_task(task);
    });
}

namespace {

// The driver wake-ups of one loop iteration, grouped by the network thread (io_context) the
// drivers run on. Loop thread only.
struct WakeBatch {
    asio::any_io_executor executor;
    // Freed by the network thread that runs the batch: its storage returns to this thread.
    std::vector<std::shared_ptr<AppRun>, HomeAllocator<std::shared_ptr<AppRun>>> runs;
};
constexpr std::size_t kWakeBatchReserve = 32;
thread_local std::vector<WakeBatch> t_wake_batches;
thread_local std::vector<WakeBatch> t_wake_spare;  // the last batch's storage, reused

// One post per network thread for the whole batch; the notifications then run on that
// thread, so resuming each driver is a local post there. Notifying from the loop thread
// instead cost a cross-thread post (an allocation on the loop thread, freed on the network
// thread, and a scheduler lock) per request.
void send_wake_batches() {
    std::vector<WakeBatch> batches;
    batches.swap(t_wake_spare);
    batches.swap(t_wake_batches);
    for (auto& batch : batches) {
        for (const auto& run : batch.runs) {
            run->loop_side().wake_batched = false;
        }
        runtime::post_home_allocated(batch.executor, [runs = std::move(batch.runs)] {
            for (const auto& run : runs) {
                run->wake_driver();
            }
        });
    }
    batches.clear();
    t_wake_spare.swap(batches);
}

}  // namespace

void AppRun::wake_driver_from_loop() {
    if (loop_side().wake_batched) {
        return;
    }
    loop_side().wake_batched = true;
    const bool first = t_wake_batches.empty();
    WakeBatch* batch = nullptr;
    for (auto& b : t_wake_batches) {
        if (b.executor == executor_) {
            batch = &b;
            break;
        }
    }
    if (batch == nullptr) {
        batch = &t_wake_batches.emplace_back(WakeBatch{executor_, {}});
        // One allocation for a typical batch rather than a regrowth per doubling.
        batch->runs.reserve(kWakeBatchReserve);
    }
    batch->runs.push_back(shared_from_this());
    if (first) {
        locals_->inbox->defer_to_end_of_iteration(send_wake_batches);
    }
}

bool AppRun::ended() {
    return (end_flags_.load(std::memory_order_acquire) & kEnded) != 0;
}

bool AppRun::expect_disconnect_waiter() {
    const std::uint8_t before = end_flags_.fetch_or(kWaited, std::memory_order_acq_rel);
    if ((before & kEnded) != 0) {
        return false;
    }
    if ((before & (kWaited | kWatchSet)) == kWatchSet) {
        // The first waiter, with a watch in place: the watch is this thread's now (the
        // network side leaves it alone once it sees kWaited).
        runtime::post_home_allocated(executor_, std::exchange(start_watch_, nullptr));
    }
    return true;
}

void AppRun::watch_when_awaited(std::move_only_function<void()> start) {
    if (!start) {
        const std::uint8_t before =
            end_flags_.fetch_and(static_cast<std::uint8_t>(~kWatchSet), std::memory_order_acq_rel);
        if ((before & (kWaited | kWatchSet)) == kWatchSet) {
            // Never taken: still the network side's. Dropped last, as a local: it may hold
            // the last reference to this run.
            std::move_only_function<void()> dropped = std::exchange(start_watch_, nullptr);
        }
        return;
    }
    start_watch_ = std::move(start);
    const std::uint8_t before = end_flags_.fetch_or(kWatchSet, std::memory_order_acq_rel);
    if ((before & kWaited) != 0) {
        // A receive() waited before the watch was set; nothing on the loop side takes it
        // any more, so start it from here (unless the call is over).
        std::move_only_function<void()> now = std::exchange(start_watch_, nullptr);
        if ((before & kEnded) == 0) {
            asio::post(executor_, std::move(now));
        }
    }
}

void AppRun::mark_ended() {
    if (ended()) {
        return;  // never reset: a later call has nothing to do
    }
    const std::uint8_t before = end_flags_.fetch_or(kEnded, std::memory_order_acq_rel);
    if ((before & kEnded) != 0 || (before & kWaited) == 0) {
        return;  // ended already, or nothing waits on the loop thread
    }
    // Waiting receive() futures live on the loop thread; complete them there.
    locals_->post([self = shared_from_this()] {
        LoopSide& loop = self->loop_side();
        auto waiters = std::move(loop.disconnect_waiters);
        for (auto& future : waiters) {
            if (!py::future_cancelled(future.get())) {
                py::PyRef event = loop.disconnect_event();
                if (!event) {
                    py::future_set_exception(future.get(), py::fetch_exception());
                } else {
                    py::future_set_result(future.get(), std::move(event));
                }
            }
        }
    });
}

namespace {

// Not from a specification: how many exceptions of a chain are looked at for the departure
// error. Frameworks wrap it once or twice; a longer chain, or one that loops (assigning
// __context__ or __cause__ can close a cycle), is not followed further.
constexpr std::size_t kChainLookLimit = 32;

// Whether `departure` is `exception` itself or an exception its chain of causes and
// contexts leads to. Both links are followed: a framework may raise its own exception from
// the one send() raised, or while handling it. Both borrowed; `departure` may be null.
bool chain_holds(PyObject* exception, PyObject* departure) {
    if (departure == nullptr) {
        return false;
    }
    // Each look takes one and adds at most two, so the stack never outgrows this.
    std::array<PyObject*, kChainLookLimit + 2> todo{};
    std::size_t pending = 0;
    todo[pending++] = exception;
    for (std::size_t looked = 0; pending > 0 && looked < kChainLookLimit; ++looked) {
        PyObject* current = todo[--pending];
        if (current == departure) {
            return true;
        }
        // New references, dropped at once: `current` holds its links, and no Python code
        // runs during the walk to change them.
        for (PyObject* linked : {PyException_GetCause(current), PyException_GetContext(current)}) {
            if (linked != nullptr) {
                Py_DECREF(linked);
                todo[pending++] = linked;
            }
        }
    }
    return false;
}

// Logs an application exception (not a cancellation or an exit: those are not failures of
// the application's code) for the request.
void log_failure(AppRun& run, const RequestContext& request, const VoidResult& outcome) {
    if (outcome) {
        return;
    }
    const auto* python = outcome.error().get_if<PythonError>();
    auto* exc = python != nullptr ? static_cast<PyObject*>(python->exception.get()) : nullptr;
    if (exc == nullptr || !PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
        return;
    }
    if (chain_holds(exc, run.loop_side().send_after_close.get())) {
        // Our own error from a send() after the client left, let through or wrapped by a
        // framework (which raises its own disconnect error while handling ours): the
        // application did nothing wrong, and an event stream closed by a browser tab is no
        // failure.
        log_client_left(run, request, exc);
        return;
    }
    log_app_exception(run, request, exc);
}

}  // namespace

py::PyRef send_after_close_error(AppRun& run) {
    py::PyRef exception = py::error_to_exception(AsgiError::send_after_close());
    // Kept only while the application runs: its end drops it. A send() from work the
    // application left behind would otherwise keep the exception, whose traceback holds the
    // frames that hold the callables that hold this run, a cycle the collector cannot see.
    if (exception && !run.loop_side().app_done) {
        run.loop_side().send_after_close = exception.clone();
    }
    return exception;
}

bool skip_start_after_client_left(AppRun& run) {
    if (!run.take_start()) {
        return false;
    }
    // The request is over before anything was asked of the application (an HTTP/2 stream
    // reset in the packet that opened it, a client gone while the start waited in the
    // loop's queue): starting it only to tell it at once would cost a task for nothing.
    run.set_app_result(AppState::Finished,
                       fail(IoError::custom("the client left before the application started")));
    return true;
}

void launch_app(std::shared_ptr<AppRun> run, std::shared_ptr<RequestContext> request,
                py::PyRef scope, py::PyRef receive, py::PyRef send) {
    const SharedApp& shared = request->connection.app();
    auto start_failed = [&] {
        VoidResult error = fail(py::fetch_python_error());
        log_failure(*run, *request, error);
        run->set_app_result(AppState::StartFailed, std::move(error));
    };
    if (!scope || !receive || !send) {
        return start_failed();
    }
    py::PyRef context = py::PyRef::steal(PyContext_Copy(shared.locals->context.get()));
    if (!context) {
        return start_failed();
    }
    // The outcome is reported from inside the task's last step; the run keeps the task
    // referenced until then (asyncio itself holds running tasks only weakly).
    // The outcome callback holds the run alone (the request waits in the loop side), small
    // enough to be stored without an allocation of its own.
    AppRun& target = *run;
    target.loop_side().request = request;
    // Running from here until set_app_result, however the start ends.
    target.loop_side().counted = true;
    note_app_started();
    py::PyRef task =
        call_app(shared.app.get(), shared.locals->loop.get(), context.get(), scope.get(),
                 receive.get(), send.get(), [run](VoidResult outcome) mutable {
                     auto finished = std::move(run->loop_side().request);
                     log_failure(*run, *finished, outcome);
                     run->set_app_result(AppState::Finished, std::move(outcome));
                 });
    if (!task) {
        target.loop_side().request.reset();
        return start_failed();
    }
    if (!target.loop_side().app_done) {
        target.loop_side().task = std::move(task);
    }
}

}  // namespace velmor::bridge
