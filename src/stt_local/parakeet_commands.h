#pragma once
// The Parakeet model commands: its status, its download and its removal.
#include <string>

#include "core/result.h"

namespace quelby::commands {
class ArmRegistry;
}
namespace quelby::settings {
struct SettingsState;
class SettingsStore;
enum class SaveOutcome;
}

namespace quelby::stt_local {

struct ParakeetAccelerator;

// The status object: model, model_dir, downloaded, backend, badge, reason.
std::string parakeet_status_json(const std::string& model, const std::string& model_dir, bool downloaded,
                                 const ParakeetAccelerator& accelerator);

// Once the Parakeet model is gone: an engine setting of "parakeet" becomes
// "whisper" and is saved (settings::update); Unchanged when it was not
// "parakeet". A failed save has still changed the working copy.
core::Result<settings::SaveOutcome> parakeet_engine_to_whisper(settings::SettingsState& settings,
                                                               settings::SettingsStore& store);

// get_parakeet_status, download_parakeet_model and delete_parakeet_model.
void register_parakeet_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
