#include "app/exit_cleanup.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "app/app_state.h"
#include "core/log.h"
#include "dictation/dictation_state.h"
#include "meeting/meeting_state.h"
#include "stt_local/cuda_server.h"
#include "stt_local/stt_local_state.h"

namespace quelby::app {

namespace {
constexpr std::string_view kExitCleanupLog = "quelby";
}  // namespace

void app_exit_cleanup(AppState& state, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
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
  if (!jobs.close(bound)) {
    core::log::warn(kExitCleanupLog, "[Quelby] {} Whisper decodes still running after {} ms at exit", jobs.running(),
                    bound.count());
  }
  // Their decodes ended, a job saves where it stands (a post-processing job
  // leaves its meeting to be processed again) before the parts it writes
  // through go.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (const std::size_t late = state.meeting->threads.stop_all(std::max(left, kMeetingThreadsExitBound)); late > 0) {
    core::log::warn(kExitCleanupLog, "[Quelby] {} meeting threads still running at exit", late);
  }
}

void on_app_exit(host::AppHandle& app, const host::RunEvent& event) {
  if (event.kind != host::RunEventKind::Exit) return;
  auto state = app.state<AppState>();
  if (!state) return;
  app_exit_cleanup(*state);
}

}  // namespace quelby::app
