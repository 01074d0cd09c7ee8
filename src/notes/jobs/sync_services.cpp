/*
 * Wraps the kinds' differing sync calls as SyncEngine functions with one result shape, and
 * assembles the SyncContext a cycle runs with. sync_context fetches the managed parts from the
 * shell, copies the connected services and fills gaps with engines and flags from here. An engine
 * calls its kind's sync, passes a failure on unchanged and copies the cursor, the counts and any
 * guard results into a SyncOutcome. State that has to outlast one context, such as the running
 * flags, the held deletions and the mark that a notice was given, lives in NotesState.
 */
#include "notes/jobs/sync_services.h"

#include <fmt/format.h>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "notes/attachments/attachment_store.h"
#include "notes/attachments/attachment_sync.h"
#include "core/flag_claim.h"
#include "notes/notes_state.h"
#include "notifications/notification_delivery.h"
#include "notifications/notifications_state.h"
#include "notes/search/live_queries.h"
#include "notes/store/notes_store.h"
#include "notes/store/agent_conversations.h"
#include "notes/sync/agent_conversations_cloud_sync.h"
#include "notes/sync/notes_cloud_sync.h"
#include "notes/sync/transcriptions_cloud_sync.h"
#include "notes/sync/vocabulary_cloud_sync.h"
#include "settings/config_dir.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"

