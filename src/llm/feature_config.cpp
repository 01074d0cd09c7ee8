#include "llm/feature_config.h"

#include "llm/providers.h"

namespace quelby::llm {
using settings::AppSettings;

namespace {

const std::string& either(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

// The base URL of a feature whose provider resolved to `provider`.
std::string base_rule(const AppSettings& s, std::string_view provider) {
  return llm_config_base_url(s.local_llm_base_url, provider, s.llm_base_url);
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

}  // namespace quelby::llm
