// Started by the panic tests: runs one panic scenario named by argv[1] with a
// hook that reports what it saw on standard error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/panic.h"
#include "core/thread.h"

namespace {

void report(const quelby::core::PanicInfo& info) {
  std::string line = "HOOK thread=" + quelby::core::current_thread_name() +
                     " payload=" + (info.payload ? *info.payload : std::string("<none>")) + "\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quelby::core;
  if (argc < 2) return 2;
  std::string_view mode = argv[1];
  install_panic_handlers();
  set_panic_hook(report);
  quelby::core::set_thread_name("child-main");

  if (mode == "panic-main") panic("boom on main");
  if (mode == "throw-main") throw std::runtime_error("runtime error on main");
  if (mode == "terminate") std::terminate();
  if (mode == "abort") std::abort();
  if (mode == "segv") ::raise(SIGSEGV);
  if (mode == "panic-thread" || mode == "throw-int-thread") {
    // Both thread modes share this path: one throws an int, the other panics with a string. Only
    // if the process survives the join does it print the line below and return 0.
    bool int_payload = mode == "throw-int-thread";
    auto t = spawn_named("child-worker", [int_payload] {
      if (int_payload) throw 42;
      panic("boom on thread");
    });
    t.join();
    std::fputs("alive after thread panic\n", stdout);
    return 0;
  }
  // Means an unknown mode, or a scenario above that came back instead of ending the process.
  return 3;
}
