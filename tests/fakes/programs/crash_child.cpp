// Started by the crash-reporting tests: goes through the start-up order of
// the panic hook and crash reporting, then panics as argv[1] says, with the
// payload argv[2].
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "telemetry/crash_reports.h"
#include "core/panic.h"
#include "core/thread.h"

int main(int argc, char** argv) {
  using namespace quelby;
  if (argc < 2) return 2;
  std::string_view mode = argv[1];
  std::string payload = argc > 2 ? argv[2] : "";
  // The variable goes before the handlers and crash reporting start, so they already run without
  // it, and before this program starts a thread that could be reading the environment.
  if (const char* unset = std::getenv("CRASH_CHILD_UNSET")) ::unsetenv(unset);

  core::install_panic_handlers();
  telemetry::install_crash_panic_hook();
  auto guard = telemetry::crash_reporting_init();
  const char* email = std::getenv("CRASH_CHILD_EMAIL");
  guard.set_startup_scope("https://api.quelby.test", "https://quelby.test/desktop-login", email ? email : "");
  // CRASH_CHILD_BREADCRUMBS=N: breadcrumbs "crumb 0" to "crumb N-1" before the crash.
  if (const char* n = std::getenv("CRASH_CHILD_BREADCRUMBS")) {
    // Text that is no number gives 0, so the loop adds nothing.
    const int count = std::atoi(n);
    for (int i = 0; i < count; ++i) {
      core::Breadcrumb b;
      b.category = "crash_child";
      b.level = i % 2 ? "warning" : "info";
      b.message = "crumb " + std::to_string(i);
      b.data = {{"index", static_cast<double>(i)}, {"odd", i % 2 == 1}, {"note", std::string("key Bearer sk-live-secret")}};
      guard.add_breadcrumb(std::move(b));
    }
  }

  // The join makes the caller wait for the thread, so the lines after it run only if the panic
  // ended that thread and not the process. With false the thread throws an int, a payload that
  // holds no string.
  auto panic_in_thread = [&](bool string_payload) {
    core::spawn_named("crash-thread", [&] {
      if (!string_payload) throw 42;
      core::panic(payload);
    }).join();
  };

  if (mode == "main") core::panic(payload);
  if (mode == "segv") ::raise(SIGSEGV);
  if (mode == "thread") panic_in_thread(true);
  if (mode == "twice") {
    panic_in_thread(true);
    panic_in_thread(true);
  }
  if (mode == "nonstring") panic_in_thread(false);
  if (mode == "broken-stderr") {
    // With its read end closed, the pipe makes each write to standard error fail with EPIPE and
    // raise SIGPIPE, unless that signal is ignored.
    int fds[2];
    if (::pipe(fds) != 0) return 4;
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    panic_in_thread(true);
  }
  if (mode == "closed-stderr") {
    ::close(STDERR_FILENO);
    panic_in_thread(true);
  }
  // Reached when the process outlived the chosen panic, or when no mode matched. It goes to
  // standard output because two modes break standard error.
  std::fputs(guard.enabled() ? "alive enabled\n" : "alive disabled\n", stdout);
  return 0;
}
