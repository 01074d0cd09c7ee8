#pragma once
// Command mode: a capture whose speech the language model classifies into a
// voice command, which the program then carries out instead of typing text.
#include <string_view>

#include "audio/audio_state.h"
#include "dictation/dictation_options.h"
#include "settings/app_settings.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

// On a press of the command hotkey; the capture is already claimed for Command. Every
// outcome goes to the pill, events and the log; a start that cannot record
// puts the mode back to Idle.
void start_command_mode(const host::AppHandle& app);

// The dictation's auto-stop, with speech counting from 300 ms: a command can
// be a single short word.
audio::AutoStopConfig command_auto_stop_config(const AutoStopOptions& options);

// The session thread's body: waits for the recording to end, transcribes,
// classifies, runs the command and shows its result.
void command_session(const host::AppHandle& app, settings::AppSettings settings);

}  // namespace quelby::dictation
