#include "dictation/dictation_commands.h"

#include "dictation/dictation_statistics.h"
#include "dictation/history.h"
#include "dictation/hotkey_actions.h"
#include "dictation/hotkey_safety.h"
#include "dictation/in_place_edit.h"
#include "dictation/target_app.h"

namespace quelby::dictation {

void register_dictation_commands(commands::ArmRegistry& registry) {
  register_capture_commands(registry);
  register_target_app_commands(registry);
  register_history_commands(registry);
  register_hotkey_safety_commands(registry);
  register_statistics_commands(registry);
  register_in_place_edit_commands(registry);
}

}  // namespace quelby::dictation
