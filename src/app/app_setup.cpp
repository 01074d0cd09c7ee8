#include "app/app_setup.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "app/app_state.h"
#include "app/resource_path.h"
#include "app/settings_wiring.h"
#include "audio/audio_state.h"
#include "audio/mic_listener.h"
#include "audio/silero_vad.h"
#include "calendar/calendar_services.h"
#include "calendar/calendar_sync_loop.h"
#include "calendar/calendar_sync_state.h"
#include "calendar/export_jobs.h"
#include "calendar/google_calendar_signin.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "core/thread.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "dictation/overlay/overlay.h"
#include "host/asset_scope.h"
#include "host/keyring.h"
#include "host/mic_use.h"
#include "input/hotkey_backend.h"
#include "input/hotkey_bindings.h"
#include "input/input_state.h"
#include "mcp/mcp_commands.h"
#include "mcp/mcp_start.h"
#include "mcp/mcp_state.h"
#include "meeting/detect/meeting_detection.h"
#include "meeting/session/live_finals.h"
#include "meeting/session/meeting_recovery.h"
#include "notes/attachments/attachment_store.h"
#include "notes/jobs/held_deletions.h"
#include "notes/jobs/scratchpad_window.h"
#include "settings/app_settings.h"
#include "settings/config_dir.h"
#include "settings/llm_keys.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "telemetry/dictation_telemetry.h"
#include "telemetry/telemetry_state.h"
#include "text/text_monitor.h"

namespace quelby::app {
namespace {

constexpr std::string_view kAppSetupLog = "quelby";

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Backslashes doubled and quotes escaped, as a quoted string.
std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

core::Result<std::filesystem::path> executable_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(core::ErrorKind::Unavailable, ec.message());
  return exe.parent_path();
}

void record_resource_folder(const SetupOptions& options) {
  core::Result<std::filesystem::path> dir =
      options.resource_dir ? core::Result<std::filesystem::path>(*options.resource_dir) : executable_folder();
  if (!dir) {
    core::log::warn(kAppSetupLog, "[resources] resource_dir() failed: {}", dir.error().message);
    return;
  }
  core::log::info(kAppSetupLog, "[resources] resource_dir = {}", quoted(*dir));
  (void)set_resource_dir(*dir);
  // Audio and text sit below app: the voice-activity model search and the
  // text-monitor helper search get their own copies.
  (void)audio::set_silero_resource_dir(*dir);
  (void)text::set_text_monitor_resource_dir(*dir);
}

// The attachment cache and everything below it, for the front end to load
// cached files from. The scope only grants a folder that exists, and the
// cache is otherwise made with the first download: it is made here.
void grant_attachment_cache(const host::AppHandle& app) {
  const std::filesystem::path cache = notes::attachments_folder().cache_root();
  auto scope = app.state<host::AssetScope>();
  core::Status granted = scope ? core::ok() : core::fail(core::ErrorKind::Unavailable, "no asset scope");
  if (scope) {
    std::error_code ec;
    if (std::filesystem::create_directories(cache, ec)) {
      std::filesystem::permissions(cache, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    }
    granted = scope->allow_directory(cache, true);
  }
  if (!granted) core::log::warn(kAppSetupLog, "[attachments] asset scope grant failed: {}", granted.error().message);
}

// The route of a signed-in user still on the old default provider without a
// key moves to the cloud proxy. Only a key the store reports absent counts:
// a store that cannot be read says nothing about the key.
void migrate_llm_route(AppState& state, const SetupOptions& options) {
  std::unique_lock lock(state.settings->mutex);
  if (!llm_route_migration_candidate(state.settings->value)) return;
  if (!options.keyring) return;
  auto stored = settings::keyring_llm_api_key_get(*options.keyring, "groq");
  lock.unlock();
  if (!stored) {
    core::log::warn(kAppSetupLog, "[startup-migrate] credential store unreadable, LLM route left as is: {}",
                    stored.error().message);
    return;
  }
  if (*stored && !stored->value().empty()) return;

  auto saved = settings::update(*state.settings, options.store.get(),
                                [](settings::AppSettings& s) { s.llm_provider = "cloud"; });
  if (!options.store) {
    core::log::warn(kAppSetupLog, "[startup-migrate] failed to persist cloud LLM auto-route: no settings store");
    return;
  }
  if (!saved) {
    core::log::warn(kAppSetupLog, "[startup-migrate] failed to persist cloud LLM auto-route: {}", saved.error().message);
    return;
  }
  core::log::info(kAppSetupLog,
                  "[startup-migrate] auto-routed LLM to cloud proxy for signed-in user (was default groq, no key)");
}

// A payload that is not a list of texts is ignored.
std::vector<std::string> deep_link_urls(std::string_view payload) {
  auto parsed = core::parse_plain_or_discarded(payload);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<std::string> urls;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    urls.push_back(item.get<std::string>());
  }
  return urls;
}

void handle_deep_link(const DeepLinkHandler& handler, const host::AppHandle& app, const std::string& url) {
  if (handler) {
    handler(app, url);
  } else {
    core::log::info(kAppSetupLog, "[deep-link] no handler installed; link dropped");
  }
}

void set_icons(const host::AppHandle& app) {
  auto icon = app.default_window_icon();
  if (!icon) return;
  for (std::string_view label : {std::string_view(kMainWindowLabel), dictation::kOverlayWindowLabel}) {
    if (auto window = app.window(label)) (void)window->set_icon(*icon);
  }
}

// Only with the switch on and both credentials present, trimmed as the
// sign-in trims them (blank ones would start a loop that cannot refresh).
bool configure_calendar(const host::AppHandle& app, AppState& state) {
  std::string id, secret;
  std::uint64_t interval = 0;
  {
    std::lock_guard lock(state.settings->mutex);
    const auto& s = state.settings->value;
    id = std::string(core::text::trim(s.google_calendar_client_id));
    secret = std::string(core::text::trim(s.google_calendar_client_secret));
    if (!s.google_calendar_enabled || id.empty() || secret.empty()) return false;
    interval = s.google_calendar_sync_interval;
  }
  if (!state.calendar_sync_state) return false;
  auto& calendar = *state.calendar_sync_state;
  calendar::calendar_sync_set_credentials(calendar, id, secret);
  calendar.set_sync_interval(std::chrono::seconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(interval, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))));
  calendar.set_token_invalid_callback([app] { calendar::google_calendar_emit_token_invalid(app); });
  return true;
}

