#include "llm/providers.h"

#include <array>
#include <utility>

#include "core/text.h"

namespace quelby::llm {
namespace {

using Alias = std::pair<std::string_view, std::string_view>;

constexpr std::array<Alias, 20> kAliases = {{
    {"openai", "openai"},
    {"anthropic", "anthropic"},
    {"openrouter", "openrouter"},
    {"groq", "groq"},
    {"gemini", "gemini"},
    {"google", "gemini"},
    {"bedrock", "bedrock"},
    {"azure", "azure"},
    {"vertex", "vertex"},
    {"local", "local"},
    {"custom", "custom"},
    {"self_hosted", "self_hosted"},
    {"self-hosted", "self_hosted"},
    {"cloud", "cloud"},
    // A canonical id stays what it is.
    {"local_embedded", "local_embedded"},
    {"qwen", "local_embedded"},
    {"llama", "local_embedded"},
    {"gemma", "local_embedded"},
    {"mistral", "local_embedded"},
    {"openai-oss", "local_embedded"},
}};

constexpr std::array<std::string_view, 8> kAccounts = {"openai", "anthropic", "openrouter", "groq",
                                                       "gemini", "azure",     "vertex",     "custom"};

std::string normalized(std::string_view provider) { return core::text::ascii_lower(core::text::trim(provider)); }

std::optional<std::string_view> recognised(std::string_view provider) {
  const std::string key = normalized(provider);
  for (const auto& [alias, id] : kAliases)
    if (alias == key) return id;
  return std::nullopt;
}

}  // namespace

std::string llm_canonical_provider(std::string_view provider) {
  return std::string(recognised(provider).value_or("openrouter"));
}

std::optional<std::string> llm_provider_keyring_account(std::string_view provider) {
  const auto id = recognised(provider);
  if (!id) return std::nullopt;
  for (std::string_view account : kAccounts)
    if (account == *id) return std::string(account);
  return std::nullopt;
}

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
