#pragma once
// What the pipeline below the arms and thread entries reads of the settings,
// as small records with the settings' own defaults, built once from the
// capture's settings by `dictation_options_from_settings`; and the sink its
// events go to. The functions below never see the whole settings record or
// the shell.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/feature_config.h"
#include "settings/settings_lists.h"
#include "stt_local/decode_options.h"
#include "text/text_options.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::settings {
struct AppSettings;
}

namespace quelby::dictation {

// An event for the front end: its name and JSON payload. The arms and
// threads send them through the shell (app_events); tests record them.
using EventSink = std::function<void(std::string_view name, std::string_view payload_json)>;
EventSink app_events(const host::AppHandle& app);

// What a finished dictation leaves behind (record_dictation).
struct RecordOptions {
  bool save_history = true;
  std::uint64_t history_limit = 50;
  std::string language = "en";  // the dictation language
  // Notes are on and either auto-save switch is.
  bool save_note = false;
  std::string notes_notebook = "default";
  // The observation's counts of what the recogniser had to go on.
  std::size_t dictionary_terms = 0;
  std::size_t vocabulary_terms = 0;
  std::string cloud_user_email;  // trimmed; empty: no upload
  bool telemetry = true;         // the telemetry mode is not "off"
  bool operator==(const RecordOptions&) const = default;
};

// The enhancement mode of a dictation from the application profiles
// (effective_mode).
struct ModeOptions {
  bool context_aware = false;
  bool llm_enabled = true;
  std::string llm_mode = "smart";
  std::string llm_custom_prompt;
  std::vector<settings::AppProfile> app_profiles = settings::default_app_profiles();
  bool operator==(const ModeOptions&) const = default;
};

// How the final text is pasted (dictation_paste_category, the paste).
struct PasteOptions {
  bool auto_paste = true;
  bool focus_aware_paste = true;
  std::string paste_shortcut_override = "auto";  // "auto", "standard" or "terminal"
  bool operator==(const PasteOptions&) const = default;
};

// The cloud recognition of a capture (cloud_batch_enabled,
// cloud_batch_transcribe).
struct CloudOptions {
  bool cloud_stt_enabled = false;
  std::string cloud_user_email;  // as stored; blank: not signed in
  std::string language = "en";
  bool operator==(const CloudOptions&) const = default;
};

// When a capture stops by itself (auto_stop_config_for).
struct AutoStopOptions {
  bool enabled = true;
  std::uint64_t silence_ms = 1200;
  std::string hotkey_mode = "hold";  // "hold" is push-to-talk
  bool operator==(const AutoStopOptions&) const = default;
};

// What the transcription stage reads besides the auto-stop, the cloud and
// the recognisers' options (transcribe_recording).
struct TranscriptionOptions {
  std::string stt_backend = "cloud";  // "parakeet", "cloud", else local Whisper
  float energy_gate = 0.008f;         // centered RMS below it: no speech
  // Agent mode's own engine: "parakeet", "cloud", else local Whisper.
  std::string agent_provider = "cloud";
  bool operator==(const TranscriptionOptions&) const = default;
};

// The language-model rework of a dictation (dictation_llm_connection,
// dictation_llm_ready, enhance_dictation).
struct EnhancementOptions {
  bool llm_enabled = true;
  // The main configuration, its base URL resolved.
  llm::LlmFeatureConfig llm{.inference_mode = "cloud",
                            .provider = "cloud",
                            .api_key = "",
                            .model = "llama-3.3-70b-versatile",
                            .base_url = ""};
  std::string local_llm_base_url = "http://127.0.0.1:8080/v1";
  std::string cloud_user_email;  // as stored: whose cloud session may lend the key
  std::string language = "en";
  bool incremental_paste = false;  // a streamed answer is typed piece by piece
  std::string telemetry_mode = "standard";
  std::uint32_t telemetry_sample_rate = 1;
  bool operator==(const EnhancementOptions&) const = default;
};

// The end of a dictation (dictation_statistics).
struct StatisticsOptions {
  bool gamification = true;       // flame tiers
  bool voice_profile = true;      // the voice profile follows the totals
  bool notify_done = false;       // an OS notification when the window is not focused
  bool auto_paste = true;         // the pill says "Inserted", else "Copied"
  bool operator==(const StatisticsOptions&) const = default;
};

// What the voice commands may start (execute_launch_command).
struct LaunchOptions {
  std::vector<settings::VoiceLaunchEntry> allowlist;
  bool any_installed = true;  // also any application of the start menu
  std::string spotify_client_id;
  std::string spotify_client_secret;
  bool operator==(const LaunchOptions&) const = default;
};

// The capture's microphone and what it does to playing media.
struct MicrophoneOptions {
  std::string device = "default";
  bool media_pause = true;  // playing media pauses while the capture records
  bool operator==(const MicrophoneOptions&) const = default;
};

struct DictationOptions {
  AutoStopOptions auto_stop;
  MicrophoneOptions microphone;
  TranscriptionOptions transcription;
  // The recognisers' model, language and Parakeet device; their prompt and
  // hot words come from `text.prompt`.
  stt_local::DecodeOptions decode;
  CloudOptions cloud;
  RecordOptions record;
  ModeOptions mode;
  EnhancementOptions enhancement;
  StatisticsOptions statistics;
  LaunchOptions launch;
  PasteOptions paste;
  text::TextOptions text;
  bool operator==(const DictationOptions&) const = default;
};

DictationOptions dictation_options_from_settings(const settings::AppSettings& settings);

}  // namespace quelby::dictation
