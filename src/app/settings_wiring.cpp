#include "app/settings_wiring.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "app/app_state.h"
#include "app/tray.h"
#include "dictation/dictation_state.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "dictation/overlay/overlay.h"
#include "input/hotkey_backend.h"
#include "input/hotkey_bindings.h"
#include "input/input_state.h"
#include "mcp/mcp_commands.h"
#include "notifications/notification_delivery.h"
#include "notifications/notifications_state.h"
#include "notifications/store_notices.h"
#include "settings/settings_apply.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_context_cache.h"

namespace quelby::app {

void register_settings_listeners(const host::AppHandle& app, const std::shared_ptr<AppState>& state) {
  auto& appliers = settings::settings_runtime(app)->appliers();
  appliers.set_overlay({.show = [](const host::AppHandle& a, bool force) { dictation::show_overlay(a, force); },
                        .hide = [](const host::AppHandle& a) { dictation::hide_overlay(a); }});
  appliers.set_tray({.overlay_label_update = [](const host::AppHandle& a, bool visible) {
    tray_overlay_label_update(a, visible);
  }});
  // Dropping the slot's reference releases the loaded model.
  appliers.set_speech_model({.release_loaded_model =
                                 [cache = state->stt_local->whisper_context_cache] {
                                   std::lock_guard lock(cache->mutex);
                                   cache->value.clear();
                                 },
                             .prewarm_on_model_change =
                                 [stt = state->stt_local](const std::string& model) {
                                   stt_local::whisper_start_model_change_prewarm(*stt, model);
                                 }});
  appliers.set_mcp(mcp::mcp_settings_applier(state->settings, state->mcp));
}

void register_hotkey_appliers(const host::AppHandle& app, const std::shared_ptr<AppState>& state) {
  auto& appliers = settings::settings_runtime(app)->appliers();
  std::weak_ptr<input::HotkeyBackend> weak = state->input->hotkey_backend;
  appliers.set_hotkeys({.post_update =
                            [weak](std::uint8_t slot, const std::string& text) {
                              if (auto b = weak.lock()) (void)b->hotkey_post_update(slot, text);
                            },
                        .post_command =
                            [weak](std::uint8_t slot, bool enabled) {
                              if (auto b = weak.lock()) (void)b->hotkey_set_slot_enabled(slot, enabled);
                            },
                        // The cell lives as long as the dictation state it belongs to.
                        .dictation_hotkey = std::shared_ptr<core::Guarded<std::string>>(
                            state->dictation, &state->dictation->dictation_hotkey)});
  auto handler = [](const host::AppHandle& a) { return std::make_shared<dictation::HotkeyActionHandler>(a); };
  appliers.set_input_hooks(
      {.legacy_hold_hook_enabled = input::legacy_hold_hook_enabled,
       .push_to_talk_configure =
           [weak, handler](const host::AppHandle& a, const settings::AppSettings& s) {
             if (auto b = weak.lock()) b->push_to_talk_configure(input::hotkey_bindings_from_settings(s), handler(a));
           },
       .push_to_talk_remove = [weak] { if (auto b = weak.lock()) b->push_to_talk_remove(); },
       .key_poller_configure =
           [weak, handler](const host::AppHandle& a, const settings::AppSettings& s) {
             if (auto b = weak.lock()) b->key_poller_configure(input::key_poller_options_from_settings(s), handler(a));
           },
       .key_poller_clear = [weak] { if (auto b = weak.lock()) b->key_poller_clear(); },
       .mouse_hook_configure =
           [weak, handler](const host::AppHandle& a, const settings::AppSettings& s) {
             if (auto b = weak.lock()) {
               b->mouse_hook_configure(input::hotkey_bindings_from_settings(s),
                                       std::make_shared<dictation::MouseTriggerActions>(a));
             }
           }});
}

std::shared_ptr<settings::SettingsSyncLink> settings_sync_link(std::shared_ptr<account::CloudApi> api,
                                                               std::shared_ptr<account::CloudSecretStore> secrets) {
  auto link = std::make_shared<settings::SettingsSyncLink>();
  link->cloud = [api]() -> std::optional<settings::SettingsSyncLink::Cloud> {
    if (!api) return std::nullopt;
    return settings::SettingsSyncLink::Cloud{api->client, api->base()};
  };
  link->secret = [secrets](const std::string& email) -> std::optional<std::string> {
    if (!secrets) return std::nullopt;
    return secrets->get(email);
  };
  link->clear_cached_secret = [secrets] {
    if (secrets) secrets->cache_clear();
  };
  link->not_taken = [](const host::AppHandle& app, const settings::SettingsNotTaken& left) {
    auto inbox = app.state<notifications::NotificationsState>();
    if (!inbox) return;
    const auto pushed = inbox->inbox.notification_inbox_push(notifications::settings_not_taken_notice(left));
    notifications::notification_emit_received(app, pushed, false);
  };
  return link;
}

}  // namespace quelby::app
