#include "dictation/hotkey_actions.h"

#include "core/log.h"

namespace quelby::dictation {

void hotkey_registration_check(const host::AppHandle&, std::stop_token) {
  core::log::debug("quelby::dictation", "[hotkeys] registration check: no platform hotkeys on this build");
}

}  // namespace quelby::dictation
