#pragma once
// The effective language-model configuration of each feature. Callers hand
// in a copy of the cached settings taken under its read lock.
#include <string>

#include "settings/app_settings.h"

namespace quelby::llm {

// Copies of the settings text, untrimmed. An override counts as unset only
// at zero length: " " is a value.
struct LlmFeatureConfig {
  std::string inference_mode;
  std::string provider;
  std::string api_key;
  std::string model;
  std::string base_url;

  bool operator==(const LlmFeatureConfig&) const = default;
};

LlmFeatureConfig llm_config_from_settings(const settings::AppSettings& settings);
LlmFeatureConfig agent_llm_config_from_settings(const settings::AppSettings& settings);
LlmFeatureConfig notes_llm_config_from_settings(const settings::AppSettings& settings);
LlmFeatureConfig meeting_llm_config_from_settings(const settings::AppSettings& settings);

}  // namespace quelby::llm
