#include "account/sync_status.h"

#include <fmt/format.h>

#include "core/json_io.h"

namespace quelby::account {
namespace {

template <class R>
std::string compact_record(const R& record) {
  return core::write_record(record).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

void add_count_phrase(std::vector<std::string>& out, std::uint64_t count, std::string_view one,
                      std::string_view many) {
  if (count == 0) return;
  out.push_back(fmt::format("{} {}", count, count == 1 ? one : many));
}

}  // namespace

std::string notes_sync_status_to_json(const NotesSyncStatus& status) { return compact_record(status); }
std::string sync_status_to_json(const SyncStatus& status) { return compact_record(status); }
std::string kind_sync_event_to_json(const KindSyncEvent& event) { return compact_record(event); }

NotesSyncStatus notes_sync_status_of(std::string status, std::string message, std::string last_sync_at,
                                     std::uint64_t local_note_count) {
  NotesSyncStatus s;
  s.enabled = true;
  s.signed_in = true;
  s.status = std::move(status);
  s.message = std::move(message);
  s.last_sync_at = std::move(last_sync_at);
  s.local_note_count = local_note_count;
  s.cloud_transport_ready = true;
  return s;
}

std::string join_english_list(std::vector<std::string> phrases) {
  switch (phrases.size()) {
    case 0:
      return {};
    case 1:
      return std::move(phrases[0]);
    case 2:
      return fmt::format("{} and {}", phrases[0], phrases[1]);
    default:
      break;
  }
  std::string head;
  for (std::size_t i = 0; i + 1 < phrases.size(); ++i) {
    if (i > 0) head += ", ";
    head += phrases[i];
  }
  return fmt::format("{}, and {}", head, phrases.back());
}

std::string notes_sync_summary(std::uint64_t notes_downloaded, std::uint64_t notebooks_downloaded,
                               std::uint64_t notes_uploaded, std::uint64_t notebooks_uploaded, bool automatic) {
  std::vector<std::string> down, up;
  add_count_phrase(down, notes_downloaded, "note", "notes");
  add_count_phrase(down, notebooks_downloaded, "notebook", "notebooks");
  add_count_phrase(up, notes_uploaded, "note", "notes");
  add_count_phrase(up, notebooks_uploaded, "notebook", "notebooks");
  if (down.empty() && up.empty()) {
    return automatic ? "Auto-sync complete. No note or notebook changes." : "Already synced. No note or notebook changes.";
  }
  std::string out = automatic ? "Auto-sync complete." : "Sync complete.";
  if (!down.empty()) out += fmt::format(" Downloaded {}.", join_english_list(std::move(down)));
  if (!up.empty()) out += fmt::format(" Uploaded {}.", join_english_list(std::move(up)));
  return out;
}

std::string notes_auto_sync_message(std::uint64_t notes_pulled, std::uint64_t notebooks_pulled, bool guard_tripped) {
  std::string out = fmt::format("Auto-synced (+{} notes, +{} folders)", notes_pulled, notebooks_pulled);
  if (guard_tripped) out += kAutoSyncAdvisory;
  return out;
}

}  // namespace quelby::account
