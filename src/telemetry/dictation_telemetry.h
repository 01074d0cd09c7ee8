#pragma once
// Content-free records of enhanced dictations: one JSON line per record in
// telemetry/<UTC day>.jsonl of the configuration folder, and the flush
// thread that the set-up step starts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <map>
#include <stop_token>
#include <string_view>

#include "core/result.h"

namespace quelby::account {
struct CloudApi;
}
namespace quelby::core {
class ThreadGroup;
}
namespace quelby::host {
class AppHandle;
}

namespace quelby::telemetry {

struct TelemetryState;

// Fields in the order they are written.
struct TelemetryEvent {
  std::string ts;
  std::string mode;
  std::string provider;
  std::string model;
  std::string language;
  bool used_prediction = false;
  std::uint32_t latency_ms = 0;
  std::uint32_t original_words = 0;
  std::uint32_t candidate_words = 0;
  std::uint32_t final_words = 0;
  bool validator_rejected = false;
  std::optional<std::string> rejection_guard;
};

using WallClock = std::chrono::system_clock;

// YYYY-MM-DD of the UTC day; before 1970 "1970-01-01".
std::string telemetry_day_key(WallClock::time_point t);
// YYYY-MM-DDTHH:MM:SSZ, fractions dropped; before 1970 the epoch.
std::string telemetry_timestamp(WallClock::time_point t);
std::string telemetry_timestamp_now();

// Runs of non-White_Space characters, saturating at 2^32-1.
std::uint32_t telemetry_word_count(std::string_view text);
// Saturating conversion of a duration to milliseconds.
std::uint32_t telemetry_latency_ms(std::chrono::nanoseconds d);

// The record as one compact JSON object (no line feed).
std::string telemetry_record_line(const TelemetryEvent& event);

// The process-wide sample counter and file lock, managed by type in the
// shell. The folder and the clock are settable for tests.
class DictationTelemetry {
public:
  struct Options {
    // The configuration folder; none: nothing can be written.
    std::function<std::optional<std::filesystem::path>()> config_dir;
    std::function<WallClock::time_point()> now;
  };
  DictationTelemetry();
  explicit DictationTelemetry(Options options);

  // Appends the record unless the mode is exactly "off" or sampling skips
  // it (one call in `sample_rate`, 0 counting as 1). Failures are logged.
  void append(TelemetryEvent event, std::string_view mode, std::uint32_t sample_rate);

private:
  Options options_;
  std::atomic<std::uint64_t> sample_counter_{0};
  std::mutex file_lock_;
};

void dictation_telemetry_append(DictationTelemetry& telemetry, TelemetryEvent event, std::string_view mode,
                                std::uint32_t sample_rate);

// ---- the daily summary and its upload ----

// The summary of one UTC day's file.
struct DictationAggregate {
  std::string day;
  std::uint32_t total_events = 0;
  std::uint32_t rejection_total = 0;
  std::map<std::string, std::uint32_t> rejection_by_guard;
  std::uint32_t latency_p50_ms = 0;
  std::uint32_t latency_p95_ms = 0;
  std::map<std::string, std::uint32_t> events_by_mode;
  std::map<std::string, std::uint32_t> events_by_provider;
  std::uint32_t events_with_prediction = 0;
  bool operator==(const DictationAggregate&) const = default;
};

// One record line, or nothing when it is not a valid record.
std::optional<TelemetryEvent> telemetry_parse_line(std::string_view line);
// The summary of a day file's text. Each line is read on its own: a torn or
// ill-formed line (invalid UTF-8 included) is skipped, never the whole day.
DictationAggregate telemetry_aggregate_text(std::string day, std::string_view text);
// The upload body: compact, members and map keys in ascending byte order.
std::string telemetry_aggregate_body(const DictationAggregate& aggregate);

using MonotonicClock = std::chrono::steady_clock;

struct TelemetryFlushOptions {
  // Unset: app_config_dir(), the system clock, the steady clock, and
  // core::sleep_or_stop.
  std::function<std::optional<std::filesystem::path>()> config_dir;
  std::function<WallClock::time_point()> now;
  std::function<MonotonicClock::time_point()> monotonic;
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
  std::chrono::seconds period{21600};
  std::chrono::seconds request_timeout{15};
};

// Deletes telemetry/*.jsonl files whose day sorts before 14 days ago.
core::Status dictation_telemetry_prune(const TelemetryFlushOptions& options);
// Missing file: an empty summary. "no config dir" without a folder.
core::Result<DictationAggregate> dictation_telemetry_aggregate_day(const TelemetryFlushOptions& options,
                                                                  const std::string& day);
// POST /api/telemetry/dictation with the bearer token.
core::Status dictation_telemetry_upload(const account::CloudApi& api, const std::string& token,
                                        const DictationAggregate& aggregate, const TelemetryFlushOptions& options);
// One cycle: prune, then in mode "standard" the previous UTC day's upload
// when signed in. Failures are logged.
void dictation_telemetry_cycle(const host::AppHandle& app, const TelemetryFlushOptions& options);
// Cycles every `period` from the start of one to the start of the next,
// the first at once, until `stop`.
void dictation_telemetry_worker(const host::AppHandle& app, const TelemetryFlushOptions& options, std::stop_token stop);

// The set-up step: the first call of the process starts the thread
// "dictation-telemetry-flush" in `threads`; later calls do nothing. A thread
// that cannot be made is dropped quietly.
void dictation_telemetry_start(core::ThreadGroup& threads, const host::AppHandle& app, TelemetryState& state,
                               TelemetryFlushOptions options = {});

}  // namespace quelby::telemetry
