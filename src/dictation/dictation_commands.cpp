#include "dictation/dictation_commands.h"

#include "dictation/agent_commands.h"
#include "dictation/capture/target_app.h"
#include "dictation/delivery/dictation_statistics.h"
#include "dictation/delivery/history.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "dictation/hotkeys/hotkey_safety.h"
#include "dictation/modes/in_place_edit.h"
#include "dictation/overlay/overlay_commands.h"

namespace quelby::dictation {

void register_dictation_commands(commands::ArmRegistry& registry) {
  register_capture_commands(registry);
  register_target_app_commands(registry);
  register_history_commands(registry);
  register_hotkey_safety_commands(registry);
  register_statistics_commands(registry);
  register_overlay_commands(registry);
  register_in_place_edit_commands(registry);
  register_agent_commands(registry);
}

}  // namespace quelby::dictation
