/*
 * Runs a change on the settings record and saves the result inside the store's save lock. One form
 * changes the working copy, works out which fields differ and carries just those into the stored
 * record; the other changes a copy of the stored record and saves it whole. Both field helpers
 * expand the same field list, so they agree on what each bit of a FieldSet means.
 */
#include "settings/settings_update.h"

#include <mutex>

#include "settings/runtime_fields.h"
#include "settings/settings_state.h"

namespace quelby::settings {

FieldSet settings_fields_changed(const AppSettings& before, const AppSettings& after) {
  FieldSet changed;
// Fields are compared with ==, so a float holding NaN differs from itself and counts as changed
// even when the change left it alone.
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

core::Result<SaveOutcome> update_with(SettingsState& state, SettingsStore* store, const SettingsChange& change,
                                      SaveBy by) {
  if (!store) {
    std::lock_guard lock(state.mutex);
    (void)change(state.value);
    return SaveOutcome::Unchanged;
  }
  return store->save_under_lock([&]() -> std::optional<AppSettings> {
    AppSettings mine;
    FieldSet fields;
    {
      std::lock_guard lock(state.mutex);
      const AppSettings before = state.value;
      // A false answer skips the save but undoes nothing: what the change had already written to
      // the working copy stays there.
      if (!change(state.value)) return std::nullopt;
      fields = settings_fields_changed(before, state.value);
      // Cloned while the mutex is held, since other threads may alter the working copy once it is
      // let go.
      mine = app_settings_clone(state.value);
    }
    // Only those fields, into the record as stored now: a list a sync wrote,
    // a cursor or a dictation's totals saved since the working copy was
    // last brought up to date are never put back.
    AppSettings next = store->settings_snapshot();
    const AppSettings stored = next;
    settings_fields_copy(next, mine, fields);
    settings_keep_runtime_fields(next, stored);
    return next;
  }, by);
}

core::Result<SaveOutcome> update_with(SettingsStore& store, const SettingsChange& change) {
  return store.save_under_lock([&]() -> std::optional<AppSettings> {
    AppSettings copy = store.settings_snapshot();
    if (!change(copy)) return std::nullopt;
    return copy;
  });
}

}  // namespace quelby::settings
