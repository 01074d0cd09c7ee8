#include "llm/llm_client.h"

#include <cstdlib>

#include "account/cloud_api.h"
#include "account/service_urls.h"
#include "core/environment.h"

namespace quelby::llm {
namespace {

void from_env(std::string& field, const char* name) {
  const char* v = core::env_value(name);
  if (v != nullptr && *v != '\0') field = v;
}

}  // namespace

ProviderEndpoints::ProviderEndpoints() : cloud(account::kCloudApiBase) {}

ProviderEndpoints ProviderEndpoints::all_at(const std::string& base) {
  ProviderEndpoints e;
  e.openai = e.groq = e.openrouter = e.anthropic = e.gemini = e.cloud = e.huggingface = base;
  return e;
}

ProviderEndpoints provider_endpoints_from_environment() {
  ProviderEndpoints e;
  from_env(e.openai, "QUELBY_OPENAI_API_BASE");
  from_env(e.groq, "QUELBY_GROQ_API_BASE");
  from_env(e.openrouter, "QUELBY_OPENROUTER_API_BASE");
  from_env(e.anthropic, "QUELBY_ANTHROPIC_API_BASE");
  from_env(e.gemini, "QUELBY_GEMINI_API_BASE");
  e.cloud = account::cloud_api_base_from_environment();
  from_env(e.huggingface, "QUELBY_HUGGINGFACE_BASE");
  return e;
}

}  // namespace quelby::llm
