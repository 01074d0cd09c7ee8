#include "settings/settings_update.h"

#include <mutex>

#include "settings/settings_state.h"

namespace quelby::settings {

FieldSet settings_fields_changed(const AppSettings& before, const AppSettings& after) {
  FieldSet changed;
#define QUELBY_F(key, kind, value, flag) \
  if (!(before.key == after.key)) changed.set(static_cast<std::size_t>(Field::key));
#define QUELBY_FM(key, kind, value, missing, flag) QUELBY_F(key, kind, value, flag)
  QUELBY_SETTINGS_FIELDS(QUELBY_F, QUELBY_FM)
#undef QUELBY_F
#undef QUELBY_FM
  return changed;
}

void settings_fields_copy(AppSettings& to, const AppSettings& from, const FieldSet& fields) {
#define QUELBY_F(key, kind, value, flag) \
  if (fields.test(static_cast<std::size_t>(Field::key))) to.key = from.key;
#define QUELBY_FM(key, kind, value, missing, flag) QUELBY_F(key, kind, value, flag)
  QUELBY_SETTINGS_FIELDS(QUELBY_F, QUELBY_FM)
#undef QUELBY_F
#undef QUELBY_FM
}

core::Result<SaveOutcome> update_with(SettingsState& state, SettingsStore* store, const SettingsChange& change) {
  if (!store) {
    std::lock_guard lock(state.mutex);
    (void)change(state.value);
    return SaveOutcome::Unchanged;
  }
  return store->save_under_lock([&]() -> std::optional<AppSettings> {
    if (store->is_degraded()) {
      // The cache is the default record and never saved: only the working
      // copy holds this run's changes (the save then says it was refused).
      std::lock_guard lock(state.mutex);
      if (!change(state.value)) return std::nullopt;
      return app_settings_clone(state.value);
    }
    // A first run on a copy of the working copy tells which fields the
    // change sets, also those the stored record holds already (a value a
    // refused save left only in the working copy).
    AppSettings probe;
    {
      std::lock_guard lock(state.mutex);
      probe = state.value;
    }
    const AppSettings mine = probe;
    FieldSet fields = change(probe) ? settings_fields_changed(mine, probe) : FieldSet{};
    AppSettings next = store->settings_snapshot();
    const AppSettings before = next;
    const bool changed = change(next);
    if (changed) fields |= settings_fields_changed(before, next);
    {
      std::lock_guard lock(state.mutex);
      settings_fields_copy(state.value, next, fields);
    }
    if (!changed) return std::nullopt;
    return next;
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
