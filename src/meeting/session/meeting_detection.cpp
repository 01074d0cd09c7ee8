#include "meeting/session/meeting_detection.h"

#include <chrono>

#include "audio/audio_state.h"
#include "core/log.h"
#include "core/thread.h"

namespace quelby::meeting {
namespace {
constexpr std::string_view kTarget = "quelby::meeting";
}

void listen_meeting_realtime_final(const host::AppHandle&) {
  core::log::debug(kTarget, "[meeting] no real-time transcripts on this build");
}

}  // namespace quelby::meeting
