#include "meeting/session/meeting_detection.h"

#include <chrono>

#include "audio/audio_state.h"
#include "core/log.h"
#include "core/thread.h"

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

void listen_meeting_realtime_final(const host::AppHandle&) {
  core::log::debug(kTarget, "[meeting] no real-time transcripts on this build");
}

}  // namespace quelby::meeting
