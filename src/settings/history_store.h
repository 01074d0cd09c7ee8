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

#include "core/cloud_versions.h"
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

  bool live() const { return !deleted_at; }
  bool operator==(const HistoryEntry&) const = default;
};

// A deletion of an entry the cloud has not confirmed yet: the sync sends it
// and drops it once the cloud answers, and a pulled row of its id is not
// taken back meanwhile.
struct HistoryTombstone {
  std::string id;
  std::string deleted_at;  // RFC 3339, whole seconds

  bool operator==(const HistoryTombstone&) const = default;
};

// history.json whole: the entries, the pending deletions and what the
// cloud holds of the entries (kind "transcription"; the sync keeps it).
struct HistoryFile {
  std::vector<HistoryEntry> entries;
  std::vector<HistoryTombstone> tombstones;
  std::vector<core::CloudVersion> cloud_versions = {};

  bool operator==(const HistoryFile&) const = default;
};

inline constexpr std::string_view kHistoryFileName = "history.json";

// `config_dir` (or "." when empty) joined with "history.json".
std::filesystem::path history_file_path(const std::filesystem::path& config_dir);

// Gives every entry whose id is blank the id "<trimmed timestamp>-<index>".
void fill_missing_history_ids(std::vector<HistoryEntry>& entries);

// Parses the file's text: a bare array of entries, else the object
// {version, entries, tombstones, cloud_versions} (the last two optional;
// a cloud version as [kind, id, version] or its object) or the two-element
// array [version, entries]. Any fault (invalid UTF-8, bad JSON, a wrong type
// in one entry, trailing text) fails the whole text. Ids are not filled here.
core::Result<HistoryFile> history_file_from_text(std::string_view text);
core::Result<std::vector<HistoryEntry>> history_entries_from_text(std::string_view text);

// The written form: {"version": 2, "entries": [...]}, pretty, 2-space indent,
// with "tombstones": [{"id", "deleted_at"}, ...] after them when there are
// any, then "cloud_versions": [[kind, id, version], ...] when there are any.
std::string history_file_to_text(const HistoryFile& file);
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
// The file's pending deletions are kept.
core::Status history_store_save(const std::filesystem::path& config_dir,
                                const std::vector<HistoryEntry>& entries);

// Saves the empty list, every entry it held remembered as a deletion.
core::Status clear_history(const std::filesystem::path& config_dir);

// Removes the entries `remove` picks from `file`, each id remembered as a
// deletion for the sync (once). Answers how many entries went.
std::size_t history_remove_from(HistoryFile& file, const std::function<bool(const HistoryEntry&)>& remove);
// The same on history.json, under the lock; nothing is written when no entry
// matched.
core::Result<std::size_t> history_remove_entries(const std::filesystem::path& config_dir,
                                                 const std::function<bool(const HistoryEntry&)>& remove);

// The one process-wide history lock. It is recursive: a holder may call
// history_store_load / history_store_save / history_store_update freely.
std::unique_lock<std::recursive_mutex> history_store_lock();

// Under the history lock: load, run `change` on the list, save unless
// `change` failed (its error is returned and the file is left alone). A file
// that cannot be read at all fails the update before `change` runs.
using HistoryChange = std::function<core::Status(std::vector<HistoryEntry>& entries)>;
core::Status history_store_update(const std::filesystem::path& config_dir,
                                  const HistoryChange& change);
// The same with the pending deletions in reach.
using HistoryFileChange = std::function<core::Status(HistoryFile& file)>;
core::Status history_file_update(const std::filesystem::path& config_dir, const HistoryFileChange& change);

}  // namespace quelby::settings
