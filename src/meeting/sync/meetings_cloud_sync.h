#pragma once
// One cloud sync cycle of the meeting records with /api/meetings: pull
// newer meetings into their folders, remove those deleted in the cloud,
// push meetings whose signature changed, send local deletions, and keep
// the per-meeting bookkeeping in meeting_sync_state.json.
//
// A meeting edit is stamped when it is made: the store's follower
// (meeting_edits_recorder) notes each change of a meeting's cloud form with
// its time in meeting_edits.json, and its push carries that time, after the
// version it edits (a hybrid logical clock). A pulled row replaces a meeting
// changed here only when it is newer than that edit; a row that is this
// computer's own version is never applied over it. The state file is
// written as soon as a push is answered, so a push the cloud took is known
// here even if the program ends before the cycle does.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_io.h"
#include "core/record.h"
#include "core/result.h"
#include "notes/sync/cloud_sync_protocol.h"
#include "notes/sync/sync_guard.h"

namespace quelby::meeting {

inline constexpr std::string_view kMeetingSyncStateFile = "meeting_sync_state.json";
inline constexpr std::string_view kMeetingEditsFile = "meeting_edits.json";

struct MeetingEntryState {
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::uint64_t sig = 0;
  bool keep_local = false;
  // A tombstone of a meeting the user deleted here; the deletion guard never
  // holds it (a folder that merely vanished is not such a deletion).
  bool by_user = false;

  bool operator==(const MeetingEntryState&) const = default;
};

inline auto record_fields(core::RecordTag<MeetingEntryState>) {
  return core::record_table<MeetingEntryState>(
      "MeetingEntryState", core::field("updated_at", &MeetingEntryState::updated_at).required(),
      core::field("deleted_at", &MeetingEntryState::deleted_at), core::field("sig", &MeetingEntryState::sig),
      core::field("keep_local", &MeetingEntryState::keep_local),
      core::field("by_user", &MeetingEntryState::by_user).omit_empty());
}

// A pulled row.
struct ApiMeeting {
  std::string client_id;
  core::Json record;  // absent: null
  std::string updated_at;
  std::string server_updated_at;
  std::optional<std::string> deleted_at;
};

inline auto record_fields(core::RecordTag<ApiMeeting>) {
  return core::record_table<ApiMeeting>("ApiMeeting", core::field("client_id", &ApiMeeting::client_id).required(),
                                        core::field("record", &ApiMeeting::record),
                                        core::field("updated_at", &ApiMeeting::updated_at).required(),
                                        core::field("server_updated_at", &ApiMeeting::server_updated_at),
                                        core::field("deleted_at", &ApiMeeting::deleted_at));
}

using MeetingSyncState = std::map<std::string, MeetingEntryState>;

// The last change of a meeting's cloud form made on this computer, until a
// cycle has synchronised it.
struct MeetingEdit {
  std::string at;  // when, in the cloud form (whole seconds)
  std::uint64_t sig = 0;  // the record's signature then

  bool operator==(const MeetingEdit&) const = default;
};

inline auto record_fields(core::RecordTag<MeetingEdit>) {
  return core::record_table<MeetingEdit>("MeetingEdit", core::field("at", &MeetingEdit::at).required(),
                                         core::field("sig", &MeetingEdit::sig).required());
}

using MeetingEdits = std::map<std::string, MeetingEdit>;

struct MeetingSyncOutcome {
  std::string cursor;
  std::uint64_t pulled = 0;
  std::uint64_t pushed = 0;
  std::uint64_t deleted = 0;
  // Every guard that held deletions back this cycle, push and pull.
  std::vector<notes::GuardTrip> guard_trips = {};
};

struct MeetingsSyncOptions {
  // Unset: meeting_sync_state.json in the configuration folder;
  // meeting_edits.json lies beside it.
  std::optional<std::filesystem::path> state_path;
  // The meeting being recorded, which a pulled row never overwrites or
  // removes; asked once per row.
  std::function<std::optional<std::string>()> live_meeting_id;
  // Unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

struct MeetingState;
struct Meeting;
class MeetingStore;

// The options of a cycle beside the running program: the meeting being
// recorded is the state's active meeting.
MeetingsSyncOptions meetings_sync_options_from_state(std::shared_ptr<MeetingState> state);

// The state file as it stands: empty when missing; a file that cannot be
// used is set aside (and logged) and reads as empty.
MeetingSyncState meeting_sync_state_load(const std::filesystem::path& path);
core::Status meeting_sync_state_save(const std::filesystem::path& path, const MeetingSyncState& state);

// The meetings store's follower (MeetingStore::on_saved): each meeting whose
// cloud form changed is noted in meeting_edits.json with the time of the
// change (a failure to write is logged).
std::function<void(const Meeting&)> meeting_edits_recorder(MeetingsSyncOptions options = {});
// meeting_edits.json beside `state_path`; missing or unusable: none.
MeetingEdits meeting_edits_load(const std::filesystem::path& state_path);
// Forgets the per-meeting state of the account's cloud (the state file is
// emptied when it holds anything), when this computer moves to another
// account: every meeting here is then new to the cloud it syncs with.
core::Status meeting_sync_state_start_afresh(const MeetingsSyncOptions& options = {});

// Records that the user deleted the meeting `id` here (its folder goes
// next), so the sync sends the deletion whatever the deletion guard counts.
// A meeting the sync never saw has nothing to send.
core::Status meeting_sync_note_user_deletion(std::string_view id, const MeetingsSyncOptions& options = {});

// One cycle; `cursor` is the stored meeting_last_sync_at. A meetings folder
// that cannot be listed fails the cycle before anything is sent. The
// deletion guard works both ways: a pull that would remove at least 10 and
// at least half of the meetings here removes none of them (no folder is
// touched, the cursor stays), and at least 10 vanished folders that are at
// least half of the meetings left are not sent as deletions; deletions the
// user made with delete_meeting always go.
core::Result<MeetingSyncOutcome> meetings_cloud_sync(const MeetingStore& store, const notes::CloudSyncEndpoint& to,
                                                     std::string_view cursor, const MeetingsSyncOptions& options = {});

}  // namespace quelby::meeting
