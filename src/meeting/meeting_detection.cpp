#include "meeting/meeting_detection.h"

#include <condition_variable>
#include <mutex>

#include "core/log.h"

namespace quelby::meeting {
namespace {
constexpr std::string_view kTarget = "quelby::meeting";
}

void meeting_detection_loop(const host::AppHandle&, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

void win_mic_listener_start(MicUseCallback) {
  core::log::debug(kTarget, "[meeting] no microphone-in-use monitor on this build");
}

void listen_meeting_realtime_final(const host::AppHandle&) {
  core::log::debug(kTarget, "[meeting] no real-time transcripts on this build");
}

}  // namespace quelby::meeting
