#pragma once
// Install lifecycle events: the front end's events, stamped with a stable
// installation identity (lifecycle.json in the configuration folder, made
// by the first event), the time and the build, posted to the cloud service.
#include <filesystem>
#include <string>

#include "core/json_io.h"
#include "core/result.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::account {

inline constexpr std::string_view kLifecycleFileName = "lifecycle.json";

struct LifecycleInstallState {
  std::string install_id;    // UUID v4, lower case
  std::string installed_at;  // RFC 3339 UTC with "+00:00"
};

// "2026-12-16T15:05:49.123456789+00:00": UTC, a numeric zero offset, and
// 0, 3, 6 or 9 fraction digits, as many as the time needs.
std::string lifecycle_time_text(std::chrono::system_clock::time_point time);

// The identity in `dir`/lifecycle.json, made (and written atomically under
// one process-wide lock, so two first events agree) when the file is
// missing or unusable. Errors: "lifecycle_dir: ...", "lifecycle_write: ...".
core::Result<LifecycleInstallState> lifecycle_install_state(const std::filesystem::path& dir);

// cloud_track_lifecycle_event.
void register_lifecycle_commands(commands::ArmRegistry& registry);

}  // namespace quelby::account
