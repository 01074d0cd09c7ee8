#pragma once
// Meeting detection as the set-up step starts it: the detection loop, the
// microphone-in-use listener that feeds it, and the listener of final
// real-time transcripts. The detector is not built yet: the loop waits for
// the stop request, the listener reports no change and the realtime
// listener subscribes to nothing.
#include <functional>
#include <stop_token>

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

// Runs until `stop`.
void meeting_detection_loop(const host::AppHandle& app, std::stop_token stop);

// Told whether some application now uses the microphone.
using MicUseCallback = std::function<void(bool in_use)>;

// Starts the microphone-in-use monitor; its failures are its own to log.
void win_mic_listener_start(MicUseCallback callback);

void listen_meeting_realtime_final(const host::AppHandle& app);

}  // namespace quelby::meeting
