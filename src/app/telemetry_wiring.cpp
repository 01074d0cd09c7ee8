#include "app/telemetry_wiring.h"

#include "meeting/session/audio_tap_permission.h"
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

}  // namespace quelby::app
