#pragma once
// What the background syncs share: one outcome shape for every record
// kind's engine, the links to the kinds whose engines and in-progress flags
// live in other folders (connected by app), the timings (tests shorten
// them), and the context a cycle runs in.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/thread.h"
#include "host/shell.h"
#include "notes/sync/cloud_sync_protocol.h"
#include "notes/sync/sync_guard.h"

namespace quelby::account {
class CloudSecretStore;
struct CloudApi;
}  // namespace quelby::account
namespace quelby::settings {
struct SettingsState;
class SettingsStore;
}  // namespace quelby::settings

namespace quelby::notes {

struct NotesState;

// What the starters read of any engine's outcome. Notes: `pulled`/`pushed`
// are notes, `other_*` notebooks; boards: boards and cards.
struct SyncOutcome {
  std::string cursor;
  std::uint64_t pulled = 0;
  std::uint64_t pushed = 0;
  std::uint64_t deleted = 0;
  std::uint64_t other_pulled = 0;
  std::uint64_t other_pushed = 0;
  bool clobber_guard_tripped = false;
  // The deletion guards this cycle evaluated (kind paths), and those that
  // tripped: the user is told once of each until it clears.
  std::vector<std::string> guarded_kinds = {};
  std::vector<GuardTrip> guard_trips = {};
  // The pulled deletions a tripped pull guard held back, which the user may
  // accept (sync_apply_held_deletions).
  std::vector<HeldDeletion> held_deletions = {};
};

// One blocking cycle of a kind against `to`, from `cursor`. A refused
// session fails with the text "session_expired".
using SyncEngine = std::function<core::Result<SyncOutcome>(const CloudSyncEndpoint& to, std::string_view cursor)>;

// Applies deletions a pull guard held back to the kind's store; answers how
// many records it marked.
using HeldApplier = std::function<core::Result<std::uint64_t>(const std::vector<HeldDeletion>& held)>;

// A kind built in another folder: its engine (unset: not built, the kind is
// skipped), its in-progress flag (unset: the kind has none) and how held
// deletions are applied to its store (unset: they cannot be).
struct SyncKindLink {
  SyncEngine engine;
  std::shared_ptr<std::atomic<bool>> busy;
  HeldApplier apply_held = {};
};

struct SyncTimings {
  std::chrono::milliseconds settle{3000};        // a worker's window after its first wake
  std::chrono::milliseconds refresh_wait{2000};  // the session refresh's wait for a new token
  std::chrono::milliseconds refresh_poll{50};
  std::chrono::milliseconds handle_poll{200};    // the auto-sync loop's wait for the handle
  std::chrono::milliseconds busy_poll{250};      // a worker's look at a kind busy elsewhere
  std::chrono::milliseconds first_pause{30000};  // before the auto-sync loop's first interval
  // The auto-sync loop's sleeps. Unset: core::sleep_or_stop.
  core::SleepOrStop sleep;
};

// Managed by type in the shell. The notes, dictionary and attachment flags
// are NotesState's. The kinds built in this folder (notes, the dictionary,
// dictation history, assistant conversations) default to their own engines
// when unset; the others are connected here by app.
struct SyncServices {
  SyncKindLink dictionary;
  SyncKindLink meetings;
  SyncKindLink boards;
  SyncKindLink attachments;
  SyncKindLink transcriptions;
  SyncKindLink conversations;
  // Unset: notes_cloud_sync on notes.json of the configuration folder.
  SyncEngine notes;
  // Unset: notes_apply_held_deletions on the same notes.json.
  HeldApplier notes_apply_held;
  SyncTimings timings;
};

// The held deletions a kind's engine was offered and the user has not
// answered (NotesState::held_deletions under the kind's guard keys).
using HeldOffers = std::function<std::vector<HeldDeletion>()>;
HeldOffers held_offers(const std::shared_ptr<NotesState>& notes, std::vector<std::string> guard_keys);

// The notes kind's engine over the configuration folder's notes.json.
SyncEngine notes_sync_engine(HeldOffers offered = {});
// The dictionary's lists in the settings store, the configuration folder's
// history.json, the attachments folder's records, agent_conversations.json.
SyncEngine dictionary_sync_engine(std::shared_ptr<settings::SettingsStore> store);
// `read` is told after each cycle whether history.json could be read: the
// read's error when a failed cycle finds it cannot, none when it could.
SyncEngine transcriptions_sync_engine(std::function<void(const core::Error* unreadable)> read = {});
SyncEngine attachments_sync_engine();
SyncEngine conversations_sync_engine();

// What one cycle runs with, fetched from the shell's managed state.
struct SyncContext {
  host::AppHandle app;
  std::shared_ptr<settings::SettingsState> settings;
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<account::CloudSecretStore> secrets;
  std::shared_ptr<account::CloudApi> api;
  std::shared_ptr<NotesState> notes;
  SyncServices services;  // the managed services, or the defaults

  void emit(std::string_view event, const std::string& payload) const;
};

// Fails while a part is not managed (a shell still being built).
core::Result<SyncContext> sync_context(const host::AppHandle& app);

// The number of live notes of the configuration folder's notes.json.
std::uint64_t live_note_count();

}  // namespace quelby::notes
