#include "meeting/meeting_commands.h"

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "meeting/commands/audio_commands.h"
#include "meeting/commands/library_commands.h"
#include "meeting/commands/profile_commands.h"
#include "meeting/commands/recording_config_commands.h"
#include "meeting/commands/session_commands.h"
#include "meeting/commands/title_commands.h"
#include "meeting/commands/transcript_commands.h"
#include "meeting/meeting_state.h"
#include "meeting/post/processing_status.h"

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

}  // namespace

void register_meeting_commands(commands::ArmRegistry& registry) {
  (void)registry.add("cancel_meeting_processing", cancel_meeting_processing, commands::ArmCost::Quick);
  register_meeting_session_commands(registry);
  register_meeting_title_commands(registry);
  register_meeting_library_commands(registry);
  register_meeting_transcript_commands(registry);
  register_meeting_audio_commands(registry);
  register_meeting_profile_commands(registry);
  register_meeting_recording_config_commands(registry);
}

}  // namespace quelby::meeting
