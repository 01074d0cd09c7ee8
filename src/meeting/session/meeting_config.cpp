#include "meeting/session/meeting_config.h"

#include "core/text.h"
#include "llm/feature_config.h"
#include "llm/providers.h"
#include "meeting/record/meeting_language.h"
#include "settings/llm_keys.h"

namespace quelby::meeting {
using settings::AppSettings;

namespace {

const std::string& either(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

}  // namespace

core::Result<MeetingAiConnection> meeting_llm_connection_resolve(const AppSettings& s, host::Keyring& keyring,
                                                                 const CloudSecretGet& cloud_secret_get) {
  const llm::LlmFeatureConfig m = llm::meeting_llm_config_from_settings(s);
  MeetingAiConnection c;
  c.provider = either(s.meeting_ai_provider, m.provider);
  const std::string canonical = settings::llm_canonical_provider(c.provider);
  if (canonical != "cloud") {
    auto stored = settings::keyring_llm_api_key_get(keyring, c.provider);
    if (!stored) return core::fail(std::move(stored.error()));
    if (*stored)
      c.api_key = std::move(**stored);
    else if (canonical == settings::llm_canonical_provider(s.llm_provider))
      c.api_key = s.llm_api_key;
  } else if (!core::text::trim(s.cloud_user_email).empty()) {
    auto secret = cloud_secret_get(s.cloud_user_email);
    if (!secret) return core::fail(std::move(secret.error()));
    c.api_key = secret->value_or("");
  }
  c.model = m.model.empty() ? llm::llm_default_model(c.provider) : m.model;
  c.base_url = m.base_url;
  c.cloud_user_email = s.cloud_user_email;
  return c;
}

std::string resolve_meeting_language(const Meeting& meeting, const AppSettings& s) {
  return resolve_meeting_language_from(meeting, s.meeting_language, s.language);
}

MeetingSessionOptions meeting_session_options_from_settings(const AppSettings& s) {
  MeetingSessionOptions o;
  o.aec_enabled = s.meeting_aec_enabled;
  o.mic_device = s.mic_device;
  o.media_pause_on_record = s.media_pause_on_record;
  o.vad_gate_enabled = s.meeting_vad_gate_enabled;
  o.diarization_enabled = s.meeting_diarization_enabled;
  o.expected_speakers = s.meeting_expected_speakers;
  o.save_audio = s.meeting_save_audio;
  o.auto_label_1on1 = s.meeting_auto_label_1on1;
  o.system_audio_method = s.meeting_system_audio_method;
  o.delivery.auto_paste = s.auto_paste;
  o.delivery.focus_aware_paste = s.focus_aware_paste;
  o.delivery.paste_shortcut_override = s.paste_shortcut_override;
  o.delivery.refine = s.llm_enabled;
  o.delivery.model = llm::meeting_llm_config_from_settings(s);
  o.delivery.local_llm_base_url = s.local_llm_base_url;
  o.delivery.cloud_user_email = s.cloud_user_email;
  o.delivery.language = s.meeting_language.empty() ? s.language : s.meeting_language;
  return o;
}

std::string system_audio_method_resolve(std::string_view preference, const SystemAudioProbes& probes) {
  const bool endpoint_ok = probes.endpoint_available && probes.endpoint_available();
  const bool process_ok = probes.process_loopback_available && probes.process_loopback_available();
  if (preference == "process") {
    if (process_ok) return "wasapi-process-loopback";
    if (endpoint_ok) return "wasapi-endpoint-loopback";
  } else {
    if (endpoint_ok) return "wasapi-endpoint-loopback";
    if (process_ok) return "wasapi-process-loopback";
  }
  if (probes.loopback_input_found && probes.loopback_input_found()) return "loopback";
  return "unavailable";
}

}  // namespace quelby::meeting
