#pragma once
// What the input backends report to: the handler of presses and releases of
// a bound combination, and the check that the hotkeys could be registered.
// The dictation pipeline fills both in; until then presses go nowhere.
#include <stop_token>

#include "host/shell.h"

namespace quelby::dictation {

// One per backend; each holds its own handle clone.
struct HotkeyActionHandler {
  explicit HotkeyActionHandler(host::AppHandle app) : app(std::move(app)) {}
  host::AppHandle app;
};

// Body of the thread the set-up step starts after configuring the backends.
void hotkey_registration_check(const host::AppHandle& app, std::stop_token stop);

}  // namespace quelby::dictation
