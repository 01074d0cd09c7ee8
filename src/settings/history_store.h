#pragma once
// The dictation history file, history.json in the configuration folder.
// Nothing is kept in memory: every user reads the whole list, changes its
// copy and writes the whole list back. Such cycles belong inside
// history_store_update (or under history_store_lock) so two writers cannot
// drop each other's entries.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::settings {

struct HistoryEntry {
  std::string id;
  std::string timestamp;  // decimal text; the pipeline writes seconds since 1970 UTC
  std::string raw_text;
  std::string processed_text;
  std::optional<std::string> base_text;
  std::string mode;
  std::string model_name;
  std::string language;
  std::optional<std::string> source_app;
  bool llm_used = false;
  std::optional<std::string> deleted_at;  // set: a deletion marker kept for sync

  bool operator==(const HistoryEntry&) const = default;
};

inline constexpr std::string_view kHistoryFileName = "history.json";

// `config_dir` (or "." when empty) joined with "history.json".
std::filesystem::path history_file_path(const std::filesystem::path& config_dir);

// Gives every entry whose id is blank the id "<trimmed timestamp>-<index>".
void fill_missing_history_ids(std::vector<HistoryEntry>& entries);

// Parses the file's text: a bare array of entries, else the object
// {version, entries} or the two-element array [version, entries]. Any fault
// (invalid UTF-8, bad JSON, a wrong type in one entry, trailing text) fails
// the whole text. Ids are not filled here.
core::Result<std::vector<HistoryEntry>> history_entries_from_text(std::string_view text);

// The written form: {"version": 2, "entries": [...]}, pretty, 2-space indent.
std::string history_entries_to_text(const std::vector<HistoryEntry>& entries);

// One entry as a compact JSON object, keys in field order ("deleted_at" only
// when set, absent optionals as null).
std::string history_entry_to_json(const HistoryEntry& entry);
// The entries as a JSON array, compact or pretty (2-space indent).
std::string history_entries_to_json(const std::vector<HistoryEntry>& entries, bool pretty);

// The whole list with blank ids filled. Never fails: a missing or unusable
// file answers the empty list and is left as it is (the next save keeps an
// unusable file aside before replacing it).
std::vector<HistoryEntry> history_store_load(const std::filesystem::path& config_dir);

// Creates the folder, then replaces history.json atomically with `entries`
// (blank ids filled in the written copy). A file on disk whose content does
// not load is first moved aside as "history.json.corrupt-<UTC time>"; when
// that move fails nothing is written. A file that cannot be read at all
// (permission, descriptors, I/O) fails the save and stays as it is. The
// error carries the operating system's text. The first read of a folder's
// history in a process removes "history.tmp.<pid>.<n>" files of runs gone.
core::Status history_store_save(const std::filesystem::path& config_dir,
                                const std::vector<HistoryEntry>& entries);

// Saves the empty list.
core::Status clear_history(const std::filesystem::path& config_dir);

// The one process-wide history lock. It is recursive: a holder may call
// history_store_load / history_store_save / history_store_update freely.
std::unique_lock<std::recursive_mutex> history_store_lock();

// Under the history lock: load, run `change` on the list, save unless
// `change` failed (its error is returned and the file is left alone). A file
// that cannot be read at all fails the update before `change` runs.
using HistoryChange = std::function<core::Status(std::vector<HistoryEntry>& entries)>;
core::Status history_store_update(const std::filesystem::path& config_dir,
                                  const HistoryChange& change);

}  // namespace quelby::settings
