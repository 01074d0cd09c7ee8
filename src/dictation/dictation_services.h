#pragma once
// What the capture pipeline calls in parts that are wired at start-up (the
// later capture modes, meetings, media sessions, the cloud and sidecar
// recognisers). Managed by type in the shell; anything unset takes the
// documented fallback, so a build without the part still works.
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

namespace quelby::dictation {

// An engine's answer: the text (possibly empty) or an error text.
using EngineAnswer = core::Result<std::string>;

// Parakeet's answer: the text and whether the GPU provider failed and the
// run went to the CPU.
struct ParakeetAnswer {
  std::string text;
  bool cpu_fallback = false;
};

// What the enhancement step gets, and what it gives back.
struct EnhancementRequest {
  std::string formatted_text;
  std::string mode;
  std::string custom_prompt;
  std::optional<std::string> app_name;
  std::string app_category;
};
struct EnhancementResult {
  std::string final_text;
  bool streamed = false;  // the text is already typed
  // Streamed: why pieces of the answer could not be typed. The final text
  // still holds them, so the text is not lost.
  std::optional<std::string> typing_error = std::nullopt;
};

struct DictationServices {
  // The dictation session thread's body (it waits for the stop, transcribes
  // and delivers). Unset: the capture is transcribed and the transcript
  // emitted as "transcription-done".
  std::function<void(const host::AppHandle&, settings::AppSettings)> dictation_session;
  // The starts of the other modes; the mode is already claimed. Unset: the
  // start fails and the mode goes back to Idle.
  std::function<void(const host::AppHandle&)> start_command_mode;
  std::function<void(const host::AppHandle&)> start_instruction_mode;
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
  // Starts the capture's cloud streaming session. Unset: no streaming; the
  // capture is transcribed in one piece.
  struct StreamingRequest {
    std::string token;
    std::optional<std::string> language;
    std::vector<std::string> key_terms;
    std::optional<std::string> session_id;
  };
  std::function<core::Result<std::shared_ptr<StreamingHandle>>(const host::AppHandle&, StreamingRequest)>
      start_cloud_streaming;
  // How long the stage waits for the streaming result, and then for its thread.
  std::chrono::milliseconds streaming_wait{10000};
  std::chrono::milliseconds streaming_join_bound{2000};
  // The GPU whisper server. Unset, or answering none: Whisper in process.
  std::function<std::optional<std::string>(const settings::AppSettings&, std::span<const float>,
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
  // ---- after the transcript: enhancement, delivery and record ----
  // Whether a language model will rework the text (it then leaves lists and
  // paragraphs to the model), and the rework itself. Unset: no model runs
  // and the formatted text is the final text.
  std::function<bool(const host::AppHandle&, const settings::AppSettings&)> llm_ready;
  std::function<EnhancementResult(const host::AppHandle&, const settings::AppSettings&, const EnhancementRequest&)>
      enhance;
  // The folder of history.json and notes.json. Unset: the configuration folder.
  std::optional<std::filesystem::path> config_dir;
  // Watches the field after a delivered paste (final text, target id).
  // Unset: no correction watch.
  std::function<void(const host::AppHandle&, const std::string& text, std::optional<std::uint64_t> target)>
      watch_for_corrections;
  // Vocabulary mining on the cleaned transcript. Unset: nothing is mined.
  std::function<void(const host::AppHandle&, const std::string& cleaned)> mine_word_suggestions;
};

// The services' config_dir, else the configuration folder.
std::filesystem::path dictation_config_dir(const host::AppHandle& app);

// The services managed in the shell, or the defaults.
std::shared_ptr<const DictationServices> dictation_services(const host::AppHandle& app);

}  // namespace quelby::dictation
