#include "notes/jobs/sync_inline.h"

#include <nlohmann/json.hpp>

#include "account/cloud_secret.h"
#include "account/session_refresh.h"
#include "account/sync_status.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/flag_claim.h"
#include "core/text.h"
#include "notes/jobs/sync_cycle.h"
#include "notes/jobs/sync_kinds.h"
#include "notes/notes_state.h"
#include "notifications/notification_delivery.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::notes {
namespace {

using settings::AppSettings;

core::Error sync_refusal(std::string_view code) { return core::Error{core::ErrorKind::Unavailable, std::string(code)}; }

struct InlineKindRow {
  bool AppSettings::*enabled = nullptr;
  bool AppSettings::*auto_enabled = nullptr;  // set: a kind with a SyncStatus and events
  std::shared_ptr<std::atomic<bool>> busy;
  CycleKind cycle;
  std::string_view event;        // the status event
  std::string_view followed_by;  // after a cycle that pulled or deleted
  std::string_view off_message;
  std::string_view label;  // of the failure notice
};

InlineKindRow inline_kind_row(const SyncContext& ctx, InlineKind kind) {
  InlineKindRow row;
  switch (kind) {
    case InlineKind::Transcriptions:
      row.enabled = &AppSettings::transcription_sync_enabled;
      row.busy = ctx.services.transcriptions.busy;
      row.cycle = transcriptions_cycle_kind(ctx);
      break;
    case InlineKind::Conversations:
      row.enabled = &AppSettings::agent_conversations_sync_enabled;
      row.busy = ctx.services.conversations.busy;
      row.cycle = conversations_cycle_kind(ctx);
      break;
    case InlineKind::Meetings:
      row.enabled = &AppSettings::meeting_sync_enabled;
      row.auto_enabled = &AppSettings::meeting_auto_sync_enabled;
      row.busy = ctx.services.meetings.busy;
      row.cycle = meetings_cycle_kind(ctx);
      row.event = account::kMeetingSyncStatusEvent;
      row.followed_by = account::kMeetingListUpdatedEvent;
      row.off_message = "Meeting sync is off";
      row.label = "Meetings";
      break;
    case InlineKind::Dictionary:
      row.enabled = &AppSettings::dictionary_sync_enabled;
      row.auto_enabled = &AppSettings::dictionary_auto_sync_enabled;
      row.busy = core::flag_of(ctx.notes, &NotesState::dictionary_sync_running);
      row.cycle = dictionary_cycle_kind(ctx);
      row.event = account::kDictionarySyncStatusEvent;
      row.followed_by = settings::kSettingsChangedEvent;
      row.off_message = "Dictionary sync is off";
      row.label = "Dictionary";
      break;
  }
  // A kind whose flag is not wired (a shell without it) still runs one at a time here.
  if (!row.busy) row.busy = std::make_shared<std::atomic<bool>>(false);
  return row;
}

struct KindSnapshot {
  std::string email;
  bool enabled = false;
  bool auto_enabled = false;
  std::string cursor;
};

KindSnapshot kind_snapshot(const SyncContext& ctx, const InlineKindRow& row) {
  std::lock_guard lock(ctx.settings->mutex);
  const auto& s = ctx.settings->value;
  KindSnapshot out;
  out.email = s.cloud_user_email;
  out.enabled = s.*row.enabled;
  if (row.auto_enabled) out.auto_enabled = s.*row.auto_enabled;
  out.cursor = s.*row.cycle.cursor;
  return out;
}

account::SyncStatus status_of(bool enabled, std::string status, std::string message, std::string cursor,
                              bool auto_enabled) {
  account::SyncStatus out;
  out.enabled = enabled;
  out.signed_in = true;
  out.status = std::move(status);
  out.message = std::move(message);
  out.last_sync_at = std::move(cursor);
  out.auto_sync_enabled = auto_enabled;
  return out;
}

core::Result<std::string> plain_cycle(const SyncContext& ctx, const InlineKindRow& row, const KindSnapshot& at,
                                      const std::string& token) {
  auto claim = core::FlagClaim::take(row.busy);
  if (!claim) return core::fail(sync_refusal(account::kSyncInProgress));
  if (!row.cycle.engine) return core::fail(sync_refusal("this sync is not available in this build"));
  auto outcome = row.cycle.engine(CloudSyncEndpoint{ctx.api->client, ctx.api->base(), token}, at.cursor);
  if (!outcome) return core::fail(std::move(outcome.error()));
  (void)settings::update(*ctx.settings, ctx.store.get(), [&](AppSettings& s) {
    if (s.*row.cycle.cursor == outcome->cursor) return false;
    s.*row.cycle.cursor = outcome->cursor;
    return true;
  });
  nlohmann::json reply;  // keys in ascending order
  reply["last_sync_at"] = outcome->cursor;
  reply["pulled"] = outcome->pulled;
  reply["pushed"] = outcome->pushed;
  return reply.dump();
}

core::Result<std::string> status_cycle(const SyncContext& ctx, const InlineKindRow& row, const KindSnapshot& at,
                                       const std::string& token) {
  auto claim = core::FlagClaim::take(row.busy);
  if (!claim) {
    return account::sync_status_to_json(status_of(true, "syncing", "Sync already in progress", at.cursor, at.auto_enabled));
  }
  ctx.emit(row.event, R"({"status":"syncing"})");
  const std::string since = sync_cursor_read(ctx, row.cycle.cursor);
  auto outcome = run_sync_cycle(ctx, row.cycle, at.email, token, since);
  if (!outcome) {
    const std::string stored = sync_cursor_read(ctx, row.cycle.cursor);
    ctx.emit(row.event, account::sync_status_to_json(status_of(true, "error", outcome.error().message, stored,
                                                               at.auto_enabled)));
    if (!account::is_session_expired(outcome.error())) {
      notifications::notify_sync_error(ctx.app, row.label, outcome.error().message);
    }
    return core::fail(std::move(outcome.error()));
  }
  auto done = status_of(true, "synced", "", outcome->cursor, at.auto_enabled);
  done.pulled = outcome->pulled;
  done.pushed = outcome->pushed;
  done.deleted = outcome->deleted;
  const std::string reply = account::sync_status_to_json(done);
  ctx.emit(row.event, reply);
  if (outcome->pulled != 0 || outcome->deleted != 0) emit_null(ctx, row.followed_by);
  return reply;
}

core::Status set_switch(const host::AppHandle& app, bool AppSettings::*key, bool value) {
  auto state = app.state<settings::SettingsState>();
  if (!state) return core::fail(core::ErrorKind::Unavailable, "the settings are not available");
  auto saved = settings::update(*state, app.state<settings::SettingsStore>().get(), [&](AppSettings& s) {
    s.*key = value;
    return true;
  });
  if (!saved) return core::fail(std::move(saved.error()));
  return core::ok();
}

template <InlineKind Kind>
void sync_kind_arm(commands::CommandCall call) {
  auto ctx = sync_context(call.app());
  if (!ctx) return call.reject(ctx.error());
  auto answer = sync_kind_now(*ctx, Kind);
  if (!answer) return call.reject(answer.error());
  call.resolve_json(std::move(*answer));
}

template <InlineKind Kind>
void kind_status_arm(commands::CommandCall call) {
  auto ctx = sync_context(call.app());
  if (!ctx) return call.reject(ctx.error());
  call.resolve_json(kind_sync_status(*ctx, Kind));
}

template <bool AppSettings::*Key>
void auto_switch_arm(commands::CommandCall call) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) return call.reject(enabled.error());
  call.answer(set_switch(call.app(), Key, *enabled));
}

}  // namespace

