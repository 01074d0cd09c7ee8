/*
 * Fills in callbacks between subsystems at start-up. Telemetry gets closures that call into notes
 * and meeting, and the crash breadcrumb sink is handed to four receivers.
 */
#include "app/telemetry_wiring.h"

#include <mutex>

#include "app/app_state.h"
#include "audio/audio_state.h"
#include "calendar/calendar_services.h"
#include "dictation/dictation_state.h"
#include "meeting/meeting_state.h"
#include "meeting/detect/audio_tap_permission.h"
#include "notes/notes_startup.h"

namespace quelby::app {

std::shared_ptr<telemetry::TelemetryState> telemetry_state_wiring() {
  auto state = std::make_shared<telemetry::TelemetryState>();
  state->services.purge_old_trash = [](std::uint32_t days) { return notes::notes_purge_old_trash(days); };
  state->services.audio_tap_permission = [] {
    const auto r = meeting::audio_tap_permission_status();
    return telemetry::AudioTapPermission{r.status, r.label, r.detail, r.prompt};
  };
  return state;
}

void connect_crash_breadcrumbs(AppState& state, calendar::CalendarServices& calendar,
                               const core::BreadcrumbSink& sink) {
  {
    // The microphone chain sits in a guarded cell, so its sink is set under that lock. The three
    // assignments after it take no lock, which is why they must finish before other threads can
    // reach these objects.
    std::lock_guard lock(state.audio->capture.mic_dsp->mutex);
    state.audio->capture.mic_dsp->value.breadcrumb_sink = sink;
  }
  state.meeting->crash_breadcrumb = sink;
  state.dictation->crash_breadcrumb = sink;
  calendar.breadcrumb = sink;
}

}  // namespace quelby::app
