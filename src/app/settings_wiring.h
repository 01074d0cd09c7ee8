#pragma once
// Connects the listeners of higher subsystems (input hooks, overlay, tray,
// speech model, MCP server) to the settings' applier registry, so a saved
// change reaches them.
#include <memory>

#include "host/shell.h"
#include "settings/settings_sync.h"

namespace quelby::account {
struct CloudApi;
class CloudSecretStore;
}  // namespace quelby::account

namespace quelby::app {

struct AppState;

// The overlay, tray, speech-model and MCP listeners.
void register_settings_listeners(const host::AppHandle& app, const std::shared_ptr<AppState>& state);

// The hotkey backend's listeners: slot updates and the input hooks (each
// configure call gets a new action handler made from the handle).
void register_hotkey_appliers(const host::AppHandle& app, const std::shared_ptr<AppState>& state);

// What settings sync reaches of the account: the cloud client and base, the
// session secret, and the inbox that tells what a pull left as set here.
std::shared_ptr<settings::SettingsSyncLink> settings_sync_link(std::shared_ptr<account::CloudApi> api,
                                                               std::shared_ptr<account::CloudSecretStore> secrets);

}  // namespace quelby::app