// With permission: the platform listener, the hold-mode detector, the mouse
// hook and the registration check, the settings lock held from the detector
// to the check's start. Without: the warning and its event.
void start_input_backends(const host::AppHandle& app, const std::shared_ptr<AppState>& state,
                          BackgroundThreads& threads) {
  auto& backend = *state->input->hotkey_backend;
  if (!backend.hotkey_permission_granted()) {
    core::log::warn(kAppSetupLog, "[Quelby] WARNING: Hotkey permission not available!");
    (void)app.emit(std::string(kHotkeyUnavailableEvent),
                   "\"Global hotkey not available. Check system permissions.\"");
    return;
  }
  backend.hotkey_backend_start(std::make_shared<dictation::HotkeyActionHandler>(app));
  core::log::info(kAppSetupLog, "[Quelby] Platform hotkey listener active");
  std::lock_guard lock(state->settings->mutex);
  const auto& s = state->settings->value;
  if (s.hotkey_mode == "hold") {
    if (input::legacy_hold_hook_enabled()) {
      backend.push_to_talk_configure(input::hotkey_bindings_from_settings(s),
                                     std::make_shared<dictation::HotkeyActionHandler>(app));
      core::log::info(kAppSetupLog, "[Quelby] Push-to-talk (legacy hold hook) active on Windows");
    } else {
      backend.key_poller_configure(input::key_poller_options_from_settings(s),
                                   std::make_shared<dictation::HotkeyActionHandler>(app));
      core::log::info(kAppSetupLog, "[Quelby] Hold mode active on Windows (RegisterHotKey + key poller)");
    }
  }
  backend.mouse_hook_configure(input::hotkey_bindings_from_settings(s),
                               std::make_shared<dictation::MouseTriggerActions>(app));
  core::log::info(kAppSetupLog, "[Quelby] Mouse-button hook active on Windows");
  threads.start(kHotkeyRegistrationCheckThread,
                [app](std::stop_token stop) { dictation::hotkey_registration_check(app, std::move(stop)); });
}

}  // namespace

SetupRun::SetupRun() : background_(std::make_unique<BackgroundThreads>()) {}

