#pragma once
// The hotkey backend: the registration table and the registered-hotkey
// thread (RegisterHotKey on a thread of its own; each WM_HOTKEY becomes
// on_hotkey with the slot's index), and the other trigger back ends the
// set-up step and the settings save arm: the push-to-talk keyboard hook, the
// key poller with its release watchers, and the mouse-button hook. One per
// program, kept in the input state; every back end talks to the desktop.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/thread_group.h"
#include "input/binding_parse.h"
#include "input/held_trigger.h"
#include "input/hotkey_bindings.h"
#include "input/hotkey_handlers.h"

namespace quelby::host::win32 {
class Desktop;
}

namespace quelby::input {

class KeyPoller;
class MouseHook;
class PushToTalkHook;

// Posted to the hotkey thread so that it registers the hotkeys again.
inline constexpr std::uint32_t kReRegisterMessage = 0x8100;

struct HotkeyEntry {
  std::optional<HotkeyAccelerator> binding;  // absent when the text did not parse
  bool enabled = false;
  bool operator==(const HotkeyEntry&) const = default;
};

struct HotkeyBackendOptions {
  // Whether the push-to-talk hook traces bound keys (asked once); unset: the
  // environment and the marker file decide.
  std::function<bool()> hook_trace_enabled;
};

class HotkeyBackend {
public:
  // Slot 0 enabled, slots 1 to 4 disabled, no bindings, no hotkey thread.
  HotkeyBackend(std::shared_ptr<host::win32::Desktop> desktop, std::shared_ptr<HeldTriggerVk> held_trigger_vk,
                HotkeyBackendOptions options = {});
  ~HotkeyBackend();  // shutdown()
  HotkeyBackend(const HotkeyBackend&) = delete;
  HotkeyBackend& operator=(const HotkeyBackend&) = delete;

  // Starts the hotkey thread, which registers the table as it then stands;
  // returns at once. A second call does nothing.
  void hotkey_backend_start(std::shared_ptr<HotkeyHandler> handler);
  // Store the slot's binding (parsed as an accelerator) or enabled flag and,
  // once the thread runs, have it register everything afresh. A slot past 4
  // changes nothing but still asks. The error is the posting failure.
  core::Status hotkey_post_update(std::uint8_t slot, std::string_view binding);
  core::Status hotkey_set_slot_enabled(std::uint8_t slot, bool enabled);
  bool hotkey_permission_granted() const { return true; }
  // What the set-up status reports: on this platform the permission answer.
  bool hotkey_backend_is_registered() const { return hotkey_permission_granted(); }
  void mouse_capture_mode_set(bool active);
  // Nothing to do on this platform.
  void hotkey_set_capture_active(bool) {}

  void push_to_talk_configure(const std::vector<HotkeyBinding>& bindings, std::shared_ptr<PttHandler> handler);
  void push_to_talk_remove();
  void key_poller_configure(const KeyPollerOptions& options, std::shared_ptr<PttHandler> handler);
  void key_poller_add_binding(PttCombo combo);
  void key_poller_clear();
  void mouse_hook_configure(const std::vector<HotkeyBinding>& bindings,
                            std::shared_ptr<MouseTriggerHandler> handler);
  // A registered-hotkey press in hold mode: a thread reports the release of
  // `vk` when it comes up or after 60 s.
  void start_release_watcher(std::uint32_t vk, std::string slot, std::shared_ptr<PttHandler> handler);

  // Ends every thread and hook; later calls do nothing. The destructor does it.
  void shutdown();

  std::array<HotkeyEntry, kHotkeySlotCount> table() const;
  // 0 until the hotkey thread has its message queue.
  std::uint32_t thread_id() const { return thread_id_.load(); }
  const std::shared_ptr<host::win32::Desktop>& desktop() const { return desktop_; }
  const std::shared_ptr<HeldTriggerVk>& held_trigger_vk() const { return held_; }
  PushToTalkHook& push_to_talk() const { return *ptt_; }
  KeyPoller& key_poller() const { return *poller_; }
  MouseHook& mouse_hook() const { return *mouse_; }

private:
  core::Status post_reregister();
  void thread_main(const std::shared_ptr<HotkeyHandler>& handler);
  void register_all(HotkeyHandler& handler);
  void unregister_all();

  std::shared_ptr<host::win32::Desktop> desktop_;
  std::shared_ptr<HeldTriggerVk> held_;
  mutable std::mutex table_mutex_;
  std::array<HotkeyEntry, kHotkeySlotCount> table_;
  std::atomic<std::uint32_t> thread_id_{0};
  std::unique_ptr<PushToTalkHook> ptt_;
  std::unique_ptr<KeyPoller> poller_;
  std::unique_ptr<MouseHook> mouse_;
  std::mutex lifecycle_mutex_;
  bool started_ = false;
  bool shut_down_ = false;
  std::atomic<bool> stopping_{false};
  core::ThreadGroup hotkey_thread_;
  core::ThreadGroup watchers_;
};

}  // namespace quelby::input
