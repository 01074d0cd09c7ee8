#pragma once
// Where the program keeps and finds its files. On Windows these are known
// folders; here they follow the XDG base-directory and user-dirs conventions.
#include <filesystem>

#include "core/result.h"

namespace quelby::host {

// Roaming application data: $XDG_CONFIG_HOME, else ~/.config.
core::Result<std::filesystem::path> roaming_app_data_dir();

// Local application data: $XDG_DATA_HOME, else ~/.local/share.
core::Result<std::filesystem::path> local_app_data_dir();

// The user's downloads and documents folders: $XDG_DOWNLOAD_DIR /
// $XDG_DOCUMENTS_DIR, else the entry in user-dirs.dirs of the config home,
// else ~/Downloads and ~/Documents.
core::Result<std::filesystem::path> downloads_dir();
core::Result<std::filesystem::path> documents_dir();

// A folder only this user can enter: $XDG_RUNTIME_DIR when it names such a
// folder, else quelby-<uid> under /tmp (see private_runtime_dir).
core::Result<std::filesystem::path> runtime_dir();

// base/quelby-<uid>, created with mode 0700 when missing. An existing entry
// must be a real folder (not a link) owned by this user; a looser mode is
// tightened to 0700.
core::Result<std::filesystem::path> private_runtime_dir(const std::filesystem::path& base);

// The running program's file and the folder it is in.
core::Result<std::filesystem::path> executable_path();
core::Result<std::filesystem::path> executable_dir();

}  // namespace quelby::host
