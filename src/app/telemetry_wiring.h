#pragma once
// What the telemetry subsystem calls in higher parts: the notes store's
// trash purge and the meeting session's system-audio tap permission. The
// crash reporter's test capture is connected once it runs (main), its
// breadcrumbs here.
#include <memory>

#include "core/breadcrumb.h"
#include "telemetry/telemetry_state.h"

namespace quelby::calendar {
struct CalendarServices;
}

namespace quelby::app {

struct AppState;

std::shared_ptr<telemetry::TelemetryState> telemetry_state_wiring();

// The crash reporter's breadcrumbs into every part that leaves them: the
// microphone chain's silence guard, the meeting's loopback cascade, the
// streamed dictation and the calendar's token requests. Before the state is
// shared.
void connect_crash_breadcrumbs(AppState& state, calendar::CalendarServices& calendar,
                               const core::BreadcrumbSink& sink);

}  // namespace quelby::app
