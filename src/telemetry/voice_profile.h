#pragma once
// The voice-profile task as far as the shell's voice-profile thread calls it.
// Profiles are not built yet: the task finds nothing to do.
#include <cstdint>

#include "core/result.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::telemetry {

core::Status voice_profile_generate_task(const host::AppHandle& app, std::uint8_t level, bool force, bool notify);

}  // namespace quelby::telemetry
