/*
 * Turns the auto-sync settings into a sleep length and runs ticks between the sleeps.
 * notes_auto_sync_loop waits for an application handle, then alternates a sleep with
 * auto_sync_tick, which describes the kinds as LoopKind values and hands them one after another to
 * run_loop_kind. The marks left in the shared TickResult go through auto_sync_failures_after into
 * a failure count, and that count lengthens the next sleep. The settings are read in short locked
 * blocks, so no lock taken here on them spans a cycle or a sleep.
 */
#include "notes/jobs/auto_sync_loop.h"

#include <algorithm>
#include <limits>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "account/session_refresh.h"
#include "account/sync_status.h"
#include "core/flag_claim.h"
#include "core/log.h"
#include "core/text.h"
#include "notes/jobs/sync_kinds.h"
#include "notes/notes_state.h"
#include "settings/settings_state.h"
#include "settings/settings_sync.h"
#include "telemetry/insights_sync.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kAutoSyncLog = "quelby";

struct KindSwitches {
  bool notes = false;
  bool dictionary = false;
  bool meetings = false;
  bool boards = false;
};

// A kind is on only when both its sync and its auto-sync switch are set. The values fill
// KindSwitches by position, so they must follow its field order. Takes no lock itself; the caller
// sees to that.
KindSwitches switches_of(const settings::AppSettings& s) {
  return {s.notes_sync_enabled && s.notes_auto_sync_enabled, s.dictionary_sync_enabled && s.dictionary_auto_sync_enabled,
          s.meeting_sync_enabled && s.meeting_auto_sync_enabled, s.boards_sync_enabled && s.boards_auto_sync_enabled};
}

// One kind of a tick: its flag, its cycle, its events.
struct LoopKind {
  bool on = false;
  std::shared_ptr<std::atomic<bool>> busy;
  CycleKind cycle;
  std::function<void(const SyncContext&, const SyncOutcome&)> success;
  std::function<void(const SyncContext&, const core::Error&)> other_failure;  // beyond the failure mark
  std::string_view start_line;  // logged at debug level as the cycle starts
};

// Adds one kind's result to `tick`, whose marks are only ever set here, so a failure stays visible
// after later kinds succeed. `success` is called unchecked and must be set; `other_failure` and
// `start_line` may be empty.
void run_loop_kind(const SyncContext& ctx, const LoopKind& kind, const std::string& email, const std::string& token,
                   TickResult& tick) {
  if (!kind.on || !kind.cycle.engine) return;
  // Held in a local of the whole function, so the claim covers the cursor read, the cycle and the
  // events. Reading the cursor before claiming could pick up one that another holder of the flag
  // is about to move on.
  auto claim = core::FlagClaim::take(kind.busy);
  if (!claim) return;  // synchronised elsewhere right now: skipped without a word
  tick.ran = true;
  if (!kind.start_line.empty()) core::log::debug(kAutoSyncLog, "{}", kind.start_line);
  const std::string since = sync_cursor_read(ctx, kind.cycle.cursor);
  auto outcome = run_sync_cycle(ctx, kind.cycle, email, token, since);
  if (outcome) {
    kind.success(ctx, *outcome);
    return;
  }
  tick.failed = true;
  // An expired session is told by its event alone and `other_failure` stays silent, yet the tick
  // counts as failed either way.
  if (account::is_session_expired(outcome.error())) {
    ctx.emit(account::kCloudSessionExpiredEvent, "null");
  } else if (kind.other_failure) {
    kind.other_failure(ctx, outcome.error());
  }
}

// A kind without a flag of its own still needs one to claim.
std::shared_ptr<std::atomic<bool>> flag_or_own(std::shared_ptr<std::atomic<bool>> flag) {
  return flag ? std::move(flag) : std::make_shared<std::atomic<bool>>(false);
}

}  // namespace

