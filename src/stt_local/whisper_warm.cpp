#include "stt_local/whisper_warm.h"

#include <condition_variable>
#include <mutex>

#include "core/log.h"

namespace quelby::stt_local {

void whisper_prewarm(std::stop_token) {
  core::log::debug("quelby::stt_local", "[whisper] pre-warm: no local model on this build");
}

void whisper_idle_unload_timer(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace quelby::stt_local
