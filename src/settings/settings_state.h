#pragma once
// The settings' share of the shared application state: the working copy
// every subsystem reads, and the link that wakes the settings sync thread.
#include <mutex>
#include <string_view>

#include "core/wake_channel.h"
#include "settings/app_settings.h"

namespace quelby::settings {

// Emitted whenever the native side changed the settings record.
inline constexpr std::string_view kSettingsChangedEvent = "settings-changed";

// Hold the lock only to read or change values, never across slow work.
struct SettingsState {
  mutable std::mutex mutex;
  AppSettings value = app_settings_default();
  core::WakeSlot settings_sync_wake;
};

}  // namespace quelby::settings