// Unsigned bytes give the same sum where plain char is signed. For "ab" it is 97 * 33 + 98 = 3299,
// and 3299 % 180 = 59 seconds; an empty e-mail gives 0.
std::uint64_t auto_sync_spread_secs(std::string_view email) {
  std::uint64_t h = 0;
  for (unsigned char b : email) h = h * 33 + b;
  return h % 180;
}

std::uint64_t auto_sync_base_secs(const settings::AppSettings& s) {
  const KindSwitches on = switches_of(s);
  std::optional<std::uint64_t> smallest;
  const std::pair<bool, std::uint32_t> kinds[] = {{on.notes, s.notes_auto_sync_interval_secs},
                                                  {on.dictionary, s.dictionary_auto_sync_interval_secs},
                                                  {on.meetings, s.meeting_auto_sync_interval_secs},
                                                  {on.boards, s.boards_auto_sync_interval_secs}};
  for (const auto& [kind_on, secs] : kinds) {
    // value_or(secs) makes the first kind that is on compare with itself, so no start value is
    // needed. With notes at 900 and boards at 120, both on, the smallest is 120 and the clamp
    // below raises it to 300.
    if (kind_on) smallest = std::min<std::uint64_t>(smallest.value_or(secs), secs);
  }
  if (!smallest) return 1800;
  return std::clamp<std::uint64_t>(*smallest, 300, 86400);
}

// A base of 600 after two failures with a spread of 59 gives 2400 + 59 = 2459 seconds; a base of
// 1800 after two failures already reaches 7200, so the spread no longer shows.
std::uint64_t auto_sync_sleep_secs(const settings::AppSettings& s, std::uint32_t failures) {
  const std::uint64_t base = auto_sync_base_secs(s) << std::min<std::uint32_t>(failures, 4);
  return std::min<std::uint64_t>(base + auto_sync_spread_secs(s.cloud_user_email), kAutoSyncMaxSleepSecs);
}

// A tick in which no kind ran, for want of a token or because the flags were taken, resets the
// count just as a success does: 3 becomes 0.
std::uint32_t auto_sync_failures_after(std::uint32_t before, const TickResult& tick) {
  if (!(tick.ran && tick.failed)) return 0;
  return before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
}

