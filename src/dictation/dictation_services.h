#pragma once
// What the capture pipeline calls in parts outside the folder that are wired
// at start-up (meetings, the agent, the scratchpad, the GPU and sidecar
// recognisers, the text monitor), and the dictation session body, which the
// capture start below the delivery sub-folder cannot call. Managed by type
// in the shell; anything unset takes the documented fallback, so a build
// without the part still works.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "dictation/capture_types.h"
#include "host/shell.h"
#include "settings/app_settings.h"
#include "stt_local/decode_options.h"

namespace quelby::dictation {

// An engine's answer: the text (possibly empty) or an error text.
using EngineAnswer = core::Result<std::string>;

// Parakeet's answer: the text and whether the GPU provider failed and the
// run went to the CPU.
struct ParakeetAnswer {
  std::string text;
  bool cpu_fallback = false;
};

struct DictationServices {
  // The dictation session thread's body (it waits for the stop, transcribes
  // and delivers). Unset: the capture is transcribed and the transcript
  // emitted as "transcription-done".
  std::function<void(const host::AppHandle&, settings::AppSettings)> dictation_session;
  // The voice agent's start; the mode is already claimed. Unset: the start
  // fails and the mode goes back to Idle.
  std::function<void(const host::AppHandle&)> start_agent_session;
  // Opens the scratchpad (its microphone thread). Unset: the voice command
  // answers that the scratchpad is not available in this build.
  std::function<void(const host::AppHandle&)> scratchpad_spawn_mic_thread;
  // Meeting control from the hotkeys. Unset: a start fails with
  // "Meeting recording is not available in this build.", a stop does nothing.
  std::function<core::Status(const host::AppHandle&)> meeting_session_start;
  std::function<void(const host::AppHandle&)> handle_meeting_stop;
  // The stored cloud session token of an account. Unset: the session store
  // the shell manages, else none.
  std::function<std::optional<std::string>(const std::string& email)> cloud_secret_get;
  // How long the stage waits for the streaming result, and then for its thread.
  std::chrono::milliseconds streaming_wait{10000};
  std::chrono::milliseconds streaming_join_bound{2000};
  // The GPU whisper server. Unset, or answering none: Whisper in process.
  std::function<std::optional<std::string>(const stt_local::DecodeOptions&, std::span<const float>,
                                           const std::optional<std::string>& prompt)>
      cuda_server_transcribe;
  // The Parakeet sidecar on a WAV file. Unset: Whisper in process.
  std::function<core::Result<ParakeetAnswer>(const std::string& wav_path, const std::string& model_dir,
                                             const std::string& provider, int gpu_device,
                                             const std::optional<std::string>& hotwords_path)>
      parakeet_transcribe;
  // The text around the caret (application name, budget, platform id).
  // Unset: the text-monitor helper.
  std::function<std::optional<std::string>(std::optional<std::string>, std::uint32_t, std::optional<std::uint64_t>)>
      surrounding_field_snapshot;
  // How long a consumer waits for the snapshot worker (a time-out is no text).
  std::chrono::milliseconds snapshot_wait{2500};
  // The folder of history.json and notes.json. Unset: the configuration folder.
  std::optional<std::filesystem::path> config_dir;
};

// The services' config_dir, else the configuration folder.
std::filesystem::path dictation_config_dir(const host::AppHandle& app);

// The services managed in the shell, or the defaults.
std::shared_ptr<const DictationServices> dictation_services(const host::AppHandle& app);

}  // namespace quelby::dictation
