#pragma once
// The Whisper models the user can choose from and their files on disk. Model
// ids come from the front end and from synced settings: only catalogue ids
// ever become file names or URLs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::stt_local {

struct WhisperModelInfo {
  std::string_view id;
  std::string_view caption;
};

// The twelve models, smallest first, in the order the front end lists them.
std::span<const WhisperModelInfo> whisper_model_catalogue();

bool whisper_model_known(std::string_view id);
// Invalid "Unknown Whisper model '<id>'" for an id outside the catalogue.
core::Status whisper_model_check_id(std::string_view id);

// The application's data folder: the roaming folder plus "quelby", or the
// working directory when the roaming folder cannot be found. Not created.
std::filesystem::path app_data_dir();
// app_data_dir() plus "models"; created (with its parents) on every call, a
// failure to create left to the operation that needs it.
std::filesystem::path app_models_dir();

// "ggml-<id>.bin" and ".ggml-<id>.bin.part" in the models folder. Existence
// is not tested; an id outside the catalogue fails.
core::Result<std::filesystem::path> whisper_model_path(std::string_view id);
core::Result<std::filesystem::path> whisper_model_partial_path(std::string_view id);
// The model file's metadata can be read (false for unknown ids).
bool whisper_model_downloaded(std::string_view id);

struct WhisperModelInventoryEntry {
  std::string name;
  std::string description;
  std::string path;
  bool downloaded = false;
  bool partial_download = false;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::int64_t> modified_at;  // seconds since 1970; unset before it
};

// One entry per catalogue model, in catalogue order.
std::vector<WhisperModelInventoryEntry> whisper_model_inventory();
// The entries as a JSON array with the keys in declaration order.
std::string whisper_model_inventory_json(const std::vector<WhisperModelInventoryEntry>& entries);

// Deletes every ".ggml-*.bin.part" in the models folder; answers how many.
core::Result<std::size_t> whisper_remove_partial_downloads();

// The text for a download request that could not be sent.
std::string model_download_connect_error(std::string_view url, std::string_view transport_error);

}  // namespace quelby::stt_local