SetupRun::~SetupRun() {
  // The fallbacks first: none of them may reveal a window while the rest stop.
  frontend_ready_ = FrontendReadyWiring();
  background_->stop_all();
}

bool llm_route_migration_candidate(const settings::AppSettings& s) {
  return !blank(s.cloud_user_email) && s.llm_provider == "groq" && blank(s.llm_api_key);
}

bool initial_cloud_sync_due(const settings::AppSettings& s) {
  if (blank(s.cloud_user_email)) return false;
  const std::pair<bool, const std::string*> kinds[] = {
      {s.notes_sync_enabled, &s.notes_last_sync_at},
      {s.transcription_sync_enabled, &s.transcriptions_last_sync_at},
      {s.agent_conversations_sync_enabled, &s.agent_conversations_last_sync_at},
      {s.dictionary_sync_enabled, &s.dictionary_last_sync_at},
      {s.meeting_sync_enabled, &s.meeting_last_sync_at},
      {s.boards_sync_enabled, &s.boards_last_sync_at},
  };
  for (const auto& [on, stamp] : kinds) {
    if (on && blank(*stamp)) return true;
  }
  return false;
}

std::int64_t whole_milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

BudgetLine setup_budget_line(std::int64_t ms) {
  if (ms > kSetupBudget.count()) {
    return {core::log::Level::Warn,
            fmt::format("[Quelby] setup() synchronous duration {} ms — exceeds 200 ms target (Phase 5.8). "
                        "Move new start-up work to a background thread.",
                        ms)};
  }
  return {core::log::Level::Info, fmt::format("[Quelby] setup() synchronous duration: {} ms", ms)};
}

