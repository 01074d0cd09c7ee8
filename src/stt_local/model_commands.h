#pragma once
// The Whisper model commands: list, check, locate, download, delete and
// clean up model files, and show the application data folder.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::stt_local {

inline constexpr std::string_view kModelRemovedEvent = "model-removed";

// A model name from the front end must be one plain file-name component:
// not empty, not "." or "..", without '/', '\' or ':'.
core::Status check_model_name(std::string_view name);

// The replacement for a deleted active model: "base" when its file is
// there, else the first downloaded model in catalogue order, else "base".
std::string whisper_replacement_model();

// "No partial model downloads needed cleanup." / "Removed 1 partial model
// download." / "Removed <n> partial model downloads."
std::string partial_cleanup_message(std::size_t removed);

// list_models, check_model, get_model_path, download_whisper_model,
// delete_whisper_model, cleanup_whisper_model_artifacts, cleanup_model and
// open_model_cache_folder.
void register_model_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
