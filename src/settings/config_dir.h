#pragma once
// The one folder that holds the program's own files.
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace quelby::settings {

// QUELBY_CONFIG_DIR when set, valid UTF-8 and not blank (used untrimmed);
// otherwise the roaming application-data folder joined with "quelby";
// nullopt when that cannot be determined. Decided anew on every call and
// never created here.
std::optional<std::filesystem::path> app_config_dir();

// app_config_dir(), or "." when there is none.
std::filesystem::path config_dir_or_current();

// config_dir_or_current() with any missing folders created.
core::Result<std::filesystem::path> ensure_config_dir();

// config_dir_or_current() / "settings.json".
std::filesystem::path settings_file_path();

}  // namespace quelby::settings
