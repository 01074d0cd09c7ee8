#include "notes/sync/transcriptions_cloud_sync.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "notes/sync/notes_cloud_sync.h"
#include "notes/sync/record_cycle.h"

namespace quelby::notes {

namespace {

struct HistoryKind {
  using Local = settings::HistoryEntry;
  using Row = ApiTranscription;
  static constexpr std::string_view kPath = "transcriptions";
  static constexpr std::string_view kBodyKey = "transcriptions";

  std::filesystem::path config_dir;

  core::Result<std::vector<Local>> load() const { return history_entries_for_sync(config_dir); }

  core::Status update(const record_cycle::Change<Local>& change) const {
    // The lock is recursive: held across the check and the update, nobody
    // replaces the file in between.
    auto lock = settings::history_store_lock();
    if (auto usable = history_entries_for_sync(config_dir); !usable) return std::unexpected(usable.error());
    return settings::history_store_update(config_dir, change);
  }

  static std::uint64_t local_secs(const Local& entry) { return store_time_secs(entry.timestamp); }

  static void apply(Local& entry, const Row& row) {
    entry.raw_text = row.raw_text;
    entry.processed_text = row.processed_text;
  }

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

core::Result<std::vector<settings::HistoryEntry>> history_entries_for_sync(const std::filesystem::path& config_dir) {
  auto lock = settings::history_store_lock();
  const auto path = settings::history_file_path(config_dir);
  auto text = core::read_file(path);
  if (!text) {
    if (text.error().kind == core::ErrorKind::NotFound) return std::vector<settings::HistoryEntry>{};
    return std::unexpected(text.error());
  }
  auto entries = settings::history_entries_from_text(*text);
  if (!entries) {
    return core::fail(core::ErrorKind::Parse, fmt::format("cannot read {}: {}", path.string(), entries.error().message));
  }
  settings::fill_missing_history_ids(*entries);
  return entries;
}

core::Result<SyncCycleResult> transcriptions_cloud_sync(const std::filesystem::path& config_dir,
                                                        const CloudSyncEndpoint& to, std::string_view cursor) {
  return record_cycle::run(HistoryKind{config_dir}, to, cursor);
}

}  // namespace quelby::notes
