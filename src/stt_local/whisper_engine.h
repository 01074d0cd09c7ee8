#pragma once
// The in-process whisper.cpp engine underneath the cache and the decodes:
// its log routed into ours, the processor check, the decode thread count,
// and owning handles for contexts and decoding states.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/result.h"
#include "stt_local/hardware_profile.h"
#include "stt_local/whisper_context_cache.h"

struct whisper_state;

namespace quelby::stt_local {

// Sends whisper.cpp's and ggml's log lines to ours (target "whisper", debug
// level) instead of standard error, and lets a stop reach the engine inside
// a pass (WhisperStopScope). Idempotent; every entry point below calls it.
void whisper_engine_init();

// The same on a processor the engine can run on, for main before its first
// thread: the registry of ggml's backends is built on its first use, and
// there ggml's CPU backend sets KMP_BLOCKTIME, a write to the environment
// that must not run beside another thread's read. On any other processor
// no load ever happens, so nothing is set up.
void whisper_engine_init_before_threads();

// The library asks whether to go on only after a whole encoder pass, which
// for a 30 s window of a real model takes seconds on a busy processor. While
// a scope lives, every computation this thread runs also stops after the
// step it is in (one matrix product) once `stop(data)` answers true; the
// library's call then fails as an aborted one does. Scopes nest: any of a
// thread's live scopes stops it, the innermost asked first.
class WhisperStopScope {
public:
  using Stop = bool (*)(void* data);
  WhisperStopScope(Stop stop, void* data);
  ~WhisperStopScope();
  WhisperStopScope(const WhisperStopScope&) = delete;
  WhisperStopScope& operator=(const WhisperStopScope&) = delete;

  // One of this thread's scopes says stop.
  static bool stop_requested();

private:
  Stop stop_;
  void* data_;
  WhisperStopScope* outer_;
};

// The engine is built for x86-64-v3 (AVX2, FMA, F16C); an error naming what
// this processor lacks, so a load fails cleanly rather than by an illegal
// instruction.
core::Status whisper_cpu_supported();

// Decode threads: the logical processors capped at 4; 2 when the system
// reports none.
int whisper_thread_count_for(std::uint32_t logical_processors);
// The rule applied to the processors this process may run on (its CPU
// affinity), not all those online.
int whisper_thread_count();

// A decoding state's buffers are large and first touched by its first
// decode, which made a fresh state per dictation cost a quarter of a short
// decode. Each loaded context therefore keeps one idle state: a decode
// takes it (or makes another when it is in use) and gives it back; a state
// is only ever used by one decode at a time, and the idle one goes with the
// context.
struct WhisperStatePool;
struct WhisperStateFree {
  std::shared_ptr<WhisperStatePool> pool;  // null: freed outright
  void operator()(whisper_state* state) const;
};
using WhisperStatePtr = std::unique_ptr<whisper_state, WhisperStateFree>;

// A decoding state of `context` for one decode at a time (the idle one when
// there is one); null when the library cannot make one. Release it before
// the context reference it was made from.
WhisperStatePtr whisper_state_new(const WhisperContextRef& context);

// Loads a model file into a context without a decoding state: CPU only,
// flash attention as `profile` says, no token-level timestamps. The file is
// checked first; every failure is "Failed to load Whisper model" (the cause
// is logged).
core::Result<WhisperContextRef> whisper_context_from_file(const std::filesystem::path& path,
                                                          const HardwareProfile& profile);

}  // namespace quelby::stt_local
