#include "telemetry/dictation_telemetry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "settings/config_dir.h"

namespace quelby::telemetry {
namespace {

constexpr std::string_view kDictationTelemetryLog = "quelby::telemetry";

struct Civil {
  long long year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
Civil civil_from_days(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

long long unix_seconds(WallClock::time_point t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  core::text::append_json_escaped(out, s);
  out.push_back('"');
}

void append_member(std::string& out, std::string_view key) {
  if (out.size() > 1) out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

struct AppendError {
  std::string_view message;
};

}  // namespace

std::string telemetry_day_key(WallClock::time_point t) {
  const Civil c = civil_from_days(unix_seconds(t) / 86400);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string telemetry_timestamp(WallClock::time_point t) {
  const long long s = unix_seconds(t);
  const long long in_day = s % 86400;
  return fmt::format("{}T{:02}:{:02}:{:02}Z", telemetry_day_key(t), in_day / 3600, (in_day / 60) % 60, in_day % 60);
}

std::string telemetry_timestamp_now() { return telemetry_timestamp(WallClock::now()); }

std::uint32_t telemetry_word_count(std::string_view text) {
  const std::size_t n = core::text::count_words(text);
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

std::uint32_t telemetry_latency_ms(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  if (static_cast<unsigned long long>(ms) > std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(ms);
}

std::string telemetry_record_line(const TelemetryEvent& e) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  append_member(out, "ts");
  append_json_string(out, e.ts);
  append_member(out, "mode");
  append_json_string(out, e.mode);
  append_member(out, "provider");
  append_json_string(out, e.provider);
  append_member(out, "model");
  append_json_string(out, e.model);
  append_member(out, "language");
  append_json_string(out, e.language);
  append_member(out, "used_prediction");
  out += e.used_prediction ? "true" : "false";
  append_member(out, "latency_ms");
  out += std::to_string(e.latency_ms);
  append_member(out, "original_words");
  out += std::to_string(e.original_words);
  append_member(out, "candidate_words");
  out += std::to_string(e.candidate_words);
  append_member(out, "final_words");
  out += std::to_string(e.final_words);
  append_member(out, "validator_rejected");
  out += e.validator_rejected ? "true" : "false";
  append_member(out, "rejection_guard");
  if (e.rejection_guard) {
    append_json_string(out, *e.rejection_guard);
  } else {
    out += "null";
  }
  out.push_back('}');
  return out;
}

DictationTelemetry::DictationTelemetry() : DictationTelemetry(Options{}) {}

DictationTelemetry::DictationTelemetry(Options options) : options_(std::move(options)) {
  if (!options_.config_dir) options_.config_dir = [] { return settings::app_config_dir(); };
  if (!options_.now) options_.now = [] { return WallClock::now(); };
}

void DictationTelemetry::append(TelemetryEvent event, std::string_view mode, std::uint32_t sample_rate) {
  if (mode == "off") return;
  const std::uint64_t c = sample_counter_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t r = sample_rate == 0 ? 1 : sample_rate;
  if (c % r != 0) return;

  auto fail = [](std::string_view message) {
    core::log::warn(kDictationTelemetryLog, "[dictation-telemetry] failed to append event: {}", core::redact_for_log(message));
  };
  const auto dir = options_.config_dir();
  if (!dir) return fail("no config dir available");
  const std::filesystem::path folder = *dir / "telemetry";
  const std::filesystem::path file = folder / (telemetry_day_key(options_.now()) + ".jsonl");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("create telemetry dir");
  std::string line = telemetry_record_line(event);
  line.push_back('\n');

  std::lock_guard lock(file_lock_);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open telemetry file");
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail("write line");
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void dictation_telemetry_append(DictationTelemetry& telemetry, TelemetryEvent event, std::string_view mode,
                                std::uint32_t sample_rate) {
  telemetry.append(std::move(event), mode, sample_rate);
}

void dictation_telemetry_start() {
  core::log::debug(kDictationTelemetryLog, "[telemetry] daily summary upload is not built yet; records stay on disk");
}

}  // namespace quelby::telemetry
