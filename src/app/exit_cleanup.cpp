#include "app/exit_cleanup.h"

#include <memory>
#include <mutex>
#include <utility>

#include "app/app_state.h"
#include "dictation/dictation_state.h"
#include "stt_local/cuda_server.h"
#include "stt_local/stt_local_state.h"

namespace quelby::app {

void app_exit_cleanup(AppState& state) {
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
}

void on_app_exit(host::AppHandle& app, const host::RunEvent& event) {
  if (event.kind != host::RunEventKind::Exit) return;
  auto state = app.state<AppState>();
  if (!state) return;
  app_exit_cleanup(*state);
}

}  // namespace quelby::app
