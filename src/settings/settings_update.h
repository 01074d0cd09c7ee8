#pragma once
// settings::update: load, change and save the settings record under the
// settings lock (the store's save lock), so two changes made at the same
// time both reach the file and saves land in the order the changes were made.
// Only the fields the change changed reach the stored record, as it stands
// then, so a save never puts back a value another writer saved since.
// The change answers whether it changed anything (a change returning void
// always saves); nothing changed, nothing is written (SaveOutcome::Unchanged).
//
// The change must not save or update the settings itself (the lock is held).
#include <functional>
#include <type_traits>

#include "core/result.h"
#include "settings/app_settings.h"
#include "settings/settings_reader.h"
#include "settings/settings_store.h"

namespace quelby::settings {

struct SettingsState;

// True: save the record changed.
using SettingsChange = std::function<bool(AppSettings&)>;

// With the working copy: `change` runs on state.value under its mutex, so
// readers see the new values at once, before the save (a failed save keeps
// them for this run); only the fields it changed are then written into the
// stored record as it stands, and the fields only the native side maintains
// (the lifetime statistics, the schema version) stay as stored
// (settings_keep_runtime_fields). The working copy's mutex is let go before
// the save: readers do not wait for the file. A null store: the working
// copy is changed and nothing is written (Unchanged).
core::Result<SaveOutcome> update_with(SettingsState& state, SettingsStore* store, const SettingsChange& change,
                                      SaveBy by = SaveBy::User);
// The stored record: `change` runs on a copy of the store's cache, which the
// save then replaces. The working copy is left as it is.
core::Result<SaveOutcome> update_with(SettingsStore& store, const SettingsChange& change);

// The fields in which two records differ.
FieldSet settings_fields_changed(const AppSettings& before, const AppSettings& after);
// Copies `fields` of `from` into `to`.
void settings_fields_copy(AppSettings& to, const AppSettings& from, const FieldSet& fields);

namespace detail {
template <class Fn>
SettingsChange as_change(Fn& fn) {
  return [&fn](AppSettings& s) {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&, AppSettings&>>) {
      fn(s);
      return true;
    } else {
      return static_cast<bool>(fn(s));
    }
  };
}
}  // namespace detail

template <class Fn>
core::Result<SaveOutcome> update(SettingsState& state, SettingsStore& store, Fn&& change) {
  return update_with(state, &store, detail::as_change(change));
}
template <class Fn>
core::Result<SaveOutcome> update(SettingsState& state, SettingsStore* store, Fn&& change) {
  return update_with(state, store, detail::as_change(change));
}
template <class Fn>
core::Result<SaveOutcome> update(SettingsStore& store, Fn&& change) {
  return update_with(store, detail::as_change(change));
}
// The same as update, for values the program sets by itself (the route and
// switches of a sign-in): the store's hook is told so, and settings sync
// never counts them as the user's change.
template <class Fn>
core::Result<SaveOutcome> update_by_program(SettingsState& state, SettingsStore* store, Fn&& change) {
  return update_with(state, store, detail::as_change(change), SaveBy::Program);
}

}  // namespace quelby::settings
