#pragma once
// The input subsystem's share of the shared application state: the desktop
// it works on, its interface objects and the held trigger key, kept for the
// life of the process.
#include <memory>

#include "input/held_trigger.h"

namespace quelby::host::win32 {
class Desktop;
}

namespace quelby::input {

class AppContext;
class ForegroundElevation;
class HotkeyBackend;
class TextInjector;

struct InputState {
  // The desktop every input back end and the injector talk to.
  std::shared_ptr<host::win32::Desktop> desktop;
  std::shared_ptr<HotkeyBackend> hotkey_backend;
  std::shared_ptr<TextInjector> text_injector;
  // The focused application and its kind.
  std::shared_ptr<AppContext> app_context;
  // The foreground window's elevation, with its one-second memo.
  std::shared_ptr<ForegroundElevation> elevation;
  std::shared_ptr<HeldTriggerVk> held_trigger_vk = std::make_shared<HeldTriggerVk>(0);
};

}  // namespace quelby::input
