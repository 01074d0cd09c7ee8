#include "telemetry/voice_profile.h"

#include "core/log.h"

namespace quelby::telemetry {

core::Status voice_profile_generate_task(const host::AppHandle& /*app*/, std::uint8_t level, bool /*force*/,
                                         bool /*notify*/) {
  core::log::debug("quelby_lib::telemetry::voice_profile", "[Quelby] voice profile: nothing to generate (level {})",
                   level);
  return {};
}

}  // namespace quelby::telemetry
