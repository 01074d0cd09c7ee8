#include "notes/notes_startup.h"

#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "host/shell.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kTarget = "quelby::notes";

// False when the stop request came first.
bool wait_for(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

void wait_for_stop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace

core::Result<std::uint64_t> notes_purge_old_trash(std::uint32_t) { return std::uint64_t{0}; }

void notes_auto_sync_loop(const AppHandleSource& handle, std::stop_token stop) {
  while (!(handle && handle())) {
    if (!wait_for(kHandlePollInterval, stop)) return;
  }
  core::log::debug(kTarget, "[notes] auto-sync: no notes store on this build");
  wait_for_stop(stop);
}

void startup_warmup_thread(std::stop_token) {
  core::log::debug(kTarget, "[search] warm-up: no search database on this build");
}

}  // namespace quelby::notes
