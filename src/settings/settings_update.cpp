#include "settings/settings_update.h"

#include <mutex>

#include "settings/runtime_fields.h"
#include "settings/settings_state.h"

namespace quelby::settings {

core::Result<SaveOutcome> update_with(SettingsState& state, SettingsStore* store, const SettingsChange& change) {
  if (!store) {
    std::lock_guard lock(state.mutex);
    (void)change(state.value);
    return SaveOutcome::Unchanged;
  }
  return store->save_under_lock([&]() -> std::optional<AppSettings> {
    AppSettings copy;
    {
      std::lock_guard lock(state.mutex);
      if (!change(state.value)) return std::nullopt;
      copy = app_settings_clone(state.value);
    }
    // Only the stored record's updates change these; the working copy may
    // not have caught up with the last dictation yet.
    settings_keep_runtime_fields(copy, *store);
    return copy;
  });
}

core::Result<SaveOutcome> update_with(SettingsStore& store, const SettingsChange& change) {
  return store.save_under_lock([&]() -> std::optional<AppSettings> {
    AppSettings copy = store.settings_snapshot();
    if (!change(copy)) return std::nullopt;
    return copy;
  });
}

}  // namespace quelby::settings
