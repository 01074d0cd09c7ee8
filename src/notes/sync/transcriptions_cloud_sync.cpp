/*
 * Fits the dictation history file to the shared record cycle. transcriptions_cloud_sync hands
 * record_cycle::run a HistoryKind, whose load gives the cycle a copy of the entries, pending
 * deletions and cloud versions, and whose update applies a change to the file as it then stands.
 * Both go through history_file_for_sync, so a file that cannot be used stops either one with its
 * error.
 */
#include "notes/sync/transcriptions_cloud_sync.h"

#include <fmt/format.h>

#include <set>

#include "core/fs.h"
#include "core/json_file.h"
#include "notes/sync/notes_cloud_sync.h"
#include "notes/sync/record_cycle.h"

namespace quelby::notes {

namespace {

struct HistoryKind {
  using Local = settings::HistoryEntry;
  using Row = ApiTranscription;
  static constexpr std::string_view kPath = "transcriptions";
  static constexpr std::string_view kBodyKey = "transcriptions";
  static constexpr std::string_view kKind = "transcription";

  std::filesystem::path config_dir;

  // The history lock is released by the time this returns, so the file may change before update
  // runs.
  core::Result<record_cycle::Snapshot<Local>> load() const {
    auto file = history_file_for_sync(config_dir);
    if (!file) return std::unexpected(file.error());
    return snapshot_of(*file);
  }

  core::Status update(const record_cycle::Change<Local>& change) const {
    // The lock is recursive: held across the check and the update, nobody
    // replaces the file in between.
    auto lock = settings::history_store_lock();
    // Only the check matters here; the content read is dropped, and the change works on the file
    // history_file_update passes in.
    if (auto usable = history_file_for_sync(config_dir); !usable) return std::unexpected(usable.error());
    return settings::history_file_update(config_dir, [&](settings::HistoryFile& file) -> core::Status {
      auto snapshot = snapshot_of(file);
      // A failed change returns before the file's fields are assigned.
      if (auto st = change(snapshot); !st) return st;
      file.entries = std::move(snapshot.records);
      file.cloud_versions = std::move(snapshot.cloud_versions);
      // Ids still pending after the change decide which tombstones stay: with tombstones a and b
      // and only b pending, a goes. Erasing instead of rebuilding keeps the other fields of those
      // that remain.
      const std::set<std::string> still(snapshot.pending.begin(), snapshot.pending.end());
      std::erase_if(file.tombstones, [&](const settings::HistoryTombstone& t) { return !still.contains(t.id); });
      return core::ok();
    });
  }

  static record_cycle::Snapshot<Local> snapshot_of(const settings::HistoryFile& file) {
    record_cycle::Snapshot<Local> snapshot{file.entries, {}, file.cloud_versions};
    for (const auto& t : file.tombstones) snapshot.pending.push_back(t.id);
    return snapshot;
  }

  // The dictation time serves as the version time. transcription_push_row derives updated_at from
  // the same value, so the two must change together.
  static std::uint64_t local_secs(const Local& entry) { return store_time_secs(entry.timestamp); }

  // The timestamp is left alone, so local_secs gives the same answer after a row is taken.
  static void apply(Local& entry, const Row& row) {
    entry.raw_text = row.raw_text;
    entry.processed_text = row.processed_text;
  }

  // The row's updated_at and server_updated_at have no place in the entry; its timestamp is
  // carried over as text.
  static Local from_row(const Row& row) {
    Local entry;
    entry.id = row.client_id;
    entry.timestamp = row.timestamp;
    entry.raw_text = row.raw_text;
    entry.processed_text = row.processed_text;
    entry.mode = row.mode;
    entry.model_name = row.model_name;
    entry.language = row.language;
    entry.source_app = row.source_app;
    entry.llm_used = row.llm_used;
    return entry;
  }

  static nlohmann::json push_row(const Local& entry) { return transcription_push_row(entry); }
};

}  // namespace

nlohmann::json transcription_push_row(const settings::HistoryEntry& entry) {
  // An absent source_app goes out as null, so the row has the same keys for every entry.
  return {{"client_id", entry.id},
          {"language", entry.language},
          {"llm_used", entry.llm_used},
          {"mode", entry.mode},
          {"model_name", entry.model_name},
          {"processed_text", entry.processed_text},
          {"raw_text", entry.raw_text},
          {"source_app", entry.source_app ? nlohmann::json(*entry.source_app) : nlohmann::json(nullptr)},
          {"timestamp", entry.timestamp},
          {"updated_at", unix_secs_to_iso8601(store_time_secs(entry.timestamp))}};
}

core::Result<settings::HistoryFile> history_file_for_sync(const std::filesystem::path& config_dir) {
  auto lock = settings::history_store_lock();
  const auto path = settings::history_file_path(config_dir);
  auto text = core::read_store_file(path);
  if (!text) {
    // Only a missing file means an empty history. Any other read error is passed on, or an
    // unreadable file would look like one without entries.
    if (text.error().kind == core::ErrorKind::NotFound) return settings::HistoryFile{};
    return std::unexpected(text.error());
  }
  auto file = settings::history_file_from_text(*text);
  if (!file) {
    return core::fail(core::ErrorKind::Parse, fmt::format("cannot read {}: {}", path.string(), file.error().message));
  }
  // The id becomes client_id in the pushed row, so entries without one get it before the cycle
  // sees them.
  settings::fill_missing_history_ids(file->entries);
  return file;
}

core::Result<SyncCycleResult> transcriptions_cloud_sync(const std::filesystem::path& config_dir,
                                                        const CloudSyncEndpoint& to, std::string_view cursor) {
  return record_cycle::run(HistoryKind{config_dir}, to, cursor);
}

}  // namespace quelby::notes
