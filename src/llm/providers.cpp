#include "llm/providers.h"

#include "core/text.h"

namespace quelby::llm {
namespace {

std::string normalized(std::string_view provider) { return core::text::ascii_lower(core::text::trim(provider)); }

}  // namespace

std::string llm_default_model(std::string_view provider) {
  const std::string id = llm_canonical_provider(provider);
  if (id == "openai") return "gpt-4.1-mini";
  if (id == "anthropic") return "claude-haiku-4-5";
  if (id == "groq") return "llama-3.3-70b-versatile";
  if (id == "gemini") return "gemini-2.5-flash-lite";
  if (id == "local_embedded") {
    const std::string family = normalized(provider);
    if (family == "llama") return "llama-3.2-3b-instruct-q4_k_m";
    if (family == "gemma") return "gemma-4-e4b-it-q4_k_m";
    if (family == "mistral") return "mistral-nemo-12b-instruct-q4_k_m";
    if (family == "openai-oss") return "gpt-oss-20b-mxfp4";
    return "qwen3.5-4b-q4_k_m";
  }
  if (id == "local" || id == "custom" || id == "self_hosted" || id == "cloud") return "";
  return "openai/gpt-4o-mini";  // openrouter, bedrock, azure, vertex
}

bool llm_is_local_family(std::string_view provider) {
  return provider == "qwen" || provider == "llama" || provider == "gemma" || provider == "mistral" ||
         provider == "openai-oss";
}

std::string llm_config_base_url(std::string_view local_llm_base_url, std::string_view provider,
                                std::string_view llm_base_url) {
  if (llm_is_local_family(provider) && core::text::trim(llm_base_url).empty()) return std::string(local_llm_base_url);
  return std::string(llm_base_url);
}

}  // namespace quelby::llm
