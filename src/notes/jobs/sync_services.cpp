#include "notes/jobs/sync_services.h"

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "notes/notes_state.h"
#include "notes/search/live_queries.h"
#include "notes/store/notes_store.h"
#include "notes/sync/notes_cloud_sync.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"

namespace quelby::notes {

SyncEngine notes_sync_engine() {
  return [](const CloudSyncEndpoint& to, std::string_view cursor) -> core::Result<SyncOutcome> {
    auto outcome = notes_cloud_sync(notes_file(), to, cursor);
    if (!outcome) return core::fail(outcome.error());
    SyncOutcome out;
    out.cursor = outcome->cursor;
    out.pulled = outcome->notes_pulled;
    out.pushed = outcome->notes_pushed;
    out.other_pulled = outcome->notebooks_pulled;
    out.other_pushed = outcome->notebooks_pushed;
    out.clobber_guard_tripped = outcome->clobber_guard_tripped;
    return out;
  };
}

void SyncContext::emit(std::string_view event, const std::string& payload) const { (void)app.emit(event, payload); }

core::Result<SyncContext> sync_context(const host::AppHandle& app) {
  SyncContext ctx{app,
                  app.state<settings::SettingsState>(),
                  app.state<settings::SettingsStore>(),
                  app.state<account::CloudSecretStore>(),
                  app.state<account::CloudApi>(),
                  app.state<NotesState>(),
                  {}};
  if (!ctx.settings || !ctx.store || !ctx.secrets || !ctx.api || !ctx.notes) {
    return core::fail(core::ErrorKind::Unavailable, "the cloud sync is not wired in this shell");
  }
  if (auto services = app.state<SyncServices>()) ctx.services = *services;
  if (!ctx.services.notes) ctx.services.notes = notes_sync_engine();
  return ctx;
}

std::uint64_t live_note_count() { return notes_list_live_notes(notes_file(), std::nullopt).size(); }

}  // namespace quelby::notes
