#pragma once
// The telemetry subsystem's share of the application state: what it needs of
// higher subsystems (connected by start-up) and the flush thread's flag.
// The insights store (`Insights`) and the telemetry records
// (`DictationTelemetry`) are managed by type beside it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "telemetry/feedback.h"

namespace quelby::telemetry {

// The system-audio tap permission record as the meeting session gives it.
struct AudioTapPermission {
  std::string status;
  std::string label;
  std::string detail;
  bool prompt = false;
};

// Unset hooks: the purge reports that no notes store is there, the tap
// record reads "not_required" as on Windows, crash reporting is disabled.
struct TelemetryServices {
  // Removes notes and notebooks trashed more than `days` days ago (0 counts
  // as 1) under the notes store's lock, with the notes' revisions; answers
  // how many went.
  std::function<core::Result<std::uint64_t>(std::uint32_t days)> purge_old_trash;
  std::function<AudioTapPermission()> audio_tap_permission;
  // Sends a message event through the crash reporter; its id (32 hex
  // digits or a UUID), or none when the reporter is disabled.
  std::function<std::optional<std::string>(std::string_view text)> capture_message;
};

struct TelemetryState {
  TelemetryServices services;
  // The diagnostics upload's rules (tests let loopback http through).
  FeedbackOptions feedback;
  // Set by the first dictation_telemetry_start of the process.
  std::atomic<bool> flush_started{false};
};

}  // namespace quelby::telemetry
