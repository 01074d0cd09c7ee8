/*
 * Answers with the meeting-recording provider list as ready-made JSON text, taken from the fetch
 * call or the refresh call of the account code.
 */
#include "meeting/commands/recording_config_commands.h"

#include "account/recording_config.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"

namespace quelby::meeting {

namespace {

void get_meeting_recording_config(commands::CommandCall call) {
  call.resolve_json(account::serialize_meeting_recording_providers(account::meeting_recording_config_fetch(call.app())));
}

void refresh_meeting_recording_config(commands::CommandCall call) {
  // Serialized once, so the event and the answer carry the same text. The result of the emit is
  // dropped: the caller gets its list even if the announcement fails.
  const std::string list =
      account::serialize_meeting_recording_providers(account::meeting_recording_config_refresh(call.app()));
  (void)call.app().emit("meeting-recording-config-updated", list);
  call.resolve_json(list);
}

}  // namespace

void register_meeting_recording_config_commands(commands::ArmRegistry& registry) {
  (void)registry.add("get_meeting_recording_config", get_meeting_recording_config);
  (void)registry.add("refresh_meeting_recording_config", refresh_meeting_recording_config);
}

}  // namespace quelby::meeting
