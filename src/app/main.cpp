// quelby: the headless shell. Brings up crash reporting and logging, serves
// the front end through the loopback bridge and runs until it is asked to quit
// (SIGINT, SIGTERM).
#include <csignal>
#include <cstdlib>
#include <optional>
#include <pthread.h>
#include <string>

#include "app/logging.h"
#include "app/sentry_integration.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/thread.h"
#include "host/bridge.h"
#include "host/folders.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "settings/config_dir.h"
#include "settings/settings_store.h"

namespace {

using namespace quelby;

constexpr std::string_view kTarget = "quelby";

constexpr std::string_view kStatusPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Quelby</title></head>
<body><h1>Quelby</h1><p id="status">The native side is running.</p></body></html>
)";

std::optional<host::Asset> serve_asset(std::string_view target) {
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path == "/" || path == "/index.html") return host::Asset{"text/html; charset=utf-8", std::string(kStatusPage), "", {}};
  return std::nullopt;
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

  std::unique_ptr<host::Bridge> bridge;
  auto built = host::ShellBuilder()
                   .invoke_handler([](host::Invocation& call) {
                     call.responder.reject("command " + call.command + " is not available in this build");
                     return true;
                   })
                   .setup([&](host::AppHandle& app) -> core::Status {
                     host::BridgeOptions options;
                     options.assets = serve_asset;
                     options.print_url = true;
                     if (auto rt = host::runtime_dir()) options.runtime_dir = *rt;
                     auto started = host::Bridge::start(app, std::move(options));
                     if (!started) return core::fail(started.error());
                     bridge = std::move(*started);
                     core::log::write(core::log::Level::Info, kTarget, "[startup] bridge listening",
                                      {{"port", std::to_string(bridge->port())}});
                     return core::ok();
                   })
                   .build();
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
  if (!code) {
    core::log::write(core::log::Level::Error, kTarget, "[startup] the shell could not start", {{"error", code.error().message}});
    std::_Exit(1);
  }
  // The watcher is parked in sigwait: wake it so it can be joined.
  pthread_kill(signal_watcher.native_handle(), SIGTERM);
  signal_watcher.join();
  return *code;
}
