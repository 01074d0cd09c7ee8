#pragma once
// Default models and endpoints of the language-model providers. Pure
// functions; the provider ids and their credential-store accounts live
// with the settings.
#include <optional>
#include <string>
#include <string_view>

#include "settings/llm_keys.h"

namespace quelby::llm {

using settings::llm_canonical_provider;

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
