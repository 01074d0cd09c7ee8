#pragma once
// The settings-derived choices of a meeting: its AI connection, its language
// and the playback-audio method. Callers hand in a copy of the cached
// settings taken under its read lock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "host/keyring.h"
#include "llm/feature_config.h"
#include "meeting/ai/meeting_ai_connection.h"
#include "meeting/record/meeting_record.h"
#include "settings/app_settings.h"

namespace quelby::meeting {

// The cloud session secret of an account e-mail, or nothing when none is
// stored; an error when the store could not be asked.
using CloudSecretGet = std::function<core::Result<std::optional<std::string>>(std::string_view account)>;

// The meeting AI's provider, key, model and endpoint. The legacy
// `llm_api_key` belongs to `llm_provider`: it is used only when the meeting's
// provider is the same provider and the credential store has no key for it.
// A credential-store failure is an error, not an empty key.
core::Result<MeetingAiConnection> meeting_llm_connection_resolve(const settings::AppSettings& settings, host::Keyring& keyring,
                                                                 const CloudSecretGet& cloud_secret_get);

// The meeting's own language (trimmed), else the setting `meeting_language`
// (trimmed), else `language` as stored.
std::string resolve_meeting_language(const Meeting& meeting, const settings::AppSettings& settings);

// How the finished transcript is handed over: refined by the meeting model
// when enabled, then pasted into the focused application.
struct TranscriptDeliveryOptions {
  bool auto_paste = true;
  bool focus_aware_paste = true;
  std::string paste_shortcut_override = "auto";  // "terminal", "standard" or anything else
  bool refine = false;                            // llm_enabled
  llm::LlmFeatureConfig model;                    // the meeting model settings
  std::string local_llm_base_url;
  std::string cloud_user_email;  // whose cloud session the model's key may be
  std::string language;          // meeting_language, else language
};

// What a meeting reads of the settings, copied once at its start: later
// changes reach the next meeting.
struct MeetingSessionOptions {
  bool aec_enabled = true;               // meeting_aec_enabled
  std::string mic_device = "default";    // mic_device
  bool media_pause_on_record = true;
  bool vad_gate_enabled = true;          // only logged
  bool diarization_enabled = true;       // meeting_diarization_enabled
  std::uint8_t expected_speakers = 0;    // meeting_expected_speakers, 0: not set
  bool save_audio = true;                // meeting_save_audio ("Keep meeting audio")
  bool auto_label_1on1 = true;           // meeting_auto_label_1on1
  std::string system_audio_method = "endpoint";  // meeting_system_audio_method
  TranscriptDeliveryOptions delivery;
};

MeetingSessionOptions meeting_session_options_from_settings(const settings::AppSettings& settings);

// The audio-system probes, run in this order without any settings lock held.
struct SystemAudioProbes {
  std::function<bool()> endpoint_available;          // a default playback device exists
  std::function<bool()> process_loopback_available;  // per-process loopback can start
  std::function<bool()> loopback_input_found;        // a stereo-mix style input exists
};

// "wasapi-process-loopback", "wasapi-endpoint-loopback", "loopback" or
// "unavailable", from `meeting_system_audio_method` and the probes.
std::string system_audio_method_resolve(std::string_view preference, const SystemAudioProbes& probes);

}  // namespace quelby::meeting
