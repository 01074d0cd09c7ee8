#include "notes/notes_sync.h"

#include "core/log.h"
#include "core/thread.h"
#include "telemetry/insights_sync.h"

namespace quelby::notes {

namespace {
constexpr std::string_view kNotesSyncLog = "quelby_lib::notes::sync";
}

core::Status notes_sync_pass(const host::AppHandle& /*app*/) {
  core::log::debug(kNotesSyncLog, "[Quelby] notes sync: no notes store yet, nothing to send");
  return {};
}

void initial_cloud_sync(const host::AppHandle& app) {
  core::log::debug(kNotesSyncLog, "[Quelby] initial cloud sync: no notes store yet, nothing to send");
  // Last, after the settings: the lifetime statistics, whatever their stamp says.
  telemetry::insights_sync(app, true);
}

void reminder_scheduler_loop(const host::AppHandle& /*app*/, std::stop_token stop) {
  core::wait_for_stop(std::move(stop));
}

}  // namespace quelby::notes
