#include "settings/feature_config.h"

#include "core/text.h"
#include "llm/providers.h"
#include "settings/llm_keys.h"

namespace quelby::settings {
namespace {

const std::string& either(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

// The base URL of a feature whose provider resolved to `provider`.
std::string base_rule(const AppSettings& s, std::string_view provider) {
  return llm::llm_config_base_url(s.local_llm_base_url, provider, s.llm_base_url);
}

struct Overrides {
  const std::string& inference_mode;
  const std::string& provider;
  const std::string& api_key;
  const std::string& model;
  const std::string& base_url;
};

LlmFeatureConfig resolve(const AppSettings& s, const Overrides& o) {
  LlmFeatureConfig c;
  c.inference_mode = either(o.inference_mode, s.llm_inference_mode);
  c.provider = either(o.provider, s.llm_provider);
  c.api_key = either(o.api_key, s.llm_api_key);
  c.model = either(o.model, s.llm_model);
  c.base_url = o.base_url.empty() ? base_rule(s, c.provider) : o.base_url;
  return c;
}

const std::string kUnset;

}  // namespace

LlmFeatureConfig llm_config_from_settings(const AppSettings& s) {
  return resolve(s, {kUnset, kUnset, kUnset, kUnset, kUnset});
}

LlmFeatureConfig agent_llm_config_from_settings(const AppSettings& s) {
  return resolve(s, {s.agent_llm_inference_mode, s.agent_llm_provider, kUnset, s.agent_llm_model, s.agent_llm_base_url});
}

LlmFeatureConfig notes_llm_config_from_settings(const AppSettings& s) {
  return resolve(s, {s.notes_llm_inference_mode, s.notes_llm_provider, s.notes_llm_api_key, s.notes_llm_model,
                     s.notes_llm_base_url});
}

LlmFeatureConfig meeting_llm_config_from_settings(const AppSettings& s) {
  return resolve(s, {s.meeting_llm_inference_mode, s.meeting_llm_provider, kUnset, s.meeting_llm_model,
                     s.meeting_llm_base_url});
}

core::Result<MeetingAiConnection> meeting_llm_connection_resolve(const AppSettings& s, host::Keyring& keyring,
                                                                 const CloudSecretGet& cloud_secret_get) {
  const LlmFeatureConfig m = meeting_llm_config_from_settings(s);
  MeetingAiConnection c;
  c.provider = either(s.meeting_ai_provider, m.provider);
  const std::string canonical = llm::llm_canonical_provider(c.provider);
  if (canonical != "cloud") {
    auto stored = keyring_llm_api_key_get(keyring, c.provider);
    if (!stored) return core::fail(std::move(stored.error()));
    if (*stored)
      c.api_key = std::move(**stored);
    else if (canonical == llm::llm_canonical_provider(s.llm_provider))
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

std::string resolve_meeting_language(const meeting::Meeting& meeting, const AppSettings& s) {
  if (meeting.meeting_language) {
    const std::string_view own = core::text::trim(*meeting.meeting_language);
    if (!own.empty()) return std::string(own);
  }
  const std::string_view setting = core::text::trim(s.meeting_language);
  if (!setting.empty()) return std::string(setting);
  return s.language;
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

}  // namespace quelby::settings
