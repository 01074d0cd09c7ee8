#pragma once
// The sync cycle every starter runs for one kind: the engine called with the
// token and the cursor, the session refresh when the cloud refused the
// session, the new cursor stored and saved on success. What the starter
// then reports is its own.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "notes/jobs/sync_services.h"
#include "settings/app_settings.h"

namespace quelby::notes {

struct CycleKind {
  SyncEngine engine;
  // The kind's cursor in the settings.
  std::string settings::AppSettings::*cursor = nullptr;
  // Stores the new cursor in place of the plain update (the dictionary
  // adopts its lists from the cache with it).
  std::function<void(const SyncContext&, const std::string& cursor)> store_cursor;
};

// The cursor as the settings hold it now.
std::string sync_cursor_read(const SyncContext& ctx, std::string settings::AppSettings::*cursor);

// Runs the engine once with `token` from `since`; on "session_expired" with
// an e-mail that is not blank, the session refresh (cloud-session-expired,
// a wait for a new token, one retry, the secret deleted when that is refused
// too). On success the cursor is stored and the settings saved (a failed
// save is ignored). No status event: the caller reports.
core::Result<SyncOutcome> run_sync_cycle(const SyncContext& ctx, const CycleKind& kind, const std::string& email,
                                         const std::string& token, std::string_view since);

// The end of a failed worker or task cycle: a refused session emits
// cloud-session-expired (again), any other failure shows the OS notice of
// `label` ("Notes", "Boards", "Attachments") when the user allows it.
void report_sync_failure(const SyncContext& ctx, std::string_view label, const core::Error& error);

// Tells the user of each deletion guard that tripped (an inbox notice with
// its dedup key), once: not again while it keeps tripping, again after a
// cycle of `guarded_kinds` in which it did not. A pull guard's `held`
// deletions are kept for sync_apply_held_deletions, and its notice offers
// them ("Delete them here"). run_sync_cycle calls it.
void report_guard_trips(const host::AppHandle& app, const std::vector<std::string>& guarded_kinds,
                        const std::vector<GuardTrip>& trips, const std::vector<HeldDeletion>& held = {});

// The inbox action of a notice that offers held deletions; its URL is the
// guard's key ("notes:pull").
inline constexpr std::string_view kApplyHeldDeletionsAction = "apply-held-deletions";

// settings-changed, meeting-list-updated and the like: payload null.
void emit_null(const SyncContext& ctx, std::string_view event);

}  // namespace quelby::notes
