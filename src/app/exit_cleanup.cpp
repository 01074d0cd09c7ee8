#include "app/exit_cleanup.h"

#include <memory>
#include <mutex>
#include <utility>

#include "app/app_state.h"
#include "core/log.h"
#include "dictation/dictation_state.h"
#include "stt_local/cuda_server.h"
#include "stt_local/stt_local_state.h"

namespace quelby::app {

namespace {
constexpr std::string_view kExitCleanupLog = "quelby";
}  // namespace

void app_exit_cleanup(AppState& state, std::chrono::milliseconds whisper_bound) {
  {
    // Dropped inside the lock: when this was the last holder, the server
    // process is ended and reaped here.
    auto& slot = state.stt_local->cuda_server;
    std::lock_guard lock(slot.mutex);
    slot.value.reset();
  }
  std::shared_ptr<dictation::CorrectionWatchHandle> watch;
  {
    auto& slot = state.dictation->correction_watch;
    std::lock_guard lock(slot.mutex);
    watch = std::exchange(slot.value, nullptr);
    if (watch) watch->request_stop();
  }
  auto& jobs = *state.stt_local->whisper_jobs;
  if (!jobs.close(whisper_bound)) {
    core::log::warn(kExitCleanupLog, "[Quelby] {} Whisper decodes still running after {} ms at exit", jobs.running(),
                    whisper_bound.count());
  }
}

void on_app_exit(host::AppHandle& app, const host::RunEvent& event) {
  if (event.kind != host::RunEventKind::Exit) return;
  auto state = app.state<AppState>();
  if (!state) return;
  app_exit_cleanup(*state);
}

}  // namespace quelby::app
