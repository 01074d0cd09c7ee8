// quelby: the headless shell. Brings the process-wide facilities up in a fixed
// order, keeps one instance per user, serves the front end through the
// loopback bridge and runs until it is asked to quit (tray Quit, SIGINT,
// SIGTERM), then runs the exit clean-up.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "account/pending_sign_in.h"
#include "account/service_urls.h"
#include "app/account_wiring.h"
#include "app/app_setup.h"
#include "app/app_state.h"
#include "app/calendar_wiring.h"
#include "app/background_threads.h"
#include "app/command_registry.h"
#include "app/deep_link.h"
#include "app/logging.h"
#include "app/notes_wiring.h"
#include "app/settings_wiring.h"
#include "app/telemetry_wiring.h"
#include "app/exit_cleanup.h"
#include "app/http_clients.h"
#include "app/startup_steps.h"
#include "audio/audio_state.h"
#include "commands/app_context.h"
#include "commands/asset_serving.h"
#include "commands/dispatch.h"
#include "commands/embedded_assets.h"
#include "commands/permissions.h"
#include "core/environment.h"
#include "core/log.h"
#include "core/malloc_arenas.h"
#include "core/panic.h"
#include "core/thread.h"
#include "host/bridge.h"
#include "host/folders.h"
#include "host/keyring.h"
#include "host/pdf_printer.h"
#include "host/shell.h"
#include "host/shell_facilities.h"
#include "host/single_instance.h"
#include "llm/cloud_session.h"
#include "llm/llm_services.h"
#include "meeting/live/live_session.h"
#include "notes/search/search_db.h"
#include "notes/sync/vocabulary_cloud_sync.h"
#include "settings/config_dir.h"
#include "settings/llm_keys.h"
#include "settings/settings_store.h"
#include "settings/settings_sync.h"
#include "settings/settings_update.h"
#include "stt_local/gpu_info.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_engine.h"
#include "telemetry/crash_reports.h"
#include "telemetry/telemetry_state.h"

namespace {

using namespace quelby;

constexpr std::string_view kMainLog = "quelby";
using account::kDesktopOauthUrl;
constexpr std::string_view kBuildProfile = "release";

// The bridge's origin, known once it listens; the page's policy names it.
class OriginCell {
public:
  void set(std::string origin) {
    std::lock_guard lock(mu_);
    origin_ = std::move(origin);
  }
  std::string get() const {
    std::lock_guard lock(mu_);
    return origin_;
  }

private:
  mutable std::mutex mu_;
  std::string origin_;
};

// Built on a thread with a large stack, as the context's tables are deep.
commands::AppContext build_app_context() {
  std::optional<commands::AppContext> context;
  auto thread = core::try_spawn_with_stack("app-context", std::size_t{8} << 20, [&context](std::stop_token) {
    try {
      context.emplace(commands::generate_app_context(commands::embedded_asset_table()));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "building the application context failed: %s\n", e.what());
      std::_Exit(core::kPanicExitCode);
    }
  });
  if (!thread) core::panic("unable to create thread with 8MiB stack");
  thread->join();
  if (!context) {
    std::fputs("building the application context failed\n", stderr);
    std::_Exit(core::kPanicExitCode);
  }
  return std::move(*context);
}

// The links among the launch arguments (the same test the forwarder uses).
std::vector<std::string> launch_links(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind("quelby:", 0) == 0) links.push_back(args[i]);
  }
  return links;
}

// A quit signal, which can come before the shell exists: from then on no
// launch is taken (it waits for this process's end and then starts), and the
// loop is asked to end as soon as there is one.
class QuitRequest {
public:
  explicit QuitRequest(std::shared_ptr<host::SingleInstance> instance) : instance_(std::move(instance)) {}

  void request() {
    instance_->stop_taking_launches();
    std::lock_guard lock(mu_);
    requested_ = true;
    if (handle_) handle_->exit(0);
  }
  void attach(host::AppHandle handle) {
    std::lock_guard lock(mu_);
    handle_ = std::move(handle);
    if (requested_) handle_->exit(0);
  }

private:
  std::shared_ptr<host::SingleInstance> instance_;
  std::mutex mu_;
  bool requested_ = false;
  std::optional<host::AppHandle> handle_;
};

// Gives up the single-instance lock when main's locals are gone, whatever
// the road out: a launch during the quit starts only once this process's
// work has ended.
struct ReleaseInstanceAtEnd {
  std::shared_ptr<host::SingleInstance> instance;
  ~ReleaseInstanceAtEnd() { instance->release(); }
};

