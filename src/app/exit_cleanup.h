#pragma once
// The shell's exit clean-up.
#include <chrono>

#include "host/shell.h"

namespace quelby::app {

struct AppState;

// How long the exit waits for in-process decodes to stop.
inline constexpr std::chrono::milliseconds kWhisperJobsExitBound{5000};

// Empties the CUDA server slot (the last holder ends the process), then takes
// the correction watch out and sets its stop flag. The two locks are taken one
// after the other. Then the engine takes no more decodes and the running ones
// are stopped and waited for, at most `whisper_bound`: none may still run
// when the process's static objects are destroyed.
void app_exit_cleanup(AppState& state, std::chrono::milliseconds whisper_bound = kWhisperJobsExitBound);

// The handler of the event loop's run events: on the final exit event runs
// app_exit_cleanup on the AppState in the managed state (nothing without one);
// every other event passes untouched.
void on_app_exit(host::AppHandle& app, const host::RunEvent& event);

}  // namespace quelby::app
