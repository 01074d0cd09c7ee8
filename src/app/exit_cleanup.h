#pragma once
// The shell's exit clean-up.
#include <chrono>

#include "host/shell.h"

namespace quelby::app {

struct AppState;

// How long the exit waits for in-process decodes and then the meeting's
// threads to stop: the engine stops a decode within one step of a pass, so
// this is only reached by work that cannot stop.
inline constexpr std::chrono::milliseconds kExitCleanupBound{1500};
// What the meeting's threads get at least, however long the decodes took.
inline constexpr std::chrono::milliseconds kMeetingThreadsExitBound{300};

// Empties the CUDA server slot (the last holder ends the process), then takes
// the correction watch out and sets its stop flag. The two locks are taken one
// after the other. Then the engine takes no more decodes and the running ones
// are stopped and waited for, then the meeting's threads (recording,
// finalisation, post-processing) are stopped and joined, all within `bound`
// (the meeting's threads at least kMeetingThreadsExitBound): none may still
// run when the rest of the state, and then the process's static objects, are
// destroyed. What misses the bound is left to the reaper.
void app_exit_cleanup(AppState& state, std::chrono::milliseconds bound = kExitCleanupBound);

// The handler of the event loop's run events: on the final exit event runs
// app_exit_cleanup on the AppState in the managed state (nothing without one);
// every other event passes untouched.
void on_app_exit(host::AppHandle& app, const host::RunEvent& event);

}  // namespace quelby::app