core::Result<std::string> sync_kind_now(const SyncContext& ctx, InlineKind kind) {
  const InlineKindRow row = inline_kind_row(ctx, kind);
  const KindSnapshot at = kind_snapshot(ctx, row);
  if (at.email.empty()) return core::fail(sync_refusal(account::kNotLoggedIn));
  if (!at.enabled) {
    if (!row.auto_enabled) return core::fail(sync_refusal(account::kSyncDisabled));
    return account::sync_status_to_json(
        status_of(false, "disabled", std::string(row.off_message), at.cursor, at.auto_enabled));
  }
  auto token = ctx.secrets->get(at.email);
  if (!token || token->empty()) return core::fail(sync_refusal(account::kNotLoggedIn));
  return row.auto_enabled ? status_cycle(ctx, row, at, *token) : plain_cycle(ctx, row, at, *token);
}

std::string kind_sync_status(const SyncContext& ctx, InlineKind kind) {
  const InlineKindRow row = inline_kind_row(ctx, kind);
  const KindSnapshot at = kind_snapshot(ctx, row);
  account::SyncStatus out = status_of(at.enabled, "", "", at.cursor, at.auto_enabled);
  out.signed_in = !at.email.empty();
  out.status = !out.signed_in ? "signed_out" : at.enabled ? "idle" : "disabled";
  return account::sync_status_to_json(out);
}

