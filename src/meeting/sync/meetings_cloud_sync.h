#pragma once
// One cloud sync cycle of the meeting records with /api/meetings: pull
// newer meetings into their folders, remove those deleted in the cloud,
// push meetings whose signature changed, send local deletions, and keep
// the per-meeting bookkeeping in meeting_sync_state.json.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_io.h"
#include "core/record.h"
#include "core/result.h"
#include "notes/sync/cloud_sync_protocol.h"

namespace quelby::meeting {

inline constexpr std::string_view kMeetingSyncStateFile = "meeting_sync_state.json";

struct MeetingEntryState {
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::uint64_t sig = 0;
  bool keep_local = false;

  bool operator==(const MeetingEntryState&) const = default;
};

inline auto record_fields(core::RecordTag<MeetingEntryState>) {
  return core::record_table<MeetingEntryState>(
      "MeetingEntryState", core::field("updated_at", &MeetingEntryState::updated_at).required(),
      core::field("deleted_at", &MeetingEntryState::deleted_at), core::field("sig", &MeetingEntryState::sig),
      core::field("keep_local", &MeetingEntryState::keep_local));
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

struct MeetingSyncOutcome {
  std::string cursor;
  std::uint64_t pulled = 0;
  std::uint64_t pushed = 0;
  std::uint64_t deleted = 0;
};

struct MeetingsSyncOptions {
  // Unset: meetings_root_dir().
  std::optional<std::filesystem::path> meetings_root;
  // Unset: meeting_sync_state.json in the configuration folder.
  std::optional<std::filesystem::path> state_path;
  // The meeting being recorded, which a pulled row never overwrites or
  // removes; asked once per row.
  std::function<std::optional<std::string>()> live_meeting_id;
  // Unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

struct MeetingState;

// The options of a cycle beside the running program: the meeting being
// recorded is the state's active meeting.
MeetingsSyncOptions meetings_sync_options_from_state(std::shared_ptr<MeetingState> state);

// The state file as it stands: empty when missing; a file that cannot be
// used is set aside (and logged) and reads as empty.
MeetingSyncState meeting_sync_state_load(const std::filesystem::path& path);
core::Status meeting_sync_state_save(const std::filesystem::path& path, const MeetingSyncState& state);

// One cycle; `cursor` is the stored meeting_last_sync_at. A meetings folder
// that cannot be listed fails the cycle before anything is sent.
core::Result<MeetingSyncOutcome> meetings_cloud_sync(const notes::CloudSyncEndpoint& to, std::string_view cursor,
                                                     const MeetingsSyncOptions& options = {});

}  // namespace quelby::meeting
