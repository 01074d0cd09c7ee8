#pragma once
// Applying a saved settings change to the running program. The listeners
// that follow the settings (hotkeys, input hooks, overlay, tray, speech
// model, MCP server) register themselves in SettingsAppliers as they are
// built; an unregistered listener is skipped.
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

#include "dictation/hotkey_combo.h"
#include "host/shell.h"
#include "settings/app_settings.h"

namespace quelby::app {

struct AppState;


struct HotkeyApplier {
  // Store a slot's combination / switch and have the hotkey thread apply it.
  std::function<void(dictation::HotkeySlot slot, const std::string& text)> post_update;
  std::function<void(dictation::HotkeySlot slot, bool enabled)> post_command;
};

// These run with the settings lock of AppState held: they must not take it.
// Each configure call makes its own action handler from the handle.
struct InputHooksApplier {
  std::function<void(const host::AppHandle&, const std::vector<dictation::HotkeyBinding>&)> push_to_talk_configure;
  std::function<void()> push_to_talk_disable;
  std::function<void(const host::AppHandle&, const settings::AppSettings&)> key_poller_configure;
  std::function<void()> key_poller_disable;
  std::function<void(const host::AppHandle&, const std::vector<dictation::HotkeyBinding>&)> mouse_hook_configure;
};

struct OverlayApplier {
  std::function<void(const host::AppHandle&, bool force)> show;
  std::function<void(const host::AppHandle&)> hide;
};

struct TrayApplier {
  std::function<void(const host::AppHandle&, bool overlay_visible)> overlay_label_update;
};

struct SpeechModelApplier {
  // Called after the loaded model was released from AppState. Loads the new model ahead of use on a thread of its own; returns at once.
  std::function<void(const std::string& whisper_model)> prewarm_on_model_change;
};

struct McpApplier {
  // Stops the running server, if any, and starts it with the settings now in AppState.
  std::function<void(const host::AppHandle&, AppState&)> restart;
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
  // The overlay, tray and MCP server listeners come built in.
  SettingsRuntime();

  SettingsAppliers& appliers() { return appliers_; }

  // The record last handed to the front end (by get_settings, or saved by it).
  void note_served(const settings::AppSettings& served);
  std::optional<settings::AppSettings> served() const;

  std::mutex& save_mutex() { return save_mu_; }

private:
  SettingsAppliers appliers_;
  mutable std::mutex served_mu_;
  std::optional<settings::AppSettings> served_;
  std::mutex save_mu_;
};

// The App's SettingsRuntime, created and managed on first use.
std::shared_ptr<SettingsRuntime> settings_runtime(const host::AppHandle& app);

struct SettingsChangeCapture {
  settings::AppSettings old;
  std::string registered_dictation_hotkey;
  bool overlay_placement_changed = false;
  bool mcp_options_changed = false;
  bool speech_model_changed = false;
  bool synced_subset_changed = false;
  bool legacy_keys_cleared = false;
};

// Before the save. `old` is the AppState copy; `synced_subset_changed` and
// `legacy_keys_cleared` are filled in by the caller.
SettingsChangeCapture settings_change_capture(AppState& state, const settings::AppSettings& next);

// After a successful save: replaces the AppState copy with `next`, then
// reconfigures every registered listener, in a fixed order, and emits
// settings-changed. Reports nothing: no step can fail the save.
void settings_apply(const host::AppHandle& app, AppState& state, SettingsRuntime& runtime,
                    const settings::AppSettings& next, const SettingsChangeCapture& capture);

}  // namespace quelby::app