std::string notes_sync_status_now(const SyncContext& ctx) {
  std::string email, cursor;
  bool on = false;
  {
    std::lock_guard lock(ctx.settings->mutex);
    email = ctx.settings->value.cloud_user_email;
    cursor = ctx.settings->value.notes_last_sync_at;
    on = ctx.settings->value.notes_sync_enabled;
  }
  account::NotesSyncStatus out;
  out.signed_in = !email.empty();
  out.enabled = on && out.signed_in;
  if (!out.signed_in) {
    out.status = "disabled";
    out.message = "Sign in to enable sync";
  } else if (!on) {
    out.status = "disabled";
    out.message = "Cloud sync is off";
  } else if (!core::text::is_blank(cursor)) {
    out.status = "synced";
    out.message = "Notes and notebooks are up to date";
  } else {
    out.status = "idle";
    out.message = "Ready to sync notes and notebooks";
  }
  out.last_sync_at = std::move(cursor);
  out.local_note_count = live_note_count();
  out.cloud_transport_ready = out.signed_in;
  return account::notes_sync_status_to_json(out);
}

std::string notes_auto_sync_state(const SyncContext& ctx) {
  nlohmann::json out;
  {
    std::lock_guard lock(ctx.settings->mutex);
    out["enabled"] = ctx.settings->value.notes_auto_sync_enabled;
    out["interval_secs"] = ctx.settings->value.notes_auto_sync_interval_secs;
  }
  return out.dump();
}

void register_sync_inline_commands(commands::ArmRegistry& registry) {
  using commands::ArmCost;
  // The cycles wait on the network (and the session refresh): a command
  // thread of their own, never the thread that delivers commands.
  (void)registry.add("sync_transcriptions_now", sync_kind_arm<InlineKind::Transcriptions>, ArmCost::Waits);
  (void)registry.add("sync_agent_conversations_now", sync_kind_arm<InlineKind::Conversations>, ArmCost::Waits);
  (void)registry.add("sync_meetings_now", sync_kind_arm<InlineKind::Meetings>, ArmCost::Waits);
  (void)registry.add("sync_dictionary_now", sync_kind_arm<InlineKind::Dictionary>, ArmCost::Waits);
  (void)registry.add("get_meeting_sync_status", kind_status_arm<InlineKind::Meetings>);
  (void)registry.add("get_dictionary_sync_status", kind_status_arm<InlineKind::Dictionary>);
  (void)registry.add("get_notes_sync_status", [](commands::CommandCall call) {
    auto ctx = sync_context(call.app());
    if (!ctx) return call.reject(ctx.error());
    call.resolve_json(notes_sync_status_now(*ctx));
  });
  (void)registry.add("get_notes_auto_sync_state", [](commands::CommandCall call) {
    auto ctx = sync_context(call.app());
    if (!ctx) return call.reject(ctx.error());
    call.resolve_json(notes_auto_sync_state(*ctx));
  });
  (void)registry.add("set_meeting_auto_sync_enabled", auto_switch_arm<&AppSettings::meeting_auto_sync_enabled>);
  (void)registry.add("set_dictionary_auto_sync_enabled", auto_switch_arm<&AppSettings::dictionary_auto_sync_enabled>);
  (void)registry.add("set_notes_auto_sync_enabled", auto_switch_arm<&AppSettings::notes_auto_sync_enabled>);
}

}  // namespace quelby::notes
