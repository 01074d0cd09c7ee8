#pragma once
// The hotkey backend: one binding per hotkey slot, the hotkey thread's state
// and the input hooks the set-up step configures. There is no platform hook
// on this build: the calls store what they are given, record it in order
// and log at debug level, so the shell's wiring is the same as with one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/hotkey_bindings.h"
#include "input/hotkey_handlers.h"

namespace quelby::input {

// Posted to the hotkey thread so that it registers the hotkeys again.
inline constexpr std::uint32_t kReRegisterMessage = 0x8100;

struct HotkeyEntry {
  std::string binding;  // the accelerator text as given
  bool enabled = false;
};

// One call the backend received, in arrival order.
struct HotkeyBackendCall {
  enum class Kind { PostUpdate, PostCommand, Start, PushToTalk, PushToTalkDisable, KeyPoller, KeyPollerDisable, MouseHook } kind;
  std::uint8_t slot = 0;
  std::string text;
  bool enabled = false;
  bool operator==(const HotkeyBackendCall&) const = default;
};

class HotkeyBackend {
public:
  // Slot 0 enabled, slots 1 to 4 disabled, no bindings, no hotkey thread.
  HotkeyBackend();
  HotkeyBackend(const HotkeyBackend&) = delete;
  HotkeyBackend& operator=(const HotkeyBackend&) = delete;

  // Stores the slot's binding; a slot past 4 is ignored. Reports nothing.
  void hotkey_post_update(std::uint8_t slot, std::string_view text);
  // Sets the slot's enabled flag; a slot past 4 is ignored.
  void hotkey_backend_post_command(std::uint8_t slot, bool enabled);
  bool hotkey_backend_has_permission() const { return true; }
  // Whether the hotkeys are registered; the platform backend always answers
  // true, and so does this one.
  bool hotkey_backend_is_registered() const { return true; }
  // Takes the handler the hotkey thread would report to; returns at once.
  void hotkey_backend_start(std::shared_ptr<HotkeyHandler> handler);

  void push_to_talk_configure(const std::vector<HotkeyBinding>& bindings, std::shared_ptr<PttHandler> handler);
  void push_to_talk_disable();
  void key_poller_configure(const KeyPollerOptions& options, std::shared_ptr<PttHandler> handler);
  void key_poller_disable();
  void mouse_hook_configure(const std::vector<HotkeyBinding>& bindings,
                            std::shared_ptr<MouseTriggerHandler> handler);

  std::array<HotkeyEntry, kHotkeySlotCount> table() const;
  // 0 until a hotkey thread runs (never on this build).
  std::uint64_t thread_id() const;
  std::vector<HotkeyBackendCall> calls() const;

private:
  void record(HotkeyBackendCall call);

  mutable std::mutex mutex_;
  std::array<HotkeyEntry, kHotkeySlotCount> table_;
  std::uint64_t thread_id_ = 0;
  std::shared_ptr<HotkeyHandler> handler_;
  std::vector<HotkeyBackendCall> calls_;
};

}  // namespace quelby::input
