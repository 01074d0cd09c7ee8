#include "meeting/commands/library_commands.h"

#include <filesystem>
#include <system_error>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/log.h"
#include "core/record.h"
#include "host/asset_scope.h"
#include "meeting/meeting_state.h"
#include "meeting/post/processing_status.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_json.h"
#include "meeting/session/meeting_finalize.h"
#include "meeting/commands/meeting_replay.h"
#include "meeting/session/meeting_sync_pass.h"
#include "meeting/session/meeting_titles.h"
#include "meeting/sync/meetings_cloud_sync.h"
#include "notes/notes_state.h"
#include "settings/settings_state.h"

namespace quelby::meeting {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLibraryCommandsLog = "quelby_lib::meeting::commands";


void list_meetings(commands::CommandCall call) {
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  call.resolve_json(meeting_summaries_to_json((*state)->store->scan_for_list()));
}

// Any entry of that name counts, a file too; an id that is not one safe
// folder name names no meeting.
void meeting_exists(commands::CommandCall call) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  auto folder = (*state)->store->folder(*id);
  std::error_code ec;
  call.resolve(folder.has_value() && fs::exists(fs::symlink_status(*folder, ec)));
}

void rename_meeting(commands::CommandCall call) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto title = call.arg<std::string>("newTitle");
  if (!title) return call.reject(title.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  MeetingNoteOptions options;
  auto notes_state = call.app().state<notes::NotesState>();
  options.index = notes_state.get();
  auto applied = meeting_apply_title(*(*state)->store, *id, *title, MeetingNameSource::User, options);
  if (!applied) return call.reject(applied.error());
  (void)call.app().emit(kMeetingListUpdatedEvent, "null");
  call.resolve_null();
}

// The folder goes whole; the meeting being recorded or saved is refused,
// since its capture and finalisation would go on writing into it. A
// post-processing job of the meeting is cancelled first; its saves after
// the deletion write nothing.
void delete_meeting(commands::CommandCall call) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  if (!id->empty() && meeting_in_progress_id(**state) == *id) {
    return call.reject("This meeting is still being recorded. Stop it before deleting it.");
  }
  if ((*state)->store->folder(*id)) {
    if (!id->empty()) (void)(*state)->post_processing_cancel_token->cancel(*id);
    auto removed = (*state)->store->remove(*id);
    if (!removed) {
      core::log::warn(kLibraryCommandsLog, "[Quelby] delete_meeting({}) failed: {}", *id, removed.error().message);
      return call.reject("Failed to delete meeting '" + *id + "'");
    }
    // The user's own deletion: the sync sends it however many go at once.
    // Noted once the folder is gone, so a crash never leaves a meeting here
    // that the sync deletes in the cloud.
    if (*removed) {
      if (auto noted = meeting_sync_note_user_deletion(*id); !noted) {
        core::log::warn(kLibraryCommandsLog, "[Quelby] delete_meeting({}): {}", *id, noted.error().message);
      }
    }
  }
  {
    std::lock_guard lock((*state)->current_meeting_id.mutex);
    auto& current = (*state)->current_meeting_id.value;
    if (current && *current == *id) current.reset();
  }
  (void)call.app().emit(kMeetingListUpdatedEvent, "null");
  spawn_meeting_sync_pass(call.app());
  call.resolve_null();
}

void prepare_meeting_replay_arm(commands::CommandCall call) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  MeetingReplayOptions options;
  if (auto scope = call.app().state<host::AssetScope>()) {
    options.grant_folder = [scope](const fs::path& folder) { return scope->allow_directory(folder, false); };
  }
  if (auto settings = call.app().state<settings::SettingsState>()) {
    std::lock_guard lock(settings->mutex);
    options.wav.sinc_enabled = settings->value.mic_dsp_sinc_enabled;
  }
  auto replay = prepare_meeting_replay(*(*state)->store, *id, options);
  if (!replay) return call.reject(replay.error());
  call.resolve(core::write_record(*replay));
}

}  // namespace

void register_meeting_library_commands(commands::ArmRegistry& registry) {
  (void)registry.add("list_meetings", list_meetings);
  (void)registry.add("meeting_exists", meeting_exists);
  (void)registry.add("rename_meeting", rename_meeting);
  (void)registry.add("delete_meeting", delete_meeting);
  (void)registry.add("prepare_meeting_replay", prepare_meeting_replay_arm);
}

}  // namespace quelby::meeting
