#pragma once
// Provider ids as stored in the settings, their canonical form, their
// credential-store accounts and default models. Pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace quelby::llm {

// Trimmed, lower-cased and mapped to one of "openai", "anthropic",
// "openrouter", "groq", "gemini", "bedrock", "azure", "vertex", "local",
// "custom", "self_hosted", "local_embedded", "cloud". Unrecognised text
// (the empty text too) maps to "openrouter".
std::string llm_canonical_provider(std::string_view provider);

// The credential-store account of a provider: one of the eight providers
// with an entry of their own. Nothing for every other id, unrecognised text
// included: such a text is not openrouter, and must not reach its entry.
std::optional<std::string> llm_provider_keyring_account(std::string_view provider);

// The default model id; empty for local, custom, self_hosted and cloud.
std::string llm_default_model(std::string_view provider);

// True when the provider text is exactly (case-sensitive, untrimmed) one of
// the local model family ids.
bool llm_is_local_family(std::string_view provider);

// local_llm_base_url for a local family id with a blank llm_base_url, else
// llm_base_url.
std::string llm_config_base_url(std::string_view local_llm_base_url, std::string_view provider,
                                std::string_view llm_base_url);

}  // namespace quelby::llm
