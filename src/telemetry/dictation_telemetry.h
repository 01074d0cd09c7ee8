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
#include <string_view>

namespace quelby::telemetry {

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

// The dictation telemetry's flush thread, started by the set-up step. The
// daily summary upload is not built yet: the start only notes it.
void dictation_telemetry_start();

}  // namespace quelby::telemetry
