// Started by the process launcher's tests: starts `sleep 600` through the
// process's own launcher from a thread that then ends, prints the sleeper's
// process id and waits to be killed. The sleeper must end with it.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/process_launcher.h"

int main() {
  pid_t sleeper = -1;
  std::thread([&] {
    quelby::core::ProcessOptions o;
    o.argv = {"sleep", "600"};
    o.stdout_mode = quelby::core::Stdio::Null;
    o.stderr_mode = quelby::core::Stdio::Null;
    auto p = quelby::core::process_launcher().spawn(o);
    if (!p) return;
    sleeper = p->pid();
    // Let it go unreaped: only the end of this process may end it.
    static quelby::core::Process kept;
    kept = std::move(*p);
  }).join();
  std::printf("%d\n", static_cast<int>(sleeper));
  std::fflush(stdout);
  for (;;) ::pause();
}
