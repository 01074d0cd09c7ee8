#pragma once
// The two long-lived threads of the local Whisper engine that start-up runs.
// There is no in-process Whisper on this build: the pre-warm has no model to
// load and the idle timer has nothing to free.
#include <stop_token>

namespace quelby::stt_local {

// Loads the configured model and runs one warm decoding pass, then ends.
void whisper_prewarm(std::stop_token stop);

// Frees the loaded model after the idle time-out; runs until `stop`.
void whisper_idle_unload_timer(std::stop_token stop);

}  // namespace quelby::stt_local
