#pragma once
// The telemetry subsystem's command arms: the statistics and insights
// replies, the voice profile, the retention purge, crash capture, support
// diagnostics, feedback and permission health.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::telemetry {

void register_telemetry_commands(commands::ArmRegistry& registry);

}  // namespace quelby::telemetry
