#include "meeting/meeting_detection.h"

#include "core/log.h"
#include "core/thread.h"

namespace quelby::meeting {
namespace {
constexpr std::string_view kTarget = "quelby::meeting";
}

void meeting_detection_loop(const host::AppHandle&, std::stop_token stop) { core::wait_for_stop(std::move(stop)); }

void win_mic_listener_start(MicUseCallback) {
  core::log::debug(kTarget, "[meeting] no microphone-in-use monitor on this build");
}

void listen_meeting_realtime_final(const host::AppHandle&) {
  core::log::debug(kTarget, "[meeting] no real-time transcripts on this build");
}

}  // namespace quelby::meeting
