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
#include <vector>

#include <functional>

#include "core/guarded.h"
#include "core/process_launcher.h"
#include "host/gpu.h"
#include "core/thread_group.h"
#include "stt_local/cuda_install.h"
#include "stt_local/parakeet_download.h"
#include "stt_local/parakeet_transcribe.h"
#include "stt_local/diarization_models.h"
#include "stt_local/llm_model_files.h"
#include "stt_local/whisper_context_cache.h"
#include "stt_local/whisper_download.h"
#include "stt_local/whisper_jobs.h"

namespace quelby::stt_local {

class CudaServer;

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kCudaHealthTimeout{2000};

// The GPU server's fixed values; tests shorten the waits and move the ports.
struct CudaServerOptions {
  std::uint16_t first_port = 8178;
  std::uint16_t last_port = 8199;
  std::chrono::milliseconds ready_timeout{30'000};
  std::chrono::milliseconds ready_poll{200};
  std::chrono::milliseconds health_timeout = kCudaHealthTimeout;
  std::chrono::milliseconds hold_off{300'000};
  std::chrono::milliseconds upload_timeout{300'000};
  // The "--help" run of the runtime probe, and how long its answer is reused.
  std::chrono::milliseconds probe_timeout{10'000};
  std::chrono::milliseconds probe_reuse{60'000};
  // The clock of the hold-off; unset: the steady clock.
  std::function<Instant()> now;
  Instant current() const { return now ? now() : std::chrono::steady_clock::now(); }
};

// The language "auto" decodes last detected; emptied when one comes back
// without text. Held across a detection, so concurrent "auto" decodes share
// the first one's answer.
using CachedAutoLanguage = core::Guarded<std::optional<std::string>>;

// The last runtime probe of the installed server.
struct CudaProbeEntry {
  std::string exe_path;
  Instant made{};
  bool runtime_verified = false;
  std::vector<std::string> missing_libs;
  std::vector<std::string> lib_search_paths;
};

struct SttLocalState {
  // A shared cell: pre-warm, idle unload and model deletion keep their own
  // reference. Its mutex is held during a model load, never during a decode.
  std::shared_ptr<core::Guarded<WhisperContextCache>> whisper_context_cache =
      std::make_shared<core::Guarded<WhisperContextCache>>();
  // The last successful local dictation transcription (the idle unload's clock).
  core::Guarded<std::optional<Instant>> whisper_last_used;
  CachedAutoLanguage cached_auto_language;
  // Every in-process decode runs inside it; the exit closes it.
  std::shared_ptr<WhisperJobs> whisper_jobs = std::make_shared<WhisperJobs>();
  // How often a transcription fell back from the GPU to the CPU; only grows.
  std::atomic<std::uint32_t> gpu_fallback_count{0};
  // The last holder of the server ends its process. Locked before
  // cuda_server_last_failure, and held for a whole start.
  core::SharedSlot<CudaServer> cuda_server;
  // When the last server start or use failed (the hold-off before another try).
  core::Guarded<std::optional<Instant>> cuda_server_last_failure;
  CudaServerOptions cuda_options;
  // Held for a whole probe run (bounded by probe_timeout).
  core::Guarded<std::optional<CudaProbeEntry>> cuda_probe_cache;
  // One install at a time: they share the download file and scratch folder.
  std::atomic<bool> cuda_install_running{false};
  // Where the server's release comes from and the key it is signed with;
  // start-up reads the environment before the state is shared.
  CudaReleaseConfig cuda_release;
  // How `nvidia-smi` is found and bounded for the hardware report.
  host::GpuProbeOptions gpu_probe;
  // Starts the server from a thread that lives as long as this state, so
  // the kernel ends the server with this process (however it ends).
  core::ProcessLauncher cuda_launcher;
  // Where and how model files are fetched; start-up reads the environment
  // before the state is shared.
  WhisperDownloadConfig whisper_download;
  // The Whisper models whose download runs now.
  RunningDownloads whisper_downloads;
  // Where the Parakeet archive comes from (start-up reads the environment),
  // the one download of it that may run, and how its recogniser is run.
  ParakeetDownloadConfig parakeet_download;
  RunningDownloads parakeet_downloads;
  SherpaSidecarOptions parakeet_sidecar;
  // The engine benchmark's capture: unset, two seconds of sleep; tests wait
  // on their own condition instead.
  std::function<void()> benchmark_capture_wait;
  // Where the diarization models and program come from.
  DiarizationDownloadConfig diarization_download;
  // Where local language-model files come from.
  LocalLlmDownloadConfig llm_download;
  // The loads started by a change of the configured model, one thread each.
  // Declared last: destroyed first, it stops and joins them while the cells
  // they hold are still alive.
  core::ThreadGroup model_change_threads;
};

}  // namespace quelby::stt_local
