// Started by the log tests: redacts a line on another thread after the
// program's static objects were destroyed, as a thread that logs while the
// process exits does (the thread reaper joining a late worker). Prints what
// redaction made of it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/log_safety.h"

namespace {

void print_redacted(const char* line) { std::fputs((quelby::core::redact_secrets(line) + "\n").c_str(), stdout); }

void redact_at_exit() {
  std::thread late([] { print_redacted("sent Bearer abcdefghijklmnopqrstuvwx"); });
  late.join();
}

}  // namespace

int main() {
  // Registered before the redaction rules exist, so it runs after their
  // static objects would have been destroyed.
  std::atexit(redact_at_exit);
  print_redacted("first Bearer abcdefghijklmnopqrstuvwx");
  return 0;
}
