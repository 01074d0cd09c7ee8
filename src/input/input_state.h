#pragma once
// The input subsystem's share of the shared application state: its two
// interface objects, kept for the life of the process.
#include <memory>

namespace quelby::input {

class HotkeyBackend;
class TextInjector;

struct InputState {
  std::shared_ptr<HotkeyBackend> hotkey_backend;
  std::shared_ptr<TextInjector> text_injector;  // filled once text injection exists
};

}  // namespace quelby::input
