#pragma once
// What the front end is told about cloud synchronisation: the notes status
// record, the generic status record of the other kinds, the event payloads
// of the boards and attachment syncs, and the sentences they carry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"

namespace quelby::account {

inline constexpr std::string_view kNotesSyncStatusEvent = "notes-sync-status";
inline constexpr std::string_view kBoardsSyncStatusEvent = "boards-sync-status";
inline constexpr std::string_view kAttachmentsSyncStatusEvent = "attachments-sync-status";
inline constexpr std::string_view kDictionarySyncStatusEvent = "dictionary-sync-status";
inline constexpr std::string_view kMeetingSyncStatusEvent = "meeting-sync-status";
inline constexpr std::string_view kMeetingListUpdatedEvent = "meeting-list-updated";
inline constexpr std::string_view kBoardsUpdatedEvent = "boards-updated";
inline constexpr std::string_view kAttachmentsUpdatedEvent = "attachments-updated";

inline constexpr std::string_view kSyncInProgress = "sync_in_progress";
inline constexpr std::string_view kSyncDisabled = "sync_disabled";
inline constexpr std::string_view kSyncingNotesMessage = "Syncing notes and notebooks...";
inline constexpr std::string_view kSyncingBoardsMessage = "Syncing boards...";
inline constexpr std::string_view kBoardsSyncedMessage = "Boards synced.";

// Added to a manual notes sync's and every boards sync's message when the
// clobber-storm guard held deletions back (120 bytes).
inline constexpr std::string_view kSyncAdvisory =
    " (Sync advisory: large local deletion detected \xE2\x80\x94 bulk delete skipped to protect your data. Manual "
    "review recommended.)";
// The auto-sync loop's shorter form (67 bytes).
inline constexpr std::string_view kAutoSyncAdvisory =
    " (Advisory: large local deletion detected \xE2\x80\x94 bulk delete skipped.)";

struct NotesSyncStatus {
  bool enabled = false;
  bool signed_in = false;
  std::string status;
  std::string message;
  std::string last_sync_at;
  std::string markdown_mirror_dir;  // reserved: always empty
  std::uint64_t local_note_count = 0;
  bool cloud_transport_ready = false;
  std::optional<bool> auto_sync;  // "auto": only the auto-sync loop's events carry it
};

inline auto record_fields(core::RecordTag<NotesSyncStatus>) {
  using S = NotesSyncStatus;
  return core::record_table<S>(
      "NotesSyncStatus", core::field("enabled", &S::enabled), core::field("signed_in", &S::signed_in),
      core::field("status", &S::status), core::field("message", &S::message),
      core::field("last_sync_at", &S::last_sync_at), core::field("markdown_mirror_dir", &S::markdown_mirror_dir),
      core::field("local_note_count", &S::local_note_count),
      core::field("cloud_transport_ready", &S::cloud_transport_ready),
      core::field("auto", &S::auto_sync).omit_empty());
}

// The status of the dictionary and the meeting records.
struct SyncStatus {
  bool enabled = false;
  bool signed_in = false;
  std::string status;  // "signed_out", "disabled", "idle", "syncing", "synced", "error"
  std::string message;
  std::string last_sync_at;
  bool auto_sync_enabled = false;
  std::uint64_t pulled = 0;
  std::uint64_t pushed = 0;
  std::uint64_t deleted = 0;
};

inline auto record_fields(core::RecordTag<SyncStatus>) {
  using S = SyncStatus;
  return core::record_table<S>("SyncStatus", core::field("enabled", &S::enabled),
                               core::field("signed_in", &S::signed_in), core::field("status", &S::status),
                               core::field("message", &S::message), core::field("last_sync_at", &S::last_sync_at),
                               core::field("auto_sync_enabled", &S::auto_sync_enabled),
                               core::field("pulled", &S::pulled), core::field("pushed", &S::pushed),
                               core::field("deleted", &S::deleted));
}

// The payloads of boards-sync-status and attachments-sync-status: each form
// carries some of these keys; unset ones are left out.
struct KindSyncEvent {
  std::optional<bool> enabled;
  bool signed_in = true;
  std::string status;
  std::optional<std::string> message;
  std::string last_sync_at;
  std::optional<bool> auto_sync;
  std::optional<std::uint64_t> pulled;
  std::optional<std::uint64_t> pushed;
  std::optional<bool> clobber_guard_tripped;
};

inline auto record_fields(core::RecordTag<KindSyncEvent>) {
  using E = KindSyncEvent;
  return core::record_table<E>(
      "KindSyncEvent", core::field("enabled", &E::enabled).omit_empty(), core::field("signed_in", &E::signed_in),
      core::field("status", &E::status), core::field("message", &E::message).omit_empty(),
      core::field("last_sync_at", &E::last_sync_at), core::field("auto", &E::auto_sync).omit_empty(),
      core::field("pulled", &E::pulled).omit_empty(), core::field("pushed", &E::pushed).omit_empty(),
      core::field("clobber_guard_tripped", &E::clobber_guard_tripped).omit_empty());
}

// Compact JSON texts, keys in the order above.
std::string notes_sync_status_to_json(const NotesSyncStatus& status);
std::string sync_status_to_json(const SyncStatus& status);
std::string kind_sync_event_to_json(const KindSyncEvent& event);

// The notes status with the fixed values every sync event and answer
// carries (enabled, signed_in and transport ready, no mirror folder).
NotesSyncStatus notes_sync_status_of(std::string status, std::string message, std::string last_sync_at,
                                     std::uint64_t local_note_count);

// "" / "a" / "a and b" / "a, b, and c".
std::string join_english_list(std::vector<std::string> phrases);

// "Sync complete. Downloaded 3 notes and 1 notebook." and its automatic and
// empty forms.
std::string notes_sync_summary(std::uint64_t notes_downloaded, std::uint64_t notebooks_downloaded,
                               std::uint64_t notes_uploaded, std::uint64_t notebooks_uploaded, bool automatic);

// "Auto-synced (+2 notes, +1 folders)", with the short advisory when the
// guard tripped: the auto-sync loop's notes message.
std::string notes_auto_sync_message(std::uint64_t notes_pulled, std::uint64_t notebooks_pulled, bool guard_tripped);

}  // namespace quelby::account