namespace quelby::notes {

// Copies the entries found under guard_keys, in the order of the keys: with 2 held under
// "notes:pull" and 1 under "folders:pull" the answer has 3, the notes' first, and a key without an
// entry adds none. The state is held weakly, so an engine carrying this function does not keep
// NotesState alive and gets an empty list once it is gone.
HeldOffers held_offers(const std::shared_ptr<NotesState>& notes, std::vector<std::string> guard_keys) {
  return [weak = std::weak_ptr<NotesState>(notes), keys = std::move(guard_keys)] {
    std::vector<HeldDeletion> out;
    auto held = weak.lock();
    if (!held) return out;
    std::lock_guard lock(held->held_deletions.mutex);
    for (const auto& key : keys) {
      auto it = held->held_deletions.value.find(key);
      if (it != held->held_deletions.value.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
  };
}

SyncEngine notes_sync_engine(HeldOffers offered) {
  return [offered = std::move(offered)](const CloudSyncEndpoint& to, std::string_view cursor) -> core::Result<SyncOutcome> {
    // The offers are fetched when the cycle runs, not when the engine is built, so changes to them
    // in between are seen. An unset `offered` counts as nothing held.
    auto outcome = notes_cloud_sync(notes_file(), to, cursor, offered ? offered() : std::vector<HeldDeletion>{});
    if (!outcome) return core::fail(outcome.error());
    SyncOutcome out;
    out.cursor = outcome->cursor;
    out.pulled = outcome->notes_pulled;
    out.pushed = outcome->notes_pushed;
    out.other_pulled = outcome->notebooks_pulled;
    out.other_pushed = outcome->notebooks_pushed;
    out.clobber_guard_tripped = outcome->clobber_guard_tripped;
    // Filled whether or not a guard tripped, so a guard that was checked and found clear can be
    // told from one that was not checked.
    out.guarded_kinds = {"notes", "folders"};
    out.guard_trips = std::move(outcome->guard_trips);
    out.held_deletions = std::move(outcome->held_deletions);
    return out;
  };
}

SyncEngine dictionary_sync_engine(std::shared_ptr<settings::SettingsStore> store) {
  return [store = std::move(store)](const CloudSyncEndpoint& to, std::string_view cursor) -> core::Result<SyncOutcome> {
    if (!store) return core::fail(core::ErrorKind::Unavailable, "the settings store is not wired");
    // Changes made while a cycle ran go out in one more cycle after it.
    auto outcome = vocabulary_cloud_sync_settled(*store, to, cursor);
    if (!outcome) return core::fail(outcome.error());
    SyncOutcome out;
    out.cursor = outcome->cursor;
    out.pulled = outcome->pulled;
    out.pushed = outcome->pushed;
    out.deleted = outcome->deleted;
    out.guarded_kinds = {"vocabulary"};
    // The vocabulary sync reports a number instead of a list of trips, so the trip is built here:
    // held = 5 gives one push-side trip carrying 5, held = 0 gives none.
    if (outcome->held) out.guard_trips.push_back({"vocabulary", GuardSide::Push, outcome->held, outcome->synced});
    return out;
  };
}

namespace {
// For the kinds whose result is taken as a cursor and two counts; the guard fields stay empty, so
// no guard counts as evaluated.
SyncOutcome record_outcome(const SyncCycleResult& r) {
  SyncOutcome out;
  out.cursor = r.cursor;
  out.pulled = r.pulled;
  out.pushed = r.pushed;
  return out;
}
}  // namespace

SyncEngine attachments_sync_engine() {
  return [](const CloudSyncEndpoint& to, std::string_view cursor) -> core::Result<SyncOutcome> {
    auto outcome = attachments_cloud_sync(attachments_folder(), to, cursor);
    if (!outcome) return core::fail(outcome.error());
    SyncOutcome out;
    out.cursor = outcome->new_cursor;
    out.pulled = outcome->pulled;
    out.pushed = outcome->pushed;
    out.clobber_guard_tripped = outcome->clobber_guard_tripped;
    out.guarded_kinds = {"attachments"};
    out.guard_trips = std::move(outcome->guard_trips);
    return out;
  };
}

SyncEngine transcriptions_sync_engine(std::function<void(const core::Error*)> read) {
  return [read = std::move(read)](const CloudSyncEndpoint& to, std::string_view cursor) -> core::Result<SyncOutcome> {
    const auto dir = settings::config_dir_or_current();
    auto outcome = transcriptions_cloud_sync(dir, to, cursor);
    if (!outcome) {
      // A sync can fail for reasons other than the file, so the file is checked again and `read`
      // is called only when it is unreadable. After a network failure with a readable file `read`
      // is not called, and an earlier notice stays in force.
      if (auto usable = history_file_for_sync(dir); !usable && read) read(&usable.error());
      return core::fail(outcome.error());
    }
    if (read) read(nullptr);
    return record_outcome(*outcome);
  };
}

namespace {

// Once until the file reads again: history.json could not be read, so the
// dictation history did not sync.
std::function<void(const core::Error*)> history_read_notice(const host::AppHandle& app,
                                                            const std::shared_ptr<NotesState>& notes) {
  return [app, weak = std::weak_ptr<NotesState>(notes)](const core::Error* unreadable) {
    auto notes = weak.lock();
    if (!notes) return;
    if (!unreadable) {
      // Rearms the notice, so the next unreadable file is told again.
      notes->history_unreadable_told = false;
      return;
    }
    // exchange returns the earlier value: the first cycle to find the file unreadable gets false
    // and goes on, and later ones get true and stop, even if two run at once.
    if (notes->history_unreadable_told.exchange(true)) return;
    auto inbox = app.state<notifications::NotificationsState>();
    if (!inbox) return;
    notifications::NewNotification item;
    item.category = "sync";
    item.title = "Dictation history could not be synced";
    item.body = fmt::format(
        "The dictation history was not synchronised: {}. Nothing was changed in the file or in the cloud, and the "
        "file is left as it is; the history syncs again once the file can be read.",
        unreadable->message);
    item.dedup_key = "history-sync-unreadable";
    const auto pushed = inbox->inbox.notification_inbox_push(std::move(item));
    notifications::notification_emit_received(app, pushed, false);
  };
}

}  // namespace

SyncEngine conversations_sync_engine() {
  return [](const CloudSyncEndpoint& to, std::string_view cursor) -> core::Result<SyncOutcome> {
    auto outcome = agent_conversations_cloud_sync(agent_conversations_file(), to, cursor);
    if (!outcome) return core::fail(outcome.error());
    return record_outcome(*outcome);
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
  // This is a copy: the defaults below go into this context only, and the managed SyncServices
  // keeps its unset members.
  if (auto services = app.state<SyncServices>()) ctx.services = *services;
  if (!ctx.services.notes) ctx.services.notes = notes_sync_engine(held_offers(ctx.notes, {"notes:pull", "folders:pull"}));
  if (!ctx.services.notes_apply_held) {
    ctx.services.notes_apply_held = [](const std::vector<HeldDeletion>& held) {
      return notes_apply_held_deletions(notes_file(), held);
    };
  }
  if (!ctx.services.dictionary.engine) ctx.services.dictionary.engine = dictionary_sync_engine(ctx.store);
  if (!ctx.services.transcriptions.engine) {
    ctx.services.transcriptions.engine = transcriptions_sync_engine(history_read_notice(app, ctx.notes));
  }
  // The fallback flags are members of NotesState, so contexts made separately still exclude each
  // other.
  if (!ctx.services.transcriptions.busy) {
    ctx.services.transcriptions.busy = core::flag_of(ctx.notes, &NotesState::transcriptions_sync_running);
  }
  if (!ctx.services.conversations.busy) {
    ctx.services.conversations.busy = core::flag_of(ctx.notes, &NotesState::conversations_sync_running);
  }
  if (!ctx.services.conversations.engine) ctx.services.conversations.engine = conversations_sync_engine();
  // Meetings and boards get no default here, so their engines stay unset when app has not
  // connected them.
  if (!ctx.services.attachments.engine) ctx.services.attachments.engine = attachments_sync_engine();
  return ctx;
}

// Lists the live notes on each call to count them, so an event carries the number at the time it
// is built.
std::uint64_t live_note_count() { return notes_list_live_notes(notes_file(), std::nullopt).size(); }

}  // namespace quelby::notes
