#pragma once
// Applying a saved settings change to the running program. The listeners
// that follow the settings (hotkeys, input hooks, overlay, tray, speech
// model, MCP server) belong to higher layers: start-up registers each in
// SettingsAppliers; an unregistered listener is skipped.
//
// The change is taken in two halves around the save: settings_change_capture
// before it (old values and change flags), settings_apply after it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "host/shell.h"
#include "settings/app_settings.h"

namespace quelby::settings {

struct SettingsState;

// Hotkey slots by number: 0 dictation (`hotkey`), 1 command, 2 AI
// instruction, 3 agent, 4 meeting, as the hotkey backend numbers them.
inline constexpr std::uint8_t kDictationHotkeySlot = 0;


struct HotkeyApplier {
  // Store a slot's combination / switch and have the hotkey thread apply it.
  std::function<void(std::uint8_t slot, const std::string& text)> post_update;
  std::function<void(std::uint8_t slot, bool enabled)> post_command;
  // The dictation hotkey as last applied (the dictation state's
  // `dictation_hotkey`): slot 0 is posted only when the saved text differs.
  std::shared_ptr<core::Guarded<std::string>> dictation_hotkey;
};

// These run with the settings lock held: they must not take it. Each
// configure call makes its own action handler from the handle and reads the
// bindings from the record it is given.
struct InputHooksApplier {
  // Hold mode through the legacy keyboard hook instead of the key poller.
  std::function<bool()> legacy_hold_hook_enabled;
  std::function<void(const host::AppHandle&, const AppSettings&)> push_to_talk_configure;
  std::function<void()> push_to_talk_remove;
  std::function<void(const host::AppHandle&, const AppSettings&)> key_poller_configure;
  std::function<void()> key_poller_clear;
  std::function<void(const host::AppHandle&, const AppSettings&)> mouse_hook_configure;
};

struct OverlayApplier {
  std::function<void(const host::AppHandle&, bool force)> show;
  std::function<void(const host::AppHandle&)> hide;
};

struct TrayApplier {
  std::function<void(const host::AppHandle&, bool overlay_visible)> overlay_label_update;
};

struct SpeechModelApplier {
  // Drops the loaded model (the speech state's `whisper_model`).
  std::function<void()> release_loaded_model;
  // Called after the release. Loads the new model ahead of use on a thread
  // of its own; returns at once.
  std::function<void(const std::string& whisper_model)> prewarm_on_model_change;
};

struct McpApplier {
  // Stops the running server, if any, and starts it with the settings now held.
  std::function<void(const host::AppHandle&)> restart;
};

// The listeners of one App. Registration may happen at any time; each call
// works on a copy taken under the registry's own lock, which is never held
// while a listener runs.
class SettingsAppliers {
public:
  void set_hotkeys(HotkeyApplier a);
  void set_input_hooks(InputHooksApplier a);
  void set_overlay(OverlayApplier a);
  void set_tray(TrayApplier a);
  void set_speech_model(SpeechModelApplier a);
  void set_mcp(McpApplier a);

  HotkeyApplier hotkeys() const;
  InputHooksApplier input_hooks() const;
  OverlayApplier overlay() const;
  TrayApplier tray() const;
  SpeechModelApplier speech_model() const;
  McpApplier mcp() const;

private:
  mutable std::mutex mu_;
  HotkeyApplier hotkeys_;
  InputHooksApplier input_hooks_;
  OverlayApplier overlay_;
  TrayApplier tray_;
  SpeechModelApplier speech_model_;
  McpApplier mcp_;
};

// What the settings commands keep per App, managed by the shell: the
// listeners, the front end's last read of the settings, and the lock that
// makes saves from the front end run one at a time.
class SettingsRuntime {
public:
  SettingsAppliers& appliers() { return appliers_; }
  const SettingsAppliers& appliers() const { return appliers_; }

  // The record last handed to the front end (by get_settings, or saved by it).
  void note_served(const AppSettings& served);
  std::optional<AppSettings> served() const;

  std::mutex& save_mutex() { return save_mu_; }

private:
  SettingsAppliers appliers_;
  mutable std::mutex served_mu_;
  std::optional<AppSettings> served_;
  std::mutex save_mu_;
};

// The App's SettingsRuntime, created and managed on first use.
std::shared_ptr<SettingsRuntime> settings_runtime(const host::AppHandle& app);

struct SettingsChangeCapture {
  AppSettings old;
  std::string registered_dictation_hotkey;
  bool overlay_placement_changed = false;
  bool mcp_options_changed = false;
  bool speech_model_changed = false;
  bool synced_subset_changed = false;
  bool legacy_keys_cleared = false;
};

// Before the save. `old` is the working copy; `synced_subset_changed` and
// `legacy_keys_cleared` are filled in by the caller.
SettingsChangeCapture settings_change_capture(SettingsState& state, const SettingsRuntime& runtime,
                                              const AppSettings& next);
// The same against a working copy taken earlier.
SettingsChangeCapture settings_change_capture(const AppSettings& old, const SettingsRuntime& runtime,
                                              const AppSettings& next);

// After a successful save: the fields `next` changes against capture.old go
// into the working copy where it still holds the old value, then every
// registered listener is reconfigured, in a fixed order, and settings-changed
// emitted. Reports nothing: no step can fail the save.
void settings_apply(const host::AppHandle& app, SettingsState& state, SettingsRuntime& runtime,
                    const AppSettings& next, const SettingsChangeCapture& capture);

}  // namespace quelby::settings
