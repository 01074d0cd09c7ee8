// quelby: the headless shell. Brings up crash reporting and logging, serves
// the front end through the loopback bridge and runs until it is asked to quit
// (SIGINT, SIGTERM).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>

#include "app/app_state.h"
#include "app/command_registry.h"
#include "app/frontend_ready.h"
#include "app/logging.h"
#include "app/sentry_integration.h"
#include "commands/app_context.h"
#include "commands/asset_serving.h"
#include "commands/dispatch.h"
#include "commands/embedded_assets.h"
#include "commands/permissions.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/thread.h"
#include "host/bridge.h"
#include "host/folders.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "host/shell_facilities.h"
#include "settings/config_dir.h"
#include "settings/settings_store.h"

namespace {

using namespace quelby;

constexpr std::string_view kTarget = "quelby";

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

}  // namespace

int main() {
  if (!std::getenv("ORT_LOG")) ::setenv("ORT_LOG", "warning", 1);
  // A closed standard error or a peer that went away must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  core::install_panic_handlers();
  app::install_crash_panic_hook();
  auto crash_reporting = app::crash_reporting_init();

  // Signals are taken by one watcher thread, so block them everywhere first.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

  // Settings before logging: the load's own lines are held by the log
  // facility and written once it is installed.
  settings::SettingsStoreOptions store_options;
  store_options.keyring = host::open_default_keyring();
  auto settings_store = std::make_shared<settings::SettingsStore>(std::move(store_options));
  const settings::AppSettings startup_settings = settings_store->settings_snapshot();
  app::logging_init(app::LoggingSettings{startup_settings.log_level, startup_settings.log_to_file}, settings::app_config_dir());
  core::log::write(core::log::Level::Info, kTarget, "[startup] Quelby booted", {{"build_profile", "release"}});
  crash_reporting.set_tag("build_profile", "release");

  const commands::AppContext context = build_app_context();

  auto state = std::make_shared<app::AppState>();
  {
    std::lock_guard lock(state->settings.mutex);
    state->settings.value = startup_settings;
  }

  commands::ArmRegistry arms;
  app::register_all_commands(arms);
  auto dispatcher = commands::Dispatcher::create(std::move(arms));

  std::unique_ptr<host::Bridge> bridge;
  std::shared_ptr<host::ShellFacilities> facilities;
  std::optional<app::FrontendReadyWiring> frontend_ready;
  auto bridge_origin = std::make_shared<OriginCell>();

  host::ShellBuilder builder;
  for (auto& window : commands::shell_window_configs(context)) builder.window(std::move(window));
  builder.default_window_icon(commands::shell_default_window_icon(context))
      .manage(state)
      .invoke_handler(dispatcher->handler())
      .setup([&](host::AppHandle& app) -> core::Status {
        facilities = std::make_shared<host::ShellFacilities>(app, commands::shell_info(context));
        host::BridgeOptions options;
        options.assets = [assets = context.assets.get(), bridge_origin](std::string_view target) {
          return commands::serve_embedded_asset(*assets, target, bridge_origin->get());
        };
        options.facility = [rules = &context.access_rules, facilities](std::string_view operation, std::string_view args,
                                                                        std::string_view window) {
          return commands::run_facility_call(*rules, *facilities, operation, args, window);
        };
        options.print_url = true;
        if (auto rt = host::runtime_dir()) options.runtime_dir = *rt;
        auto started = host::Bridge::start(app, std::move(options));
        if (!started) return core::fail(started.error());
        bridge = std::move(*started);
        bridge_origin->set(bridge->origin());
        core::log::write(core::log::Level::Info, kTarget, "[startup] bridge listening",
                         {{"port", std::to_string(bridge->port())}});

        bool show_overlay = false;
        {
          std::lock_guard lock(state->settings.mutex);
          show_overlay = state->settings.value.show_overlay;
        }
        frontend_ready.emplace(app::wire_frontend_ready(app, show_overlay));
        return core::ok();
      });
  auto built = builder.build();
  if (!built) core::panic("error while building quelby");
  host::App shell = std::move(*built);
  host::AppHandle handle = shell.handle();

  std::jthread signal_watcher = core::spawn_named("signal-watcher", [&quit_signals, handle] {
    int sig = 0;
    if (sigwait(&quit_signals, &sig) == 0) {
      core::log::write(core::log::Level::Info, kTarget, "[Quelby] quit requested", {{"signal", std::to_string(sig)}});
      handle.exit(0);
    }
  });

  auto code = shell.run();
  if (bridge) bridge->stop();
  frontend_ready.reset();
  if (!code) {
    core::log::write(core::log::Level::Error, kTarget, "[startup] the shell could not start", {{"error", code.error().message}});
    std::_Exit(1);
  }
  // The watcher is parked in sigwait: wake it so it can be joined.
  pthread_kill(signal_watcher.native_handle(), SIGTERM);
  signal_watcher.join();
  return *code;
}
