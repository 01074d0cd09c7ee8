#pragma once
// Local speech recognition's share of the shared application state: the
// loaded Whisper model, the GPU server, and when each was last used (for
// the idle unload).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "core/thread_group.h"
#include "stt_local/whisper_context_cache.h"
#include "stt_local/whisper_download.h"

namespace quelby::stt_local {

class CudaServerProcess;

using Instant = std::chrono::steady_clock::time_point;

// The language "auto" decodes last detected; emptied when one comes back
// without text. Held across a detection, so concurrent "auto" decodes share
// the first one's answer.
using CachedAutoLanguage = core::Guarded<std::optional<std::string>>;

struct SttLocalState {
  // A shared cell: pre-warm, idle unload and model deletion keep their own
  // reference. Its mutex is held during a model load, never during a decode.
  std::shared_ptr<core::Guarded<WhisperContextCache>> whisper_context_cache =
      std::make_shared<core::Guarded<WhisperContextCache>>();
  // The last successful local dictation transcription (the idle unload's clock).
  core::Guarded<std::optional<Instant>> whisper_last_used;
  CachedAutoLanguage cached_auto_language;
  // How often a transcription fell back from the GPU to the CPU; only grows.
  std::atomic<std::uint32_t> gpu_fallback_count{0};
  // The last holder of the server ends its process.
  core::SharedSlot<CudaServerProcess> cuda_server;
  // When the last server start failed (the hold-off before another try).
  core::Guarded<std::optional<Instant>> cuda_server_last_failure;
  // Where and how model files are fetched; start-up reads the environment
  // before the state is shared.
  WhisperDownloadConfig whisper_download;
  // The Whisper models whose download runs now.
  RunningDownloads whisper_downloads;
  // The loads started by a change of the configured model, one thread each.
  // Declared last: destroyed first, it stops and joins them while the cells
  // they hold are still alive.
  core::ThreadGroup model_change_threads;
};

}  // namespace quelby::stt_local
