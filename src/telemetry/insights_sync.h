#pragma once
// The lifetime statistics in step with the cloud service: pull
// /api/me/insights and merge (no figure goes down), then push the local
// figures with the day streaks. At most once a day unless forced.
#include <cstdint>
#include <functional>
#include <string>

namespace quelby::host {
class AppHandle;
}
namespace quelby::settings {
struct AppSettings;
}

namespace quelby::telemetry {

inline constexpr std::string_view kInsightsUpdatedEvent = "insights-updated";

struct InsightsSyncOptions {
  // Unset: the system clock, whole seconds (0 before 1970).
  std::function<std::uint64_t()> now_unix;
};

// The push body: compact, eight members in ascending byte order; a best_wpm
// that is not finite is null.
std::string insights_push_body(const settings::AppSettings& cached, std::uint32_t current_streak,
                               std::uint32_t longest_streak);

// Never fails: problems are logged (tag "[insights-sync]") or ignored. A 401
// on either request drops the cached session token and emits
// cloud-session-expired. The merged figures and the stamp are saved as
// changes of their own fields only, under the settings lock.
void insights_sync(const host::AppHandle& app, bool force, const InsightsSyncOptions& options = {});

}  // namespace quelby::telemetry
