/*
 * Logs one line for the pre-warm and returns, while the idle timer just blocks until stop is
 * requested.
 */
#include "stt_local/whisper_warm.h"

#include "core/log.h"
#include "core/thread.h"

namespace quelby::stt_local {

void whisper_prewarm(std::stop_token) {
  core::log::debug("quelby::stt_local", "[whisper] pre-warm: no local model on this build");
}

void whisper_idle_unload_timer(std::stop_token stop) { core::wait_for_stop(std::move(stop)); }

}  // namespace quelby::stt_local
