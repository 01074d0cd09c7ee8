#pragma once
// Freeing the loaded Whisper model and the GPU server, on the user's request
// (`unload_cuda_server`) or after a time without local dictation (the idle
// timer). Both empty the server slot, its failure time, the model cache and
// the last-use time, one lock at a time; a decode or transcription that
// still holds a reference finishes against it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "core/thread.h"
#include "stt_local/stt_local_state.h"

namespace quelby::commands {
class ArmRegistry;
}
namespace quelby::settings {
struct SettingsState;
}

namespace quelby::stt_local {

// The dictation's local stage calls this after every successful local
// Whisper transcription (GPU server or in process): the idle timer's clock.
// Nothing else sets it, so a model only pre-warmed, or used by meetings, tests
// or the benchmark, is never unloaded by the timer.
void whisper_mark_used(SttLocalState& stt, Instant now = std::chrono::steady_clock::now());

// The four fields emptied in order, each under its own lock.
void whisper_release_memory(SttLocalState& stt);

// `unload_cuda_server`: the release, logged.
void unload_cuda_server(SttLocalState& stt);

// One check of the idle timer at `now` with the setting `minutes`: releases
// when something is loaded, it was used, and at least minutes x 60 s have
// passed since. Answers whether it released.
bool whisper_idle_unload_tick(SttLocalState& stt, std::uint32_t minutes, Instant now);

struct IdleUnloadOptions {
  std::chrono::milliseconds period{std::chrono::minutes(1)};
  core::SleepOrStop sleep = core::sleep_or_stop;
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
};

// The idle-unload thread: a check every period until `stop`.
void whisper_idle_unload_timer(SttLocalState& stt, settings::SettingsState& settings, std::stop_token stop,
                               const IdleUnloadOptions& options = {});

// `unload_cuda_server`.
void register_whisper_release_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