TickResult auto_sync_tick(const SyncContext& ctx, std::uint32_t consecutive_failures) {
  KindSwitches on;
  std::string email;
  {
    // Switches and e-mail are copied under one lock so that both come from the same state of the
    // settings.
    std::lock_guard lock(ctx.settings->mutex);
    on = switches_of(ctx.settings->value);
    email = ctx.settings->value.cloud_user_email;
  }
  TickResult tick;
  // Without an e-mail or a token the tick ends here with both marks false, and settings and
  // insights are left out too.
  if (core::text::is_blank(email)) return tick;
  auto token = ctx.secrets->get(email);
  if (!token || token->empty()) return tick;

  LoopKind notes;
  notes.on = on.notes;
  notes.busy = core::flag_of(ctx.notes, &NotesState::notes_sync_running);
  notes.cycle = notes_cycle_kind(ctx);
  notes.success = [](const SyncContext& c, const SyncOutcome& o) {
    auto status = account::notes_sync_status_of(
        "synced", account::notes_auto_sync_message(o.pulled, o.other_pulled, o.clobber_guard_tripped), o.cursor, 0);
    status.auto_sync = true;
    c.emit(account::kNotesSyncStatusEvent, account::notes_sync_status_to_json(status));
  };
  notes.start_line = "[notes-auto-sync] tick \xE2\x80\x94 syncing";
  // Captures the count from before this tick, so the first failure in a row is logged with 0.
  notes.other_failure = [consecutive_failures](const SyncContext&, const core::Error& e) {
    core::log::write(core::log::Level::Warn, kAutoSyncLog, "[notes-auto-sync] tick failed",
                     {{"error", e.message}, {"consecutive_failures", std::to_string(consecutive_failures)}});
  };

  LoopKind dictionary;
  dictionary.on = on.dictionary;
  dictionary.busy = core::flag_of(ctx.notes, &NotesState::dictionary_sync_running);
  dictionary.cycle = dictionary_cycle_kind(ctx);
  dictionary.success = [](const SyncContext& c, const SyncOutcome& o) {
    emit_kind_synced(c, account::kDictionarySyncStatusEvent, settings::kSettingsChangedEvent, o);
  };

  LoopKind meetings;
  meetings.on = on.meetings;
  meetings.busy = flag_or_own(ctx.services.meetings.busy);
  meetings.cycle = meetings_cycle_kind(ctx);
  meetings.success = [](const SyncContext& c, const SyncOutcome& o) {
    emit_kind_synced(c, account::kMeetingSyncStatusEvent, account::kMeetingListUpdatedEvent, o);
  };

  LoopKind boards;
  boards.on = on.boards;
  boards.busy = flag_or_own(ctx.services.boards.busy);
  boards.cycle = boards_cycle_kind(ctx);
  boards.success = [](const SyncContext& c, const SyncOutcome& o) { emit_boards_synced(c, o, true); };

  LoopKind attachments;
  attachments.on = true;  // no switch of its own
  attachments.busy = core::flag_of(ctx.notes, &NotesState::attachments_sync_running);
  attachments.cycle = attachments_cycle_kind(ctx);
  attachments.success = [](const SyncContext& c, const SyncOutcome& o) {
    auto e = attachments_synced_event(o);
    e.auto_sync = true;
    e.clobber_guard_tripped = o.clobber_guard_tripped;
    c.emit(account::kAttachmentsSyncStatusEvent, account::kind_sync_event_to_json(e));
    if (o.pulled != 0) emit_null(c, account::kAttachmentsUpdatedEvent);
  };

  // The kinds run one at a time on this thread in this order, and a failed one does not stop those
  // after it.
  for (const LoopKind* kind : {&notes, &dictionary, &meetings, &boards, &attachments}) {
    run_loop_kind(ctx, *kind, email, *token, tick);
  }

  bool settings_sync = false;
  {
    // Read only now, so a switch changed while the cycles ran still counts. The two calls below do
    // not touch `tick` and so have no say in the back-off.
    std::lock_guard lock(ctx.settings->mutex);
    settings_sync = ctx.settings->value.settings_sync_enabled;
  }
  if (settings_sync) {
    // The push pulls and merges the document first.
    settings::settings_sync_push(ctx.app);
    telemetry::insights_sync(ctx.app, false);
  }
  return tick;
}

void notes_auto_sync_loop(const AppHandleSource& handle, std::stop_token stop) {
  std::optional<host::AppHandle> app;
  for (;;) {
    // Calling an empty std::function would throw, so an empty `handle` is passed over and the loop
    // polls until `stop`.
    if (handle) app = handle();
    if (app) break;
    if (!core::sleep_or_stop(kHandlePollInterval, stop)) return;
  }
  SyncTimings timings;
  if (auto services = app->state<SyncServices>()) timings = services->timings;
  // A sleep function supplied with the timings replaces the default for the pauses from here on;
  // false from it ends the loop.
  const core::SleepOrStop sleep = timings.sleep ? timings.sleep : core::SleepOrStop(core::sleep_or_stop);
  if (!sleep(timings.first_pause, stop)) return;
  std::uint32_t failures = 0;
  for (;;) {
    auto ctx = sync_context(*app);
    // Stands when there is no context, since the interval cannot be read from the settings then.
    std::uint64_t secs = kAutoSyncMaxSleepSecs;
    if (ctx) {
      std::lock_guard lock(ctx->settings->mutex);
      secs = auto_sync_sleep_secs(ctx->settings->value, failures);
    }
    if (!sleep(std::chrono::seconds(secs), stop)) return;
    // Built anew because the sleep can last two hours and the earlier context may be out of date.
    // When there is none, the failure count is kept and the loop sleeps again.
    ctx = sync_context(*app);
    if (!ctx) continue;
    failures = auto_sync_failures_after(failures, auto_sync_tick(*ctx, failures));
  }
}

}  // namespace quelby::notes
