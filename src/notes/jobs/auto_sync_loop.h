#pragma once
// The notes auto-sync loop: one thread for the life of the process that, at
// an interval from the settings (with a per-account spread and a back-off
// after failed ticks), runs one cycle of every switched-on kind (notes, the
// dictionary, meetings, boards, attachments), then settings and insights.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "host/shell.h"
#include "notes/jobs/sync_services.h"
#include "settings/app_settings.h"

namespace quelby::notes {

inline constexpr std::uint64_t kAutoSyncMaxSleepSecs = 7200;

// h = h * 33 + byte over the e-mail as stored, wrapping; mod 180 ("abc": 66).
std::uint64_t auto_sync_spread_secs(std::string_view email);
// The smallest interval of the kinds that are on (sync and auto-sync
// switches), within [300, 86400]; 1800 when none is on.
std::uint64_t auto_sync_base_secs(const settings::AppSettings& settings);
// min(base * 2^min(failures, 4) + spread, 7200).
std::uint64_t auto_sync_sleep_secs(const settings::AppSettings& settings, std::uint32_t consecutive_failures);

struct TickResult {
  bool ran = false;     // some kind's cycle ran
  bool failed = false;  // some kind's cycle failed
};
// One tick after the sleep (steps 1 to 5). `consecutive_failures` is only
// logged with a failed notes cycle.
TickResult auto_sync_tick(const SyncContext& ctx, std::uint32_t consecutive_failures);

// The counter after a tick: +1 (saturating) when a kind ran and one failed,
// else 0.
std::uint32_t auto_sync_failures_after(std::uint32_t before, const TickResult& tick);

// Reads the application handle once the set-up step has stored it.
using AppHandleSource = std::function<std::optional<host::AppHandle>()>;
inline constexpr auto kHandlePollInterval = std::chrono::milliseconds(200);

// Polls `handle` every 200 ms until it answers one, pauses 30 s, then ticks
// for ever (until `stop`).
void notes_auto_sync_loop(const AppHandleSource& handle, std::stop_token stop);

}  // namespace quelby::notes
