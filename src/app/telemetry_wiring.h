#pragma once
// What the telemetry subsystem calls in higher parts: the notes store's
// trash purge and the meeting session's system-audio tap permission. The
// crash reporter's test capture is connected once it runs (main).
#include <memory>

#include "telemetry/telemetry_state.h"

namespace quelby::app {

std::shared_ptr<telemetry::TelemetryState> telemetry_state_wiring();

}  // namespace quelby::app
