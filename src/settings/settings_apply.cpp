#include "settings/settings_apply.h"

#include "core/log.h"
#include "settings/settings_state.h"
#include "settings/settings_update.h"

namespace quelby::settings {
namespace {

constexpr std::string_view kSettingsApplyLog = "quelby_lib::settings::apply";

bool is_hold(const AppSettings& s) { return s.hotkey_mode == "hold"; }

template <class T>
T copy_locked(std::mutex& mu, const T& value) {
  std::lock_guard lock(mu);
  return value;
}

}  // namespace

void SettingsAppliers::set_hotkeys(HotkeyApplier a) {
  std::lock_guard lock(mu_);
  hotkeys_ = std::move(a);
}
void SettingsAppliers::set_input_hooks(InputHooksApplier a) {
  std::lock_guard lock(mu_);
  input_hooks_ = std::move(a);
}
void SettingsAppliers::set_overlay(OverlayApplier a) {
  std::lock_guard lock(mu_);
  overlay_ = std::move(a);
}
void SettingsAppliers::set_tray(TrayApplier a) {
  std::lock_guard lock(mu_);
  tray_ = std::move(a);
}
void SettingsAppliers::set_speech_model(SpeechModelApplier a) {
  std::lock_guard lock(mu_);
  speech_model_ = std::move(a);
}
void SettingsAppliers::set_mcp(McpApplier a) {
  std::lock_guard lock(mu_);
  mcp_ = std::move(a);
}

HotkeyApplier SettingsAppliers::hotkeys() const { return copy_locked(mu_, hotkeys_); }
InputHooksApplier SettingsAppliers::input_hooks() const { return copy_locked(mu_, input_hooks_); }
OverlayApplier SettingsAppliers::overlay() const { return copy_locked(mu_, overlay_); }
TrayApplier SettingsAppliers::tray() const { return copy_locked(mu_, tray_); }
SpeechModelApplier SettingsAppliers::speech_model() const { return copy_locked(mu_, speech_model_); }
McpApplier SettingsAppliers::mcp() const { return copy_locked(mu_, mcp_); }

void SettingsRuntime::note_served(const AppSettings& served) {
  std::lock_guard lock(served_mu_);
  served_ = served;
}

std::optional<AppSettings> SettingsRuntime::served() const {
  std::lock_guard lock(served_mu_);
  return served_;
}

std::shared_ptr<SettingsRuntime> settings_runtime(const host::AppHandle& app) {
  if (auto r = app.state<SettingsRuntime>()) return r;
  // Two first callers may race: manage keeps the first value, so both read it back.
  (void)app.manage(std::make_shared<SettingsRuntime>());
  return app.state<SettingsRuntime>();
}

SettingsChangeCapture settings_change_capture(SettingsState& state, const SettingsRuntime& runtime,
                                              const AppSettings& next) {
  AppSettings old;
  {
    std::lock_guard lock(state.mutex);
    old = state.value;
  }
  return settings_change_capture(old, runtime, next);
}

SettingsChangeCapture settings_change_capture(const AppSettings& old, const SettingsRuntime& runtime,
                                              const AppSettings& next) {
  SettingsChangeCapture c;
  c.old = old;
  if (auto applied = runtime.appliers().hotkeys().dictation_hotkey) c.registered_dictation_hotkey = applied->get();
  const auto& o = c.old;
  c.overlay_placement_changed = o.overlay_pos_x != next.overlay_pos_x || o.overlay_pos_y != next.overlay_pos_y ||
                                o.overlay_start_position != next.overlay_start_position;
  c.mcp_options_changed = o.mcp_enabled != next.mcp_enabled || o.mcp_port != next.mcp_port ||
                          o.mcp_auth_token_enabled != next.mcp_auth_token_enabled ||
                          o.mcp_auth_token != next.mcp_auth_token ||
                          o.mcp_notes_read_enabled != next.mcp_notes_read_enabled ||
                          o.mcp_notes_write_enabled != next.mcp_notes_write_enabled ||
                          o.mcp_calendar_enabled != next.mcp_calendar_enabled;
  c.speech_model_changed = o.whisper_model != next.whisper_model;
  return c;
}

void settings_apply(const host::AppHandle& app, SettingsState& state, SettingsRuntime& runtime,
                    const AppSettings& next, const SettingsChangeCapture& capture) {
  SettingsAppliers& appliers = runtime.appliers();
  {
    // Only the fields this change made, and only where no other writer has
    // changed them since (the store's save may have copied them already).
    FieldSet take = settings_fields_changed(capture.old, next);
    std::lock_guard lock(state.mutex);
    take &= ~settings_fields_changed(capture.old, state.value);
    settings_fields_copy(state.value, next, take);
  }

  if (capture.legacy_keys_cleared) {
    core::log::info(kSettingsApplyLog, "[Quelby] Cleared legacy plaintext LLM key fields during settings save");
  }

  if (capture.synced_subset_changed) {
    bool sync_on = false;
    {
      std::lock_guard lock(state.mutex);
      sync_on = state.value.settings_sync_enabled;
    }
    if (sync_on) (void)state.settings_sync_wake.wake();
  }

  if (capture.speech_model_changed) {
    const SpeechModelApplier speech = appliers.speech_model();
    if (speech.release_loaded_model) speech.release_loaded_model();
    if (speech.prewarm_on_model_change) speech.prewarm_on_model_change(next.whisper_model);
  }

  const HotkeyApplier hotkeys = appliers.hotkeys();
  if (hotkeys.post_update && next.hotkey != capture.registered_dictation_hotkey) {
    hotkeys.post_update(kDictationHotkeySlot, next.hotkey);
    if (hotkeys.dictation_hotkey) hotkeys.dictation_hotkey->set(next.hotkey);
  }
  const std::pair<std::uint8_t, std::pair<const std::string*, bool>> slots[] = {
      {1, {&next.command_hotkey, next.command_hotkey_enabled}},
      {2, {&next.ai_instruction_hotkey, next.ai_instruction_hotkey_enabled}},
      {3, {&next.agent_hotkey, next.agent_hotkey_enabled}},
      {4, {&next.meeting_hotkey, next.meeting_hotkey_enabled}},
  };
  for (const auto& [slot, entry] : slots) {
    if (hotkeys.post_update) hotkeys.post_update(slot, *entry.first);
    if (hotkeys.post_command) hotkeys.post_command(slot, entry.second);
  }

  {
    // Held across the configure calls so they read one consistent record;
    // the calls must not take it themselves.
    const InputHooksApplier hooks = appliers.input_hooks();
    std::lock_guard lock(state.mutex);
    const AppSettings& s = state.value;
    if (is_hold(s)) {
      if (hooks.legacy_hold_hook_enabled && hooks.legacy_hold_hook_enabled()) {
        if (hooks.push_to_talk_configure) hooks.push_to_talk_configure(app, s);
      } else {
        if (hooks.push_to_talk_remove) hooks.push_to_talk_remove();
        if (hooks.key_poller_configure) hooks.key_poller_configure(app, s);
      }
    } else if (is_hold(capture.old)) {
      if (hooks.push_to_talk_remove) hooks.push_to_talk_remove();
      if (hooks.key_poller_clear) hooks.key_poller_clear();
      core::log::info(kSettingsApplyLog, "[Quelby] Push-to-talk deactivated (tap mode)");
    }
    if (hooks.mouse_hook_configure) hooks.mouse_hook_configure(app, s);
  }

  bool show = false;
  {
    std::lock_guard lock(state.mutex);
    show = state.value.show_overlay;
  }
  if (const OverlayApplier overlay = appliers.overlay(); show) {
    if (overlay.show) overlay.show(app, capture.overlay_placement_changed);
  } else if (overlay.hide) {
    overlay.hide(app);
  }
  if (show != capture.old.show_overlay) {
    if (auto tray = appliers.tray(); tray.overlay_label_update) tray.overlay_label_update(app, show);
  }

  if (capture.mcp_options_changed) {
    core::log::info(kSettingsApplyLog, "[Quelby] MCP settings changed — restarting MCP server");
    if (auto mcp = appliers.mcp(); mcp.restart) mcp.restart(app);
  }

  (void)app.emit(kSettingsChangedEvent, "null");
}

}  // namespace quelby::settings
