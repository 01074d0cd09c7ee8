/*
 * Runs the notes cloud cycle and the first sync after sign-in on top of the shared account pass.
 * Both go through run_notes_cycle, which lends the pass the running flag in NotesState, the cursor
 * setting and a callback that does the exchange and returns the next cursor.
 */
#include "notes/notes_sync.h"

#include "account/cloud_sync_pass.h"
#include "core/log.h"
#include "core/thread.h"
#include "host/shell.h"
#include "notes/notes_state.h"
#include "notes/sync/notes_cloud_sync.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_sync.h"
#include "settings/settings_update.h"
#include "telemetry/insights_sync.h"

namespace quelby::notes {

namespace {

constexpr std::string_view kNotesSyncLog = "quelby_lib::notes::sync";

// One cycle when signed in; `required` says whether notes sync must be on.
core::Status run_notes_cycle(const host::AppHandle& app, bool required) {
  auto notes = app.state<NotesState>();
  // Without a notes state there is no running flag to hold, so the cycle counts as a success that
  // did nothing.
  if (!notes) return {};
  // A null last member names no switch, which is how the first sync runs without asking for
  // notes_sync_enabled.
  const account::CloudSyncPass pass{notes->notes_sync_running, &settings::AppSettings::notes_last_sync_at,
                                    required ? &settings::AppSettings::notes_sync_enabled : nullptr};
  return account::run_cloud_sync_pass(
      app, pass,
      [](const account::CloudApi& api, const std::string& token, const std::string& cursor) -> core::Result<std::string> {
        auto outcome = notes_cloud_sync(notes_file(), CloudSyncEndpoint{api.client, api.base(), token}, cursor);
        // Leaving with the error hands the pass no new cursor.
        if (!outcome) return std::unexpected(outcome.error());
        core::log::debug(kNotesSyncLog, "[sync] notes: pulled {} notes, {} notebooks; pushed {} notes, {} notebooks",
                         outcome->notes_pulled, outcome->notebooks_pulled, outcome->notes_pushed,
                         outcome->notebooks_pushed);
        return outcome->cursor;
      });
}

}  // namespace

core::Status notes_sync_pass(const host::AppHandle& app) { return run_notes_cycle(app, true); }

void initial_cloud_sync(const host::AppHandle& app) {
  // A failed notes cycle is only logged; the settings and statistics steps below still run.
  if (auto st = run_notes_cycle(app, false); !st) {
    core::log::warn(kNotesSyncLog, "[sync] initial notes sync failed: {}", st.error().message);
  }
  settings::settings_sync_pull(app);
  settings::settings_sync_push(app);
  // Last, after the settings: the lifetime statistics, whatever their stamp says.
  telemetry::insights_sync(app, true);
}

void reminder_scheduler_loop(const host::AppHandle& /*app*/, std::stop_token stop) {
  core::wait_for_stop(std::move(stop));
}

}  // namespace quelby::notes
