#pragma once
// The auto-stop request the session starters leave for capture start.
#include "audio/audio_state.h"
#include "dictation/dictation_options.h"

namespace quelby::dictation {

// In force (auto-stop on, and for hotkey-driven modes not in "hold"):
// trailing silence from the settings; otherwise a detector that only
// reports speech and does not stop within ten minutes.
audio::AutoStopConfig auto_stop_config_for(const AutoStopOptions& options, bool hotkey_driven = true);

// Fills the capture state's slot for the next capture start.
void leave_auto_stop_request(audio::CaptureState& capture, const audio::AutoStopConfig& config);

}  // namespace quelby::dictation