core::Result<std::unique_ptr<SetupRun>> app_setup(host::AppHandle& app, std::shared_ptr<AppHandleSlot> slot,
                                                  SetupOptions options) {
  auto state = app.state<AppState>();
  if (!state) core::panic("state() called before manage() for quelby::app::AppState");
  auto run = std::make_unique<SetupRun>();
  auto clock = options.clock ? options.clock : [] { return std::chrono::steady_clock::now(); };
  core::SleepOrStop sleep = options.sleep_for ? options.sleep_for : core::SleepOrStop(core::sleep_or_stop);

  // 1. Resource folder.
  record_resource_folder(options);

  // 2. Attachment cache scope.
  grant_attachment_cache(app);

  // 3. Handle slot.
  if (slot) slot->put(app);
  // Files set aside and keys kept only for this run reach the inbox.
  run->notices_.connect(app);

  // 4. Cloud sign-in check, only with cloud speech on.
  (void)start_cloud_session_boot_check(run->background(), state, app);

  // 5. The budget clock.
  const auto started_at = clock();

  // 6. Language-model route.
  migrate_llm_route(*state, options);

  // Meetings an unexpected exit left recording or processing are closed,
  // off the set-up's time budget.
  run->background().start(kMeetingRecoveryThread, [app](std::stop_token) { meeting::meeting_startup_recovery(app); });
  // The calendar export catches up with the jobs a killed run did not get
  // to, on the export's own worker.
  calendar::calendar_export_startup_sync(app);

  // 7 and 8. Meeting detection and the microphone-in-use listener feeding it.
  run->background().start(kMeetingDetectionThread, [app](std::stop_token stop) {
    meeting::meeting_detection_loop(app, std::move(stop));
  });
  audio::MicListenerOptions mic_options;
  mic_options.signal = options.mic_use ? options.mic_use : std::make_shared<host::MicUseSignal>();
  mic_options.state = state->audio->mic_listener_state;
  run->background().start(kMicListenerThread, [app, mic_options = std::move(mic_options)](std::stop_token stop) {
    auto mic = mic_options.state;
    audio::win_mic_listener_start(
        [app, mic](bool active) { meeting::meeting_detection_on_mic_change(app, *mic, active); }, mic_options,
        std::move(stop));
  });

  // 9. Deep links: the scheme is registered at install time, never here.
  core::log::debug(kAppSetupLog,
                   "[deep-link] prod channel — relying on install-time scheme registration (deb .desktop MimeType + "
                   "NSIS registry)");
  app.listen(std::string(kDeepLinkEvent), [app, handler = options.deep_link](const host::Event& event) {
    for (const auto& url : deep_link_urls(event.payload)) handle_deep_link(handler, app, url);
  });
  for (auto& url : options.launch_urls) {
    run->background().start("deep-link-launch", [app, handler = options.deep_link, url, sleep](std::stop_token stop) {
      if (sleep(kLaunchUrlDelay, stop)) handle_deep_link(handler, app, url);
    });
  }

  // 10. Calendar: credentials, interval and the token-invalid callback.
  if (configure_calendar(app, *state)) {
    auto& background = run->background();
    (void)calendar::calendar_sync_spawn(
        *state->calendar_sync_state, calendar::calendar_services(app),
        [&background, keep = state->calendar_sync_state](std::string, core::ThreadBody body) {
          background.start(kCalendarSyncThread,
                           [keep, body = std::move(body)](std::stop_token stop) mutable { body(std::move(stop)); });
          return core::ok();
        });
  }

  // 11 and 17. The main window's one reveal and the overlay at start.
  bool show_overlay = false;
  {
    std::lock_guard lock(state->settings->mutex);
    show_overlay = state->settings->value.show_overlay;
  }
  // First-run onboarding reveals the window centred; centring it while it is
  // still hidden gives the reveal that look without moving it later.
  if (options.store && options.store->settings_needs_onboarding()) {
    if (auto main = app.window(kMainWindowLabel)) (void)main->center();
  }
  FrontendReadyOptions frontend_options;
  frontend_options.sleep_for = sleep;
  run->frontend_ready_ = wire_frontend_ready(app, show_overlay, std::move(frontend_options));

  // 12. Window icons and the main window's close button.
  set_icons(app);
  if (auto main = app.window(kMainWindowLabel)) main->on_window_event(main_window_close_handler);

  // 13 and 14. Tray.
  auto menu = build_tray_menu(app, *state, show_overlay);
  if (!menu) return core::fail(menu.error());
  TrayServices services{options.store, options.scratchpad ? options.scratchpad : notes::scratchpad_show_window};
  auto tray = build_tray_icon(app, std::move(*menu), std::move(services));
  if (!tray) return core::fail(tray.error());

  // 15. Overlay window: the pill attributes, its event handler, and its
  // timer (the top-most keeper), which runs once per process.
  if (dictation::overlay_window_setup(app)) spawn_overlay_timer_thread(run->background(), app);

  // 16. Input backends: there is none to start until the input subsystem
  // provides one; saying so beats a false permission warning.
  register_settings_listeners(app, state);
  if (state->input->hotkey_backend) {
    start_input_backends(app, state, run->background());
    register_hotkey_appliers(app, state);
  } else {
    core::log::info(kAppSetupLog, "[Quelby] no platform hotkey backend in this build");
  }

  // 18. The overlay's watchdog, whatever show_overlay says.
  (void)start_overlay_liveness_watchdog(run->background(), app);

  // 19. MCP server, on a thread of its own when switched on.
  mcp::mcp_server_start(app, *state->mcp, *state->settings);

  // 20 to 23. Reminders, announcements, the inbox seed and the sync threads
  // with their wake channels.
  spawn_reminder_thread(run->background(), state, app);
  spawn_announcements_thread(run->background(), app);
  spawn_notification_seed_thread(run->background(), app);
  // What the last run's guards held back is offered again, read off the
  // start's road (a sync that comes first reads it itself).
  run->background().start("held-deletions", [app](std::stop_token) { notes::held_deletions_restore_once(app); });
  start_sync_threads(run->background(), state, app);

  // 24. Final real-time transcripts of a meeting.
  meeting::listen_meeting_realtime_final(app);

  // 25. Initial cloud sync.
  bool sync_due = false;
  {
    std::lock_guard lock(state->settings->mutex);
    sync_due = initial_cloud_sync_due(state->settings->value);
  }
  if (sync_due) start_initial_cloud_sync(run->background(), state, app);

  // 26. Telemetry.
  if (auto telemetry_state = app.state<telemetry::TelemetryState>()) {
    telemetry::dictation_telemetry_start(run->background(), app, *telemetry_state);
  }

  run->started_ = run->frontend_ready_.started_names();
  for (auto& name : run->background().started_names()) run->started_.push_back(std::move(name));

  // 27. Budget.
  run->elapsed_ms_ = whole_milliseconds(clock() - started_at);
  auto line = setup_budget_line(run->elapsed_ms_);
  core::log::write(line.level, kAppSetupLog, line.text);
  return run;
}

}  // namespace quelby::app
