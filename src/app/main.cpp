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
#include "host/shell.h"

namespace {

using namespace quelby;

constexpr std::string_view kTarget = "quelby";

constexpr std::string_view kStatusPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Quelby</title></head>
<body><h1>Quelby</h1><p id="status">The native side is running.</p></body></html>
)";

// The configuration folder: QUELBY_CONFIG_DIR, else the roaming application
// data folder plus the program's own folder.
std::optional<std::filesystem::path> config_dir() {
  if (const char* env = std::getenv("QUELBY_CONFIG_DIR"); env && *env) return std::filesystem::path(env);
  auto roaming = host::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "quelby";
}

std::optional<host::Asset> serve_asset(std::string_view path) {
  if (path == "/" || path == "/index.html") return host::Asset{"text/html; charset=utf-8", std::string(kStatusPage), ""};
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

  auto cfg = config_dir();
  if (cfg) {
    std::error_code ec;
    std::filesystem::create_directories(*cfg, ec);
  }
  app::logging_init(app::LoggingSettings{}, cfg);
  core::log::write(core::log::Level::Info, kTarget, "[startup] Quelby booted", {{"build_profile", "release"}});
  crash_reporting.set_tag("build_profile", "release");

  std::unique_ptr<host::Bridge> bridge;
  auto built = host::ShellBuilder()
                   .invoke_handler([](std::string_view command, std::string_view, std::string_view) -> core::Result<std::string> {
                     return core::fail(core::ErrorKind::NotFound, "command " + std::string(command) + " is not available in this build");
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
