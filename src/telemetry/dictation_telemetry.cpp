#include "telemetry/dictation_telemetry.h"

#include "core/log.h"

namespace quelby::telemetry {

void dictation_telemetry_start() {
  core::log::debug("quelby::telemetry", "[telemetry] nothing to flush on this build");
}

}  // namespace quelby::telemetry
