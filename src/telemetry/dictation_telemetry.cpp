/*
 * Writes one JSON line per sampled dictation event to a file for the day, and in a periodic cycle
 * sends the totals of the day before to the cloud. DictationTelemetry::append produces the lines;
 * the flush side reads the same files back, so telemetry_record_line and telemetry_parse_line must
 * agree on the format. The worker thread's cycle prunes old files, sums up yesterday, looks up the
 * account's token and posts the summary. Both sides name the files through telemetry_day_key, in
 * UTC. Errors that the cycle's steps return are logged or passed over, and the worker goes on.
 */
#include "telemetry/dictation_telemetry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/http_status.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"
#include "core/thread_group.h"
#include "host/shell.h"
#include "settings/settings_state.h"
#include "telemetry/telemetry_options.h"
#include "telemetry/telemetry_state.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "settings/config_dir.h"

namespace quelby::telemetry {
namespace {

constexpr std::string_view kDictationTelemetryLog = "quelby::telemetry";

struct CivilDate {
  long long year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
CivilDate civil_from_days(long long z) {
  // Shifts the origin to 0000-03-01, so that a leap day ends its year, and works in eras of 146097
  // days (400 years). Day 0 becomes 719468: era 4, day 135080 of it, year 369 of the era, day 306
  // of the year from March, mp 10, hence January 1. January and February belong to the next civil
  // year, so 1969 turns into 1970.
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
  // floor rounds down to the whole second; times before 1970 become 0, which keeps the divisions
  // and remainders built on this value from going negative.
  const auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  core::text::append_json_escaped(out, s);
  out.push_back('"');
}

void append_member(std::string& out, std::string_view key) {
  // Expects out to start with the opening brace: a longer text already holds a member and needs a
  // comma.
  if (out.size() > 1) out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

struct AppendError {
  std::string_view message;
};

}  // namespace

std::string telemetry_day_key(WallClock::time_point t) {
  // 86400 seconds make a day: second 86399 is still 1970-01-01 and 86400 is 1970-01-02.
  const CivilDate c = civil_from_days(unix_seconds(t) / 86400);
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
  // Cuts off parts of a millisecond, so 999 microseconds count as 0, as does a negative duration;
  // the cast to unsigned below is reached with a positive value only.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  if (static_cast<unsigned long long>(ms) > std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(ms);
}

// Built by hand, which fixes the order of the members. The names must match those in
// record_fields, otherwise telemetry_parse_line rejects the line and the event drops out of the
// daily summary.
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
  // Counts events, not written lines: a mode of "off" is not counted, but an event whose write
  // fails is. Relaxed order is enough, since just the uniqueness of the number matters. With a
  // rate of 3 the events 0, 3 and 6 pass; a rate of 0 acts as 1 and avoids a remainder by zero.
  const std::uint64_t c = sample_counter_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t r = sample_rate == 0 ? 1 : sample_rate;
  if (c % r != 0) return;

  auto fail = [](std::string_view message) {
    core::log::warn(kDictationTelemetryLog, "[dictation-telemetry] failed to append event: {}", core::redact_for_log(message));
  };
  const auto dir = options_.config_dir();
  if (!dir) return fail("no config dir available");
  const std::filesystem::path folder = *dir / "telemetry";
  // The file is chosen by the time of writing, not by event.ts, so an event finished just before
  // midnight may lie in the next day's file.
  const std::filesystem::path file = folder / (telemetry_day_key(options_.now()) + ".jsonl");
  std::error_code ec;
  core::create_private_dirs(folder, ec);
  if (ec) return fail("create telemetry dir");
  std::string line = telemetry_record_line(event);
  line.push_back('\n');

