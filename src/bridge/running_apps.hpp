#pragma once
// The application calls running in the process (HTTP requests and WebSocket sessions whose
// application has been started and has not ended), and a hook for when their number has
// fallen far below a peak.
//
// A call whose client left goes on until its application returns, and keeps what it
// holds until then: its task and frames, its scope, its exchange. A wave of departed
// clients whose applications sleep leaves hundreds of such calls behind; the memory they
// free when they end together stays with the process unless a trim follows that moment,
// which need not be when their connections closed (see server/memory_trim.hpp).
//
// Counted on the loop thread, where applications start and end; read on any thread.

#include <cstddef>

namespace velmor::bridge {

// A fall that calls the hook: to half the peak or less and at least this many below it,
// the peak being the most running calls since the last fall that called it. Our choice,
// as for connections (server/memory_trim.hpp): a few hundred calls hold enough for a
// trim to give back something worth its pass over the heap.
inline constexpr std::size_t kRunningAppsFall = 256;

// The application calls running now.
std::size_t running_apps();

// An application was started (loop thread).
void note_app_started();
// A started application ended (loop thread). Calls the fall hook, on this thread, when
// the number falls as kRunningAppsFall says; the hook must only hand the trim to another
// thread.
void note_app_ended();

// One hook per process; nullptr removes it.
using RunningAppsFallHook = void (*)();
void set_running_apps_fall_hook(RunningAppsFallHook hook);

}  // namespace velmor::bridge
