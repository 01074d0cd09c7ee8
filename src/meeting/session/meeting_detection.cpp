#include "meeting/session/meeting_detection.h"

#include <chrono>

#include "audio/audio_state.h"
#include "core/log.h"
#include "core/thread.h"
#include "host/shell.h"
#include "meeting/live/live_events.h"
#include "meeting/meeting_state.h"
#include "meeting/session/live_finals.h"
#include "settings/current_settings.h"

namespace quelby::meeting {
namespace {
constexpr std::string_view kTarget = "quelby::meeting";
}

void meeting_detection_loop(const host::AppHandle&, std::stop_token stop) { core::wait_for_stop(std::move(stop)); }

void meeting_detection_on_mic_change(const host::AppHandle&, audio::MicListenerState& mic, bool active) {
  const auto now = std::chrono::steady_clock::now();
  if (!active) {
    mic.last_in_use.set(std::nullopt);
    mic.last_released.set(now);
    return;
  }
  mic.last_in_use.set(now);
  // A detection poll needs the detector, which this build does not have.
  core::log::debug(kTarget, "[meeting] microphone in use; no meeting detector on this build");
}

void listen_meeting_realtime_final(const host::AppHandle& app) {
  // Once for the process: a second listener would commit every final twice.
  app.listen(std::string(kRealtimeFinalEvent), [app](const host::Event& event) {
    auto state = app.state<MeetingState>();
    if (!state) return;
    on_meeting_realtime_final(app, *state, event.payload, settings::current_settings(app).language);
  });
}

}  // namespace quelby::meeting
