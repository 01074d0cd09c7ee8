#pragma once
// The push-to-talk keyboard hook (hold mode with QUELBY_LEGACY_HOLD_HOOK): a
// system-wide low-level keyboard hook on a thread of its own that turns the
// configured chords into press and release events of the slots, swallowing
// the keys of a fired chord. Its procedure only queues the events; the PTT
// dispatch worker calls the handler, in order.
#include <functional>
#include <memory>
#include <vector>

#include "host/win32_types.h"
#include "input/hotkey_bindings.h"
#include "input/hotkey_handlers.h"

namespace quelby::host::win32 {
class Desktop;
}

namespace quelby::input {

// QUELBY_HOOK_TRACE set, or the marker file quelby-hook-trace.on directly in
// the roaming application-data folder.
bool hook_trace_enabled_from_environment();

class PushToTalkHook {
public:
  // `trace_enabled` is asked once, on the first hook event.
  explicit PushToTalkHook(std::shared_ptr<host::win32::Desktop> desktop,
                          std::function<bool()> trace_enabled = hook_trace_enabled_from_environment);
  ~PushToTalkHook();  // shutdown()
  PushToTalkHook(const PushToTalkHook&) = delete;
  PushToTalkHook& operator=(const PushToTalkHook&) = delete;

  void configure(const std::vector<HotkeyBinding>& bindings, std::shared_ptr<PttHandler> handler);
  // Discards the state and removes the hook; a chord held at that moment is
  // reported released, so the capture it started stops.
  void remove();
  // The WH_KEYBOARD_LL procedure. After shutdown it passes every event.
  host::win32::LRESULT hook_proc(int nCode, host::win32::WPARAM wParam, host::win32::LPARAM lParam);

  bool hook_installed() const;
  bool configured() const;
  // Removes the hook, ends its thread and the dispatch worker (queued events
  // still run); later calls do nothing.
  void shutdown();

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quelby::input
