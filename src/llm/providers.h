#pragma once
// The language-model providers: display names, default models, retired model
// ids, configuration checks, key resolution and language names for prompts.
// Pure functions except the key resolution, which reads the credential store.
// The provider ids and their credential-store accounts live with the settings.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "host/keyring.h"
#include "settings/llm_keys.h"

namespace quelby::llm {

class CloudSession;

using settings::llm_canonical_provider;
using settings::llm_config_base_url;
using settings::llm_is_local_family;
using settings::llm_provider_keyring_account;

// "OpenAI", "Google Gemini", "local model server", ...
std::string llm_provider_display_name(std::string_view provider);

// The default model id; empty for local, custom, self_hosted and cloud.
std::string llm_default_model(std::string_view provider);

// The trimmed model, the provider's default when blank, a replacement (with a
// warning) for a retired groq or openrouter id.
std::string llm_resolve_model(std::string_view provider, std::string_view model);

// Whether a call may be attempted; `feature` starts the messages.
core::Status llm_validate_provider_config(std::string_view provider, std::string_view api_key,
                                          std::string_view base_url, std::string_view feature);

// Whether a configuration is complete. `api_key` is the resolved key (the
// session token for cloud).
bool llm_provider_configured(std::string_view local_llm_base_url, std::string_view provider, std::string_view api_key,
                             std::string_view base_url);

// The provider's stored key, or nothing: no account, no entry, a blank value
// and a failure to ask the store all read as absent.
std::optional<std::string> keyring_llm_api_key_get(host::Keyring& keyring, std::string_view provider);

// The key to use: for cloud the signed-in account's session token, for every
// other provider the stored key, else `settings_api_key` as it stands.
std::string llm_resolve_api_key(host::Keyring& keyring, CloudSession* session, std::string_view cloud_user_email,
                                std::string_view provider, std::string_view settings_api_key);

// "German" for de; XX for an unknown two-letter code; PT for pt-br; nothing
// for auto, the empty code and other shapes.
std::optional<std::string> language_display_name(std::string_view code);

}  // namespace quelby::llm
