#pragma once
// Meeting detection as the set-up step starts it: the detection loop and
// the handler of the microphone-in-use listener's changes. The loop's pass
// and the notification: detection_loop.h.
#include <stop_token>

namespace quelby::host {
class AppHandle;
}
namespace quelby::audio {
struct MicListenerState;
}

namespace quelby::meeting {

// Runs until `stop`: one pass every 1.5 s on the session's sleep.
void meeting_detection_loop(const host::AppHandle& app, std::stop_token stop);

// The microphone-in-use listener's change callback, run on its thread. True
// sets the in-use marks (`last_in_use`, now; the detector's flag) and offers
// a microphone signal; false clears them and records the release.
void meeting_detection_on_mic_change(const host::AppHandle& app, audio::MicListenerState& mic, bool active);

}  // namespace quelby::meeting
