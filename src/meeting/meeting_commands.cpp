#include "meeting/meeting_commands.h"

#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "meeting/commands/ai_commands.h"
#include "meeting/commands/audio_commands.h"
#include "meeting/commands/library_commands.h"
#include "meeting/commands/profile_commands.h"
#include "meeting/commands/recording_config_commands.h"
#include "meeting/commands/scratchpad_commands.h"
#include "meeting/commands/session_commands.h"
#include "meeting/commands/speaker_commands.h"
#include "meeting/commands/title_commands.h"
#include "meeting/commands/transcript_commands.h"
#include "meeting/meeting_state.h"
#include "meeting/post/processing_status.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_json.h"
#include "meeting/detect/meeting_suggestion.h"

namespace quelby::meeting {

namespace {

// Stops the named meeting's post-processing job; an empty id the latest job.
void cancel_meeting_processing(commands::CommandCall call) {
  auto meeting_id = call.arg<std::string>("meetingId");
  if (!meeting_id) return call.reject(meeting_id.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  (void)(*state)->post_processing_cancel_token->cancel(*meeting_id);
  call.resolve_null();
}

void get_meeting_suggestion_snapshot(commands::CommandCall call) {
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  const auto pending = (*state)->meeting_app_suggestion.get();
  nlohmann::ordered_json reply;
  reply["active"] = pending != nullptr;
  reply["app"] = pending ? nlohmann::ordered_json(pending->app_key) : nlohmann::ordered_json(nullptr);
  call.resolve_json(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The record as stored, its segment times repaired by the load.
void load_meeting(commands::CommandCall call) {
  auto meeting_id = call.arg<std::string>("meetingId");
  if (!meeting_id) return call.reject(meeting_id.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  auto meeting = (*state)->store->load(*meeting_id);
  if (!meeting) return call.reject(meeting.error());
  call.resolve_json(meeting_to_json(*meeting, MeetingJsonLayout::Compact));
}

}  // namespace

void register_meeting_commands(commands::ArmRegistry& registry) {
  (void)registry.add("cancel_meeting_processing", cancel_meeting_processing, commands::ArmCost::Quick);
  (void)registry.add("get_meeting_suggestion_snapshot", get_meeting_suggestion_snapshot, commands::ArmCost::Quick);
  (void)registry.add("load_meeting", load_meeting);
  register_meeting_session_commands(registry);
  register_meeting_title_commands(registry);
  register_meeting_library_commands(registry);
  register_meeting_transcript_commands(registry);
  register_meeting_audio_commands(registry);
  register_meeting_profile_commands(registry);
  register_meeting_recording_config_commands(registry);
  register_meeting_ai_commands(registry);
  register_meeting_speaker_commands(registry);
  register_scratchpad_commands(registry);
}

}  // namespace quelby::meeting