std::string current_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// What the hardware report reads of the shared clients, the settings store
// and the session secret.
std::shared_ptr<stt_local::PerfBaselineSources> perf_baseline_sources(
    std::shared_ptr<settings::SettingsStore> store, std::shared_ptr<account::CloudSecretStore> secrets) {
  auto sources = std::make_shared<stt_local::PerfBaselineSources>();
  const auto use = [](app::HttpClientCounters (*read)()) {
    return [read] {
      const auto c = read();
      return stt_local::HttpClientUse{c.initialized, c.hits};
    };
  };
  sources->cloud_api = use(&app::http_client_counters_cloud_api);
  sources->llm = use(&app::http_client_counters_llm);
  sources->streaming_token = use(&app::http_client_counters_streaming_token);
  sources->settings_disk_reads = [store] { return store->disk_reads(); };
  sources->cloud_secret_present = [secrets](const std::string& email) { return secrets->get(email).has_value(); };
  return sources;
}

}  // namespace

int main(int argc, char** argv) {
  // 0. A few malloc arenas, before any thread: the bridge's many threads
  // would each grow one of their own; and large blocks mapped, so a freed
  // whole-store answer leaves. A user's MALLOC_ARENA_MAX and
  // MALLOC_MMAP_THRESHOLD_ stand.
  if (!core::env_value("MALLOC_ARENA_MAX")) (void)core::bound_malloc_arenas();
  if (!core::env_value("MALLOC_MMAP_THRESHOLD_")) (void)core::fix_mmap_threshold();
  // 1. ONNX Runtime's level, unless the user chose one.
  if (!core::env_value("ORT_LOG") && ::setenv("ORT_LOG", "warning", 1) != 0) core::panic("failed to set ORT_LOG");
  // Every write to the environment happens here, before the first thread: a
  // write beside another thread's read can crash the reader. ggml's CPU
  // backend sets KMP_BLOCKTIME (200 ms) on its first use unless the user
  // chose a value; the same is set here, and the engine's backends are
  // brought up on this thread, so that first use is here too.
  if (!core::env_value("KMP_BLOCKTIME")) (void)::setenv("KMP_BLOCKTIME", "200", 0);
  stt_local::whisper_engine_init_before_threads();
  // From here on what the program reads of the environment comes from this copy.
  core::snapshot_environment();
  // A closed standard error or a peer that went away must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // 2. The panic hook, before crash reporting wraps it.
  core::install_panic_handlers();
  telemetry::install_crash_panic_hook();
  // 3. sqlite-vec for every SQLite connection; without it search runs
  // without the vector side and the warm-up logs why.
  if (auto vec = notes::sqlite_vec_register(notes::sqlite_vec_default_path()); !vec)
    core::log::error(kMainLog, "[sqlite-vec] extension not loaded: {}", vec.error().message);
  // 4. Crash reporting, before the settings are read.
  auto crash_reporting = telemetry::crash_reporting_init();

  // Signals are taken by one watcher thread, so block them everywhere first.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

  // One instance per user: a second launch hands its arguments over and ends
  // before anything heavy runs.
  const std::vector<std::string> args(argv, argv + argc);
  auto acquired = host::SingleInstance::acquire(host::SecondLaunch{args, current_folder()});
  if (!acquired) {
    std::fprintf(stderr, "quelby: %s\n", acquired.error().message.c_str());
    return 1;
  }
  if (acquired->handed_over()) return 0;
  std::shared_ptr<host::SingleInstance> instance = std::move(acquired->instance);
  const ReleaseInstanceAtEnd release_instance{instance};
  // The watcher runs from here, so a quit during start-up is seen at once.
  auto quit = std::make_shared<QuitRequest>(instance);
  std::jthread signal_watcher = core::spawn_named("signal-watcher", [&quit_signals, quit] {
    int sig = 0;
    if (sigwait(&quit_signals, &sig) == 0) {
      core::log::write(core::log::Level::Info, kMainLog, "[Quelby] quit requested", {{"signal", std::to_string(sig)}});
      quit->request();
    }
  });
  // The watcher is parked in sigwait until a signal: wake it so it can be joined.
  struct WakeWatcher {
    std::jthread& watcher;
    ~WakeWatcher() {
      pthread_kill(watcher.native_handle(), SIGTERM);
      watcher.join();
    }
  } wake_watcher{signal_watcher};

  // 5. Settings before logging: the load's own lines are held by the log
  // facility and written once it is installed.
  auto keyring = host::open_default_keyring();
  settings::SettingsStoreOptions store_options;
  store_options.keyring = keyring;
  // Each dictionary change and each synced setting changed is noted with its
  // time for the dictionary and the settings sync.
  store_options.saved = [dictionary = notes::vocab_edits_recorder(), synced = settings::settings_sync_edits_recorder()](
                            const settings::AppSettings& before, const settings::AppSettings& after,
                            settings::SaveBy by) {
    dictionary(before, after, by);
    synced(before, after, by);
  };
  auto settings_store = std::make_shared<settings::SettingsStore>(std::move(store_options));
  settings::AppSettings startup_settings = settings_store->settings_snapshot();

  // 6 to 10. Logging, the boot lines and the crash-report scope.
  app::logging_init(app::LoggingSettings{startup_settings.log_level, startup_settings.log_to_file},
                    settings::app_config_dir());
  const std::string cloud_api_base = account::cloud_api_base_from_environment();
  core::log::write(core::log::Level::Debug, kMainLog, "[startup] backend wiring",
                   {{"cloud_api_base", cloud_api_base},
                    {"desktop_oauth_url", std::string(kDesktopOauthUrl)},
                    {"build_profile", std::string(kBuildProfile)}});
  core::log::write(core::log::Level::Info, kMainLog, "[startup] Quelby booted",
                   {{"build_profile", std::string(kBuildProfile)}});
  crash_reporting.set_startup_scope(cloud_api_base, kDesktopOauthUrl, startup_settings.cloud_user_email);

  // 11. Legacy language-model keys move to the credential store.
  auto migrated = settings::update(*settings_store, [&](settings::AppSettings& s) {
    if (!settings::migrate_llm_keys_to_keyring(s, *keyring)) return false;
    startup_settings = settings::app_settings_clone(s);
    return true;
  });
  if (!migrated) {
    core::log::warn(kMainLog, "[Quelby] Failed to save settings after LLM key migration: {}", migrated.error().message);
  }

  // 12 to 14. Lifetime totals; a step that saved leaves a newer cache.
  app::run_lifetime_stats(startup_settings, app::lifetime_stats_steps(*settings_store));
  // 15. Data retention.
  app::run_data_retention(startup_settings);
  // 16. The hotkey backend with the five slots; its thread starts at set-up.
  auto hotkey_backend = app::create_hotkey_backend(startup_settings);

  // 17 and 18. The shared state and the empty handle slot.
  std::shared_ptr<app::AppState> state = app::app_state_new(startup_settings, std::move(hotkey_backend));
  // From here every save reaches the working copy too, whoever makes it.
  settings_store->mirror_saves_into(state->settings);
  // Every capture start reads the chain's switches from the settings cache.
  state->audio->mic_dsp_switches = [store = settings_store] {
    return store->read([](const settings::AppSettings& s) {
      return audio::MicDspSwitches{s.mic_dsp_enabled, s.mic_hpf_enabled, s.mic_rnnoise_enabled,
                                   s.mic_loudness_normalize_enabled};
    });
  };
  auto handle_slot = std::make_shared<app::AppHandleSlot>();

  // 19. The four start-up threads, owned here and stopped at exit.
  auto startup_threads = std::make_unique<app::BackgroundThreads>();
  app::start_startup_threads(*startup_threads, state, handle_slot);

  // 23. The application context.
  const commands::AppContext context = build_app_context();

  commands::ArmRegistry arms;
  app::register_all_commands(arms);
  auto dispatcher = commands::Dispatcher::create(std::move(arms));

  std::unique_ptr<host::Bridge> bridge;
  std::shared_ptr<host::ShellFacilities> facilities;
  std::unique_ptr<app::SetupRun> setup_run;
  auto bridge_origin = std::make_shared<OriginCell>();
  const std::vector<std::string> links = launch_links(args);

  host::ShellBuilder builder;
  app::manage_app_state(builder, state);
  for (auto& window : commands::shell_window_configs(context)) builder.window(std::move(window));
  // The one owner of the cloud session secret, shared by every cloud caller.
  auto cloud_secrets = std::make_shared<account::CloudSecretStore>(keyring);
  // The one Google token store: the sign-in, the sync and the account deletion share its lock.
  auto calendar_services = app::calendar_services_wiring(keyring);
  app::connect_crash_breadcrumbs(*state, *calendar_services, crash_reporting.breadcrumb_sink());
  auto cloud_api = std::make_shared<account::CloudApi>(account::CloudApi{app::http_client_cloud_api(), cloud_api_base});
  builder.default_window_icon(commands::shell_default_window_icon(context))
      .manage(settings_store)
      .manage(keyring)
      .manage(std::make_shared<llm::LlmServices>(llm::LlmServices{
          {app::http_client_llm(), llm::provider_endpoints_from_environment()}, llm::account_cloud_session(cloud_secrets),
          app::note_access_for_llm(state->notes)}))
      .manage(instance)
      .manage(std::make_shared<account::PendingSignIn>())
      .manage(app::account_services_wiring(keyring, llm::account_cloud_session(cloud_secrets), &crash_reporting,
                                           commands::shell_info(context).version, calendar_services))
      .manage(calendar_services)
      .manage(cloud_api)
      .manage(cloud_secrets)
      // The web view's print to PDF, for the note PDF export.
      .manage(std::shared_ptr<host::PdfPrinter>(std::make_shared<host::HeadlessPdfPrinter>()))
      // What a live meeting transcription session start reads.
      .manage(std::make_shared<meeting::LiveStartServices>(meeting::live_start_services(
          settings_store, cloud_secrets, []() -> const core::HttpClient& { return app::http_client_streaming_token(); },
          cloud_api_base)))
      .manage(app::settings_sync_link(cloud_api, cloud_secrets))
      .manage(perf_baseline_sources(settings_store, cloud_secrets))
      .invoke_handler(dispatcher->handler())
      .on_run_event([instance](host::AppHandle& app, const host::RunEvent& event) {
        // A quit from the tray or a relaunch: no launch is taken from here.
        if (event.kind == host::RunEventKind::ExitRequested) instance->stop_taking_launches();
        app::on_app_exit(app, event);
      })
      .setup([&](host::AppHandle& app) -> core::Status {
        facilities = std::make_shared<host::ShellFacilities>(app, commands::shell_info(context));
        facilities->set_launch_links(links);
        // The stand-in's dialogs answer what QUELBY_SIM_DIALOG says, else cancel.
        facilities->set_dialog_answers(host::dialog_answers_from_environment());
        // sentry_test_capture goes through the reporter started above.
        if (auto telemetry_state = app.state<telemetry::TelemetryState>()) {
          telemetry_state->services.capture_message = [&crash_reporting](std::string_view text) {
            return crash_reporting.capture_message(text);
          };
        }
        host::BridgeOptions options;
        options.assets = [assets = context.assets.get(), bridge_origin](std::string_view target) {
          return commands::serve_embedded_asset(*assets, target, bridge_origin->get());
        };
        options.facility = [rules = &context.access_rules, facilities](std::string_view operation, std::string_view a,
                                                                        std::string_view window) {
          return commands::run_facility_call(*rules, *facilities, operation, a, window);
        };
        options.check_operation = [rules = &context.access_rules](std::string_view operation, std::string_view window) {
          return commands::check_access(*rules, operation, commands::Caller{std::string(window), {}, true});
        };
        options.quick_command = [weak = std::weak_ptr(dispatcher)](std::string_view command) {
          auto d = weak.lock();
          return d && d->answers_at_once(command);
        };
        options.inline_command = [weak = std::weak_ptr(dispatcher)](std::string_view command) {
          auto d = weak.lock();
          return d && d->runs_on_caller(command);
        };
        options.print_url = true;
        if (auto rt = host::runtime_dir()) options.runtime_dir = *rt;

        app::SetupOptions setup;
        setup.store = settings_store;
        setup.keyring = keyring;
        setup.launch_urls = links;
        setup.deep_link = [](const host::AppHandle& a, const std::string& url) { app::deep_link_handle_url(a, url); };
        auto ran = app::app_setup(app, handle_slot, std::move(setup));
        if (!ran) return core::fail(ran.error());
        setup_run = std::move(*ran);

        instance->set_handler([app, facilities](host::SecondLaunch launch) {
          app::deep_link_second_launch(app, facilities.get(), launch);
        });

        // The bridge last: once it answers, everything behind it is wired.
        auto started = host::Bridge::start(app, std::move(options));
        if (!started) return core::fail(started.error());
        bridge = std::move(*started);
        bridge_origin->set(bridge->origin());
        core::log::write(core::log::Level::Info, kMainLog, "[startup] bridge listening",
                         {{"port", std::to_string(bridge->port())}});
        return core::ok();
      });
  auto built = builder.build();
  if (!built) core::panic("error while building quelby: " + built.error().message);
  auto shell = std::make_unique<host::App>(std::move(*built));
  quit->attach(shell->handle());

  // 25. The loop; its final exit event runs the exit clean-up.
  auto code = shell->run();
  instance->stop_taking_launches();
  if (bridge) bridge->stop();
  // Every thread of the step and every command thread is stopped and
  // joined, so no write is cut off by the process ending; the lock goes last.
  setup_run.reset();
  startup_threads.reset();
  shell.reset();
  dispatcher.reset();
  if (!code) {
    core::log::write(core::log::Level::Error, kMainLog, "[startup] the shell could not start",
                     {{"error", code.error().message}});
    std::_Exit(1);
  }
  // A decode, or a thread the exit left to the reaper, must not run on while
  // the state and the static objects are destroyed: leave without
  // destroying them.
  const auto running = state->stt_local->whisper_jobs->running();
  const auto late = core::reaper_pending();
  if (running > 0) core::log::warn(kMainLog, "[Quelby] leaving with {} Whisper decodes still running", running);
  if (late > 0) core::log::warn(kMainLog, "[Quelby] leaving with {} late threads still running", late);
  if (running > 0 || late > 0) std::_Exit(*code);
  return *code;
}
