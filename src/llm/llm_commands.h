#pragma once
// The front end's language-model commands: API keys, key statuses, the
// model registry, a server's model list, connection tests, note AI actions
// and the notes assistant's prompt presets.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.h"
#include "core/result.h"
#include "host/keyring.h"

namespace quelby::llm {

void register_llm_commands(commands::ArmRegistry& registry);

// Stores the trimmed key; a blank key deletes it.
core::Status keyring_llm_api_key_set(host::Keyring& keyring, std::string_view provider, std::string_view api_key);
// A missing entry, or a store that fails to delete, still counts as done.
core::Status keyring_llm_api_key_delete(host::Keyring& keyring, std::string_view provider);

struct RemoteModel {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> owned_by;
};

}  // namespace quelby::llm
