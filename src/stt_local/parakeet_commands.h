#pragma once
// The Parakeet model commands: its status, its download and its removal.
#include <optional>
#include <string>

#include "core/result.h"
#include "settings/app_settings.h"

namespace quelby::commands {
class ArmRegistry;
}
namespace quelby::settings {
struct SettingsState;
}

namespace quelby::stt_local {

struct ParakeetAccelerator;

// The status object: model, model_dir, downloaded, backend, badge, reason.
std::string parakeet_status_json(const std::string& model, const std::string& model_dir, bool downloaded,
                                 const ParakeetAccelerator& accelerator);

// Once the Parakeet model is gone: an engine setting of "parakeet" becomes
// "whisper" under the settings lock; answers a copy of the changed settings
// for the caller to save, none when nothing changed.
std::optional<settings::AppSettings> parakeet_engine_to_whisper(settings::SettingsState& settings);

// get_parakeet_status, download_parakeet_model and delete_parakeet_model.
void register_parakeet_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
