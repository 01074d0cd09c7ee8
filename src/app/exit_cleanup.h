#pragma once
// The shell's exit clean-up.
#include "host/shell.h"

namespace quelby::app {

struct AppState;

// Empties the CUDA server slot (the last holder ends the process), then takes
// the correction watch out and sets its stop flag. The two locks are taken one
// after the other.
void app_exit_cleanup(AppState& state);

// The handler of the event loop's run events: on the final exit event runs
// app_exit_cleanup on the AppState in the managed state (nothing without one);
// every other event passes untouched.
void on_app_exit(host::AppHandle& app, const host::RunEvent& event);

}  // namespace quelby::app
