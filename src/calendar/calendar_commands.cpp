/*
 * Turns each registered calendar command into calls on the sign-in, the sync state and the export,
 * and turns the outcome into the command's reply. A handler first fetches the state it needs and
 * rejects when that is missing, then settles its call exactly once on each path, by a resolve or a
 * reject. The sync handler fills the event cache, which the two lookup handlers then read without
 * fetching. The two export commands return a job instead, whose body runs later with its own copy
 * of the options.
 */
#include "calendar/calendar_commands.h"

#include <nlohmann/json.hpp>

#include "boards/boards_state.h"
#include "calendar/calendar_export.h"
#include "calendar/calendar_fetch.h"
#include "calendar/calendar_options.h"
#include "calendar/calendar_services.h"
#include "calendar/calendar_sync_loop.h"
#include "calendar/calendar_sync_state.h"
#include "calendar/google_calendar_signin.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/fs.h"
#include "settings/config_dir.h"
#include "settings/settings_state.h"

namespace quelby::calendar {
namespace {

// The settings' calendar options; without settings no client and no export.
CalendarOptions options_of(const commands::CommandCall& call) {
  auto settings = call.state<settings::SettingsState>();
  CalendarOptions none;
  none.export_enabled = false;
  if (!settings) return none;
  return calendar_options_from_settings(**settings);
}

// The reply is the URL that google_calendar_start_auth hands back; getting it does not yet mean
// that an account is connected, which status reports from the stored tokens.
void start_auth(commands::CommandCall call) {
  auto state = call.state<CalendarSyncState>();
  if (!state) return call.reject(state.error());
  // Not const, as in sync_now, because both credentials are moved out of it below and not used
  // again.
  auto creds = options_of(call);
  auto url = google_calendar_start_auth(call.app(), **state, calendar_services(call.app()), std::move(creds.client_id),
                                        std::move(creds.client_secret));
  if (!url) return call.reject(url.error());
  call.resolve(*url);
}

void disconnect(commands::CommandCall call) {
  auto state = call.state<CalendarSyncState>();
  if (!state) return call.reject(state.error());
  auto done = google_calendar_disconnect(**state, *calendar_services(call.app()));
  if (!done) return call.reject(done.error());
  call.resolve_null();
}

void status(commands::CommandCall call) {
  auto state = call.state<CalendarSyncState>();
  if (!state) return call.reject(state.error());
  const auto services = calendar_services(call.app());
  // No token store and a store that loads nothing are treated alike: both give connected false and
  // email null.
  auto tokens = services->tokens ? services->tokens->load() : std::nullopt;
  nlohmann::ordered_json j;
  j["connected"] = tokens.has_value();
  j["email"] = tokens && tokens->email ? nlohmann::ordered_json(*tokens->email) : nlohmann::ordered_json(nullptr);
  // The replace handler swaps invalid UTF-8 for U+FFFD; with the default handler dump would throw
  // on such a byte.
  call.resolve_json(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Unlike options_of, which falls back to a disabled export, this rejects when the settings are
// missing, so a reply always shows the real setting.
void calendar_export_status(commands::CommandCall call) {
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  const bool enabled = calendar_options_from_settings(**settings).export_enabled;
  const auto dir = settings::app_config_dir();
  nlohmann::json reply;  // keys in ascending order
  reply["available"] = dir.has_value();
  reply["backend"] = "file";
  reply["enabled"] = enabled;
  // Names where the file belongs, without checking that it exists. With no configuration folder,
  // available is false and the path is null.
  reply["ics_path"] = dir ? nlohmann::json(core::path_text(*dir / kCalendarIcsFile)) : nlohmann::json(nullptr);
  call.resolve_json(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void sync_now(commands::CommandCall call) {
  auto state = call.state<CalendarSyncState>();
  if (!state) return call.reject(state.error());
  const auto creds = options_of(call);
  const auto services = calendar_services(call.app());
  // The order matters: the tokens pointer is tested before it is dereferenced on the last operand,
  // and empty credentials stop the command before a fetch is tried.
  if (creds.client_id.empty() || creds.client_secret.empty() || !services->tokens ||
      !google_calendar_is_connected(*services->tokens)) {
    return call.reject("Not connected to Google Calendar");
  }
  auto fetched = google_calendar_fetch_events(*services, creds.client_id, creds.client_secret);
  // Returning here leaves the cache as the last successful sync filled it, so a failed sync does
  // not lose the events already shown.
  if (!fetched) return call.reject("Sync failed: " + fetched.error().message);
  (*state)->event_cache().replace(*fetched);
  call.resolve_json(calendar_events_json_text(*fetched));
}

void get_events(commands::CommandCall call) {
  auto state = call.state<CalendarSyncState>();
  if (!state) return call.reject(state.error());
  call.resolve_json(calendar_events_json_text(google_calendar_get_events(**state)));
}

void find_imminent(commands::CommandCall call) {
  auto state = call.state<CalendarSyncState>();
  if (!state) return call.reject(state.error());
  // The time comes from the services' clock, not straight from the system, and the search covers
  // cached events only; null means that none of them matched.
  auto e = google_calendar_find_imminent(**state, calendar_now(*calendar_services(call.app())));
  if (!e) return call.resolve_null();
  call.resolve_json(calendar_event_to_json(*e).dump(-1, ' ', false, core::Json::error_handler_t::replace));
}

// Answered null at once; the file is rewritten on the job's thread.
core::Result<commands::ThreadJob> export_job(const commands::CommandCall& call,
                                             void (*job)(const CalendarExportOptions&)) {
  commands::ThreadJob out;
  // The options are copied into the closure because the body runs after this function has
  // returned, when the services pointer obtained here is gone.
  out.body = [options = calendar_services(call.app())->export_options, job](std::stop_token) { job(options); };
  return out;
}

// The back-fill reads the cards of the boards store as well.
core::Result<commands::ThreadJob> backfill_job(const commands::CommandCall& call) {
  auto boards = call.state<boards::BoardsState>();
  if (!boards) return core::fail(boards.error());
  commands::ThreadJob out;
  // The state handle is captured by copy, since the local result ends with this function while the
  // body still needs boards->file.
  out.body = [options = calendar_services(call.app())->export_options, boards = *boards](std::stop_token) {
    calendar_export_backfill_job(options, boards->file);
  };
  return out;
}

}  // namespace

// A handler can be reached only under the name given here. The export clear and back-fill go
// through add_thread because they rewrite files.
void register_calendar_commands(commands::ArmRegistry& registry) {
  (void)registry.add("google_calendar_start_auth", start_auth);
  (void)registry.add("google_calendar_disconnect", disconnect, commands::ArmCost::Waits);
  (void)registry.add("google_calendar_status", status);
  (void)registry.add("calendar_export_status", calendar_export_status);
  (void)registry.add("google_calendar_sync_now", sync_now, commands::ArmCost::Waits);
  (void)registry.add("google_calendar_get_events", get_events, commands::ArmCost::Quick);
  (void)registry.add("google_calendar_find_imminent", find_imminent, commands::ArmCost::Quick);
  (void)registry.add_thread("calendar_export_clear", [](const commands::CommandCall& call) {
    // The lambda supplies the job function, as the registry passes only the call.
    return export_job(call, calendar_export_clear_job);
  });
  (void)registry.add_thread("calendar_export_backfill", backfill_job);
}

}  // namespace quelby::calendar
