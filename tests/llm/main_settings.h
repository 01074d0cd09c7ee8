#pragma once
// A settings record whose main language-model fields are all set, so a test
// can see which of them a feature's configuration fell back to.
#include "settings/app_settings.h"

namespace quelby::llm::testing {

inline settings::AppSettings main_settings() {
  settings::AppSettings s;
  s.llm_inference_mode = "byok";
  s.llm_provider = "groq";
  s.llm_api_key = "legacy";
  s.llm_model = "main-model";
  s.llm_base_url = "https://main.example/v1";
  s.local_llm_base_url = "http://127.0.0.1:8080/v1";
  return s;
}

}  // namespace quelby::llm::testing
