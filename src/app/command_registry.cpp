/*
 * Fills one command registry by passing it, by reference, to the registration function of each
 * subsystem in turn. Nothing is returned or checked here, and a subsystem left out of the list
 * adds no commands through this function.
 */
#include "app/command_registry.h"

#include "account/account_commands.h"
#include "app/shell_commands.h"
#include "audio/audio_commands.h"
#include "boards/boards_commands.h"
#include "calendar/calendar_commands.h"
#include "dictation/dictation_commands.h"
#include "input/input_commands.h"
#include "llm/llm_commands.h"
#include "mcp/mcp_commands.h"
#include "meeting/meeting_commands.h"
#include "notes/notes_commands.h"
#include "notes_agent/agent_commands.h"
#include "notifications/notification_commands.h"
#include "settings/settings_commands.h"
#include "stt_cloud/cloud_stt_commands.h"
#include "stt_local/stt_local_commands.h"
#include "telemetry/lifetime_stats_reply.h"
#include "telemetry/telemetry_commands.h"
#include "text/text_commands.h"

namespace quelby::app {

void register_all_commands(commands::ArmRegistry& registry) {
  // Each subsystem registers its own arms; this only lists the subsystems.
  commands::register_shell_arms(registry);
  // Not a repeat of the call above: that one comes from the commands namespace, this one from the
  // app's own shell commands.
  register_shell_commands(registry);
  mcp::register_mcp_commands(registry);
  stt_local::register_stt_local_commands(registry);
  stt_cloud::register_cloud_stt_commands(registry);
  settings::register_settings_commands(registry);
  notifications::register_notification_commands(registry);
  account::register_account_commands(registry);
  audio::register_audio_commands(registry);
  input::register_input_commands(registry);
  dictation::register_dictation_commands(registry);
  llm::register_llm_commands(registry);
  telemetry::register_telemetry_commands(registry);
  text::register_text_commands(registry);
  notes::register_notes_commands(registry);
  // The notes assistant registers separately from notes, so dropping either line leaves the
  // other's commands in place.
  notes_agent::register_notes_agent_commands(registry);
  boards::register_boards_commands(registry);
  calendar::register_calendar_commands(registry);
  meeting::register_meeting_commands(registry);
}

}  // namespace quelby::app
