#pragma once
// settings::update: load, change and save the settings record under the
// settings lock (the store's save lock), so two changes made at the same
// time both reach the file and saves land in the order the changes were made.
// The change runs on the stored record as it stands then, so a save never
// puts back a value another writer changed since the caller read its copy.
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

// With the working copy: `change` runs on the stored record, and the fields
// it sets are copied from it into state.value under its mutex before the
// save, so readers see the new values at once (a failed save keeps them for
// this run) and every other field of the working copy stays as it is. To
// learn which fields it sets, `change` first runs on a copy of the working
// copy: it may run twice, each time changing only the record it is given
// (what it captures is left by the run on the stored record). The working
// copy's mutex is let go before the save: readers do not wait for the file.
// A null store, or one that refuses saves (degraded): `change` runs on the
// working copy, which alone keeps it (Unchanged, SkippedDegraded).
core::Result<SaveOutcome> update_with(SettingsState& state, SettingsStore* store, const SettingsChange& change);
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

}  // namespace quelby::settings