  // Held from the open to the last byte, so a line written in several parts is not mixed with one
  // from another thread using the same object.
  std::lock_guard lock(file_lock_);
  const int fd = core::open_private_file(file, O_WRONLY | O_APPEND);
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

// ---- the daily summary ---------------------------------------------------

inline auto record_fields(core::RecordTag<TelemetryEvent>) {
  using E = TelemetryEvent;
  // The names are the JSON keys that telemetry_record_line writes. rejection_guard alone is not
  // marked required.
  return core::record_table<E>(
      "TelemetryEvent", core::field("ts", &E::ts).required(), core::field("mode", &E::mode).required(),
      core::field("provider", &E::provider).required(), core::field("model", &E::model).required(),
      core::field("language", &E::language).required(), core::field("used_prediction", &E::used_prediction).required(),
      core::field("latency_ms", &E::latency_ms).required(),
      core::field("original_words", &E::original_words).required(),
      core::field("candidate_words", &E::candidate_words).required(),
      core::field("final_words", &E::final_words).required(),
      core::field("validator_rejected", &E::validator_rejected).required(),
      core::field("rejection_guard", &E::rejection_guard));
}

// Gives nullopt for a line that is not UTF-8, not strict JSON, not an object, or lacks what the
// record needs; telemetry_aggregate_text skips such a line and goes on with the next.
std::optional<TelemetryEvent> telemetry_parse_line(std::string_view line) {
  if (!core::text::is_valid_utf8(line)) return std::nullopt;
  auto parsed = core::parse_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto event = core::read_record<TelemetryEvent>(*parsed);
  if (!event) return std::nullopt;
  return std::move(*event);
}

DictationAggregate telemetry_aggregate_text(std::string day, std::string_view text) {
  DictationAggregate a;
  a.day = std::move(day);
  std::vector<std::uint32_t> latencies;
  // operator[] starts an unknown key at 0, and both counters stop at the maximum instead of
  // wrapping to 0.
  auto bump = [](std::map<std::string, std::uint32_t>& m, const std::string& key) {
    auto& v = m[key];
    if (v < std::numeric_limits<std::uint32_t>::max()) ++v;
  };
  auto inc = [](std::uint32_t& v) {
    if (v < std::numeric_limits<std::uint32_t>::max()) ++v;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a line feed is still read; pos then lies one past the end and the loop
    // stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
    const auto e = telemetry_parse_line(line);
    if (!e) continue;
    inc(a.total_events);
    latencies.push_back(e->latency_ms);
    bump(a.events_by_mode, e->mode);
    bump(a.events_by_provider, e->provider);
    if (e->used_prediction) inc(a.events_with_prediction);
    // A rejection without a guard raises the total alone, so the counts by guard can add up to
    // less than rejection_total.
    if (e->validator_rejected) {
      inc(a.rejection_total);
      if (e->rejection_guard) bump(a.rejection_by_guard, *e->rejection_guard);
    }
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    const std::uint64_t n = latencies.size();
    // Nearest-rank percentile with a zero-based index: for 10 values p50 takes index 499 / 100 =
    // 4, the fifth, and p95 index 949 / 100 = 9, the last. One value gives index 0 for both. The
    // list must not be empty, as p * n - 1 would wrap.
    auto at = [&](std::uint64_t p) { return latencies[std::min(n - 1, (p * n - 1) / 100)]; };
    a.latency_p50_ms = at(50);
    a.latency_p95_ms = at(95);
  }
  return a;
}

std::string telemetry_aggregate_body(const DictationAggregate& a) {
  // nlohmann::json keeps object members sorted by key, at every level.
  nlohmann::json body = {{"day", a.day},
                         {"total_events", a.total_events},
                         {"rejection_total", a.rejection_total},
                         {"rejection_by_guard", nlohmann::json::object()},
                         {"latency_p50_ms", a.latency_p50_ms},
                         {"latency_p95_ms", a.latency_p95_ms},
                         {"events_by_mode", nlohmann::json::object()},
                         {"events_by_provider", nlohmann::json::object()},
                         {"events_with_prediction", a.events_with_prediction}};
  // The three objects already exist empty, so a map without entries is sent as {} and not left
  // out.
  for (const auto& [k, v] : a.rejection_by_guard) body["rejection_by_guard"][k] = v;
  for (const auto& [k, v] : a.events_by_mode) body["events_by_mode"][k] = v;
  for (const auto& [k, v] : a.events_by_provider) body["events_by_provider"][k] = v;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Fills just the empty callbacks, so passing options through it again, as the worker, the cycle
// and the prune do in turn, changes nothing.
TelemetryFlushOptions with_defaults(TelemetryFlushOptions o) {
  if (!o.config_dir) o.config_dir = [] { return settings::app_config_dir(); };
  if (!o.now) o.now = [] { return WallClock::now(); };
  if (!o.monotonic) o.monotonic = [] { return MonotonicClock::now(); };
  if (!o.sleep) o.sleep = [](std::chrono::milliseconds d, std::stop_token st) { return core::sleep_or_stop(d, std::move(st)); };
  return o;
}

// Days before 1970 count as 1970-01-01 (the day key does that).
std::string day_key_before(const TelemetryFlushOptions& o, std::chrono::seconds back) {
  return telemetry_day_key(o.now() - back);
}

}  // namespace

core::Status dictation_telemetry_prune(const TelemetryFlushOptions& given) {
  const TelemetryFlushOptions o = with_defaults(given);
  const auto dir = o.config_dir();
  if (!dir) return core::ok();
  const std::filesystem::path folder = *dir / "telemetry";
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return core::ok();
  // 1209600 seconds are 14 days. On the 20th the cutoff is the 6th: the file of the 6th stays and
  // that of the 5th goes. Keys of fixed width with the year first compare as text in date order.
  const std::string cutoff = day_key_before(o, std::chrono::seconds(1209600));
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return core::fail(core::ErrorKind::Io, "read telemetry dir: " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return core::fail(core::ErrorKind::Io, "read telemetry dir: " + ec.message());
    const std::string name = core::text::to_valid_utf8(it->path().filename().string());
    if (!name.ends_with(".jsonl")) continue;
    std::string_view stem = name;
    while (stem.ends_with(".jsonl")) stem.remove_suffix(6);
    if (stem < std::string_view(cutoff)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
  // An iterator whose increment fails turns into the end iterator and leaves the loop, so the
  // error shows up here.
  if (ec) return core::fail(core::ErrorKind::Io, "read telemetry dir: " + ec.message());
  return core::ok();
}

core::Result<DictationAggregate> dictation_telemetry_aggregate_day(const TelemetryFlushOptions& given,
                                                                  const std::string& day) {
  const TelemetryFlushOptions o = with_defaults(given);
  const auto dir = o.config_dir();
  if (!dir) return core::fail(core::ErrorKind::NotFound, "no config dir");
  const std::filesystem::path path = *dir / "telemetry" / (day + ".jsonl");
  std::error_code ec;
  // A day without a file is no error: the totals are 0, and the cycle then sends nothing.
  if (!std::filesystem::exists(path, ec)) {
    DictationAggregate empty;
    empty.day = day;
    return empty;
  }
  auto text = core::read_file(path);
  if (!text) return std::unexpected(text.error());
  return telemetry_aggregate_text(day, *text);
}

core::Status dictation_telemetry_upload(const account::CloudApi& api, const std::string& token,
                                        const DictationAggregate& aggregate, const TelemetryFlushOptions& options) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = api.url("/api/telemetry/dictation");
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("Content-Type", "application/json");
  req.body = telemetry_aggregate_body(aggregate);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.request_timeout);
  auto reply = api.client.send(req);
  if (!reply) return core::fail(core::ErrorKind::Network, "telemetry POST: " + reply.error().message);
  if (!reply->success()) {
    return core::fail(core::ErrorKind::Http, "telemetry POST returned " + core::http_status_text(reply->status));
  }
  return core::ok();
}

void dictation_telemetry_cycle(const host::AppHandle& app, const TelemetryFlushOptions& given) {
  const TelemetryFlushOptions o = with_defaults(given);
  // Comes before the mode is checked, so old files go even when the summary is switched off. A
  // failed prune does not end the cycle, since the summary does not depend on it.
  if (auto pruned = dictation_telemetry_prune(o); !pruned) {
    core::log::warn(kDictationTelemetryLog, "[dictation-telemetry] prune failed: {}", core::redact_for_log(pruned.error().message));
  }
  auto working = app.state<settings::SettingsState>();
  if (!working) return;
  if (telemetry_options_from_settings(*working).dictation_telemetry_mode != "standard") return;
  const std::string day = day_key_before(o, std::chrono::seconds(86400));
  auto aggregate = dictation_telemetry_aggregate_day(o, day);
  if (!aggregate) {
    core::log::warn(kDictationTelemetryLog, "[dictation-telemetry] aggregate {} failed: {}", day, core::redact_for_log(aggregate.error().message));
    return;
  }
  if (aggregate->total_events == 0) return;
  // Read again: the account may have changed while the day was summed.
  const std::string email = telemetry_options_from_settings(*working).cloud_user_email;
  if (core::text::trim(email).empty()) return;
  auto secrets = app.state<account::CloudSecretStore>();
  auto api = app.state<account::CloudApi>();
  if (!secrets || !api) return;
  // Looked up by the e-mail as stored, untrimmed.
  const auto token = secrets->get(email);
  if (!token || token->empty()) return;
  if (auto sent = dictation_telemetry_upload(*api, *token, *aggregate, o); !sent) {
    core::log::warn(kDictationTelemetryLog, "[dictation-telemetry] cloud POST for {} failed: {}", day, core::redact_for_log(sent.error().message));
  }
}

void dictation_telemetry_worker(const host::AppHandle& app, const TelemetryFlushOptions& given, std::stop_token stop) {
  const TelemetryFlushOptions o = with_defaults(given);
  const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(o.period);
  // The first cycle runs at once. The wait is what remains of the period, measured on the
  // monotonic clock so that a change of the wall clock does not shift it: a cycle of 2 minutes in
  // a period of 60 leaves 58. A cycle longer than the period is followed directly by the next, and
  // a false from sleep ends the worker.
  while (!stop.stop_requested()) {
    const auto start = o.monotonic();
    dictation_telemetry_cycle(app, o);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(o.monotonic() - start);
    if (elapsed < period && !o.sleep(period - elapsed, stop)) return;
  }
}

void dictation_telemetry_start(core::ThreadGroup& threads, const host::AppHandle& app, TelemetryState& state,
                               TelemetryFlushOptions options) {
  // exchange sets the flag and returns its old value in one step, so a second call starts no
  // second worker.
  if (state.flush_started.exchange(true)) return;
  (void)threads.try_start("dictation-telemetry-flush", [app, options = std::move(options)](std::stop_token stop) {
    dictation_telemetry_worker(app, options, std::move(stop));
  });
}

}  // namespace quelby::telemetry
