#pragma once
// One cloud sync cycle of the dictation history (history.json) with the
// service's transcriptions: pull, merge (a row wins only when strictly
// newer than the entry's dictation time, and then only for its two texts;
// a deleted row marks the entry; a row of an entry deleted here is not
// taken back), one DELETE per deletion made here and per entry marked since
// the cursor, push of the live entries dictated since the cursor that the
// cloud does not hold as they are (history.json's cloud_versions: an entry
// taken from a pull is never sent back), save. A deletion made here is
// dropped once the cloud confirms it. The
// requests run on a copy without the history lock; the merge is replayed
// inside history_store_update, so entries dictated meanwhile are kept. A
// history.json that cannot be used fails the cycle before any request.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/record.h"
#include "core/result.h"
#include "notes/sync/cloud_sync_protocol.h"
#include "settings/history_store.h"

namespace quelby::notes {

// A pulled transcription row.
struct ApiTranscription {
  std::string client_id;
  std::string raw_text;
  std::string processed_text;
  std::string mode;
  std::string model_name;
  std::string language;
  std::optional<std::string> source_app;
  bool llm_used = false;
  std::string timestamp;
  std::string updated_at;
  std::string server_updated_at;
  std::optional<std::string> deleted_at;
};

inline auto record_fields(core::RecordTag<ApiTranscription>) {
  using T = ApiTranscription;
  return core::record_table<T>(
      "ApiTranscription", core::field("client_id", &T::client_id).required(),
      core::field("raw_text", &T::raw_text).required(), core::field("processed_text", &T::processed_text).required(),
      core::field("mode", &T::mode).required(), core::field("model_name", &T::model_name).required(),
      core::field("language", &T::language).required(), core::field("source_app", &T::source_app),
      core::field("llm_used", &T::llm_used).required(), core::field("timestamp", &T::timestamp).required(),
      core::field("updated_at", &T::updated_at).required(), core::field("server_updated_at", &T::server_updated_at),
      core::field("deleted_at", &T::deleted_at));
}

// The pushed record of one entry (keys in ascending byte order; updated_at
// is the cloud form of its dictation time).
nlohmann::json transcription_push_row(const settings::HistoryEntry& entry);

// `config_dir`'s history.json, entries and pending deletions: missing gives
// none, a file that cannot be read or used the error.
core::Result<settings::HistoryFile> history_file_for_sync(const std::filesystem::path& config_dir);

// One cycle against `to`; `cursor` is the stored transcriptions_last_sync_at.
// On success the caller stores the result's cursor.
core::Result<SyncCycleResult> transcriptions_cloud_sync(const std::filesystem::path& config_dir,
                                                        const CloudSyncEndpoint& to, std::string_view cursor);

}  // namespace quelby::notes
