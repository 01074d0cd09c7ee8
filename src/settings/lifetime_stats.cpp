/*
 * Keeps the lifetime dictation totals in the settings and derives the figures shown from them.
 * Totals grow from three sources: the cloud's numbers, a one-time count over the history, and a
 * repair that reads earlier backfill lines out of the debug logs. All three work out candidates
 * first and then write through update, whose callback returns false when nothing needs saving.
 * They only raise the word and dictation totals, never lower them. The backfill's log line is also
 * input to the repair, so its wording and the line parser belong together.
 */
#include "settings/lifetime_stats.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>


#include "core/json_strict.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "settings/config_dir.h"
#include "settings/history_store.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::settings {
namespace {

constexpr std::string_view kLifetimeStatsLog = "quelby";
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Stops at the largest 64-bit value instead of wrapping to a small total. The test subtracts from
// the maximum because a + b could itself overflow.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }

// An optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. At v = 1844674407370955161 the digit 5
    // still fits and gives the 64-bit maximum, while 6 is refused.
    if (v > (kMax64 - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> rfc3339_secs(std::string_view s) {
  auto t = core::parse_rfc3339(s);
  if (!t) return std::nullopt;
  // floor rounds towards the past, so a moment just before 1970 becomes -1 and is refused rather
  // than truncated to 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
  if (secs < 0) return std::nullopt;
  return secs;
}

// Decimal timestamps only, in seconds (milliseconds divided down).
std::optional<std::int64_t> decimal_timestamp_secs(std::string_view text) {
  auto v = parse_u64(core::text::trim(text));
  if (!v) return std::nullopt;
  // Values from ten billion up are taken as milliseconds: 1700000000 stays as it is, and
  // 1700000000123 becomes 1700000000.
  const std::uint64_t secs = *v < 10'000'000'000ULL ? *v : *v / 1000;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(secs, std::numeric_limits<std::int64_t>::max()));
}

// Either the bare name or a name followed by "::" is accepted, so a longer name such as "quelbyx:"
// does not pass.
bool own_target(std::string_view t) {
  if (!t.ends_with(':')) return false;
  t.remove_suffix(1);
  return t == "quelby" || t == "quelby_lib" || t.starts_with("quelby::") || t.starts_with("quelby_lib::");
}

// One line holding the needle at `at`: accepted only as the program's own
// INFO line, "<time> INFO <own target>: [Quelby] Backfilled ...".
std::optional<BackfillRecord> parse_backfill_line(std::string_view line, std::size_t at) {
  if (!core::text::is_valid_utf8(line)) return std::nullopt;
  // Exactly three words may stand before the needle. A line that merely quotes the message after
  // other text has more and is refused.
  const auto prefix = core::text::split_whitespace(line.substr(0, at));
  if (prefix.size() != 3 || prefix[1] != "INFO" || !own_target(prefix[2])) return std::nullopt;
  BackfillRecord r;
  // An unreadable time does not reject the record; it only leaves has_time false, and the repair
  // then adds no newer history entries to it.
  if (auto t = rfc3339_secs(prefix[0])) {
    r.has_time = true;
    r.time = *t;
  }
  std::string_view rest = line.substr(at + kBackfillLinePrefix.size());
  // These search texts must match the message lifetime_stats_backfill logs. A line ending in "1200
  // words across 30 dictations" gives words 1200 and dictations 30; if either number is missing or
  // malformed, the line is dropped.
  const auto across = rest.find(" words across ");
  if (across == std::string_view::npos) return std::nullopt;
  const std::string_view words_text = rest.substr(0, across);
  rest.remove_prefix(across + std::string_view(" words across ").size());
  const auto dict = rest.find(" dictations");
  if (dict == std::string_view::npos) return std::nullopt;
  auto words = parse_u64(core::text::trim(words_text));
  auto dictations = parse_u64(core::text::trim(rest.substr(0, dict)));
  if (!words || !dictations) return std::nullopt;
  r.words = *words;
  r.dictations = *dictations;
  return r;
}

struct HistoryTotals {
  std::uint64_t words = 0;
  std::uint64_t dictations = 0;
};

std::filesystem::path default_dir() { return config_dir_or_current(); }

}  // namespace

// Counts the thresholds reached, so 0 means none and tier n belongs to kFlameTiers[n - 1].
std::uint8_t flame_tier_for_words(std::uint64_t words) {
  std::uint8_t tier = 0;
  for (const auto& t : kFlameTiers) tier = static_cast<std::uint8_t>(tier + (words >= t.threshold));
  return tier;
}

// Reaching a threshold exactly counts: 9999 words give 1 and 10000 give 2. The highest result is
// 5.
std::uint8_t voice_profile_version_for_words(std::uint64_t words) {
  std::uint8_t v = 0;
  for (const std::uint64_t t : {2000ULL, 10000ULL, 25000ULL, 50000ULL, 100000ULL}) v = static_cast<std::uint8_t>(v + (words >= t));
  return v;
}

// Decimal text is tried first, then RFC 3339. The repair uses only the decimal reader, so the two
// do not accept the same timestamps.
std::optional<std::int64_t> history_timestamp_secs(std::string_view text) {
  const auto trimmed = core::text::trim(text);
  if (auto d = decimal_timestamp_secs(trimmed)) return d;
  return rfc3339_secs(trimmed);
}

LifetimeStats lifetime_stats_from(const AppSettings& s, std::uint32_t week_dictations, std::uint64_t week_words) {
  LifetimeStats out;
  out.lifetime_words = s.lifetime_words;
  out.lifetime_dictations = s.lifetime_dictations;
  out.lifetime_speaking_ms = s.lifetime_speaking_ms;
  out.best_session_words = s.best_session_words;
  out.best_wpm = s.best_wpm;
  const std::uint8_t tier = flame_tier_for_words(s.lifetime_words);
  // The stored tier may be higher than the words justify and is kept. The name, the thresholds and
  // the progress follow the current word count instead.
  out.flame_tier_reached = std::max(s.flame_tier_reached, tier);
  out.current_tier_name = tier == 0 ? "" : std::string(kFlameTiers[tier - 1].name);
  // Tier 7 has no next entry to index, so it gets a full bar and a next threshold of 0.
  if (tier == 7) {
    out.current_threshold = kFlameTiers[6].threshold;
    out.next_threshold = 0;
    out.progress_to_next = 1.0f;
  } else {
    out.current_threshold = tier == 0 ? 0 : kFlameTiers[tier - 1].threshold;
    out.next_threshold = kFlameTiers[tier].threshold;
    // The lower bound of 1 rules out a division by zero. If the thresholds were 1000 and 3000,
    // then 1500 words would give 500 / 2000 = 0.25.
    const std::uint64_t span = std::max<std::uint64_t>(out.next_threshold - out.current_threshold, 1);
    const std::uint64_t done = s.lifetime_words > out.current_threshold ? s.lifetime_words - out.current_threshold : 0;
    out.progress_to_next =
        std::min(1.0f, static_cast<float>(std::min(span, done)) / static_cast<float>(span));
  }
  out.unlocked_at = s.gamification_unlocked_at;
  out.week_dictations = week_dictations;
  out.week_words = week_words;
  out.pending_celebration_tier = s.pending_celebration_tier;
  out.gamification_enabled = s.gamification_enabled;
  return out;
}

std::string lifetime_stats_to_json(const LifetimeStats& st) { return core::write_record(st).dump(); }

core::Result<CloudInsights> cloud_insights_from_response(std::string_view body) {
  auto parsed = core::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return core::fail(core::ErrorKind::Parse, "the insights reply is not an object");
  return core::read_record<CloudInsights>(*parsed);
}

bool insights_sync_merge(SettingsStore& store, const CloudInsights& cloud) {
  bool changed = false;
  auto saved = update(store, [&](AppSettings& s) {
    // Cleared at the start of the callback, so the flag describes only its latest run.
    changed = false;
    auto raise = [&](auto& local, auto remote) {
      if (remote > local) {
        local = remote;
        changed = true;
      }
    };
    raise(s.lifetime_words, cloud.lifetime_words);
    raise(s.lifetime_dictations, cloud.lifetime_dictations);
    raise(s.lifetime_speaking_ms, cloud.lifetime_speaking_ms);
    raise(s.best_session_words, cloud.best_session_words);
    // Narrowed first: 1e39 is finite as a double but not as a float.
    const float remote_wpm = static_cast<float>(cloud.best_wpm);
    const bool remote_ok = std::isfinite(remote_wpm);
    // A NaN would lose every comparison and an infinity would win every one, so a stored value
    // that is not finite could never be raised. It is replaced by the cloud's value when that is
    // finite and positive, otherwise by 0.
    if (!std::isfinite(s.best_wpm)) {
      s.best_wpm = remote_ok && remote_wpm > 0 ? remote_wpm : 0.0f;
      changed = true;
    } else if (remote_ok && remote_wpm > s.best_wpm) {
      s.best_wpm = remote_wpm;
      changed = true;
    }
    // Computed after the words were raised, so a larger cloud total can lift the tier even when
    // the cloud's own tier lags behind.
    const std::uint8_t tier =
        std::max({s.flame_tier_reached, cloud.flame_tier_reached, flame_tier_for_words(s.lifetime_words)});
    if (tier != s.flame_tier_reached) {
      s.flame_tier_reached = tier;
      changed = true;
    }
    return changed;
  });
  if (!saved) {
    core::log::warn(kLifetimeStatsLog, "[insights-sync] failed to persist merged insights: {}", saved.error().message);
    return false;
  }
  // With no change, an outcome other than Saved is expected and stays silent. With a change it
  // means the merged values did not reach the disk, so the caller gets false.
  if (*saved != SaveOutcome::Saved) {
    if (changed) core::log::warn(kLifetimeStatsLog, "[insights-sync] failed to persist merged insights: save skipped");
    return false;
  }
  return changed;
}

bool history_entry_counts(const HistoryEntry& e) { return !e.deleted_at && e.mode != "meeting"; }

// Falls back to the raw text when the processed text is blank after trimming, so such a dictation
// still counts its words.
std::uint64_t history_entry_words(const HistoryEntry& e) {
  auto text = core::text::trim(e.processed_text);
  if (text.empty()) text = core::text::trim(e.raw_text);
  return core::text::count_words(text);
}

void scan_backfill_lines(std::string_view text, std::vector<BackfillRecord>& out) {
  std::size_t from = 0;
  while (true) {
    const auto hit = text.find(kBackfillLinePrefix, from);
    if (hit == std::string_view::npos) return;
    const auto nl_before = text.rfind('\n', hit);
    const std::size_t start = nl_before == std::string_view::npos ? 0 : nl_before + 1;
    auto end = text.find('\n', hit);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto r = parse_backfill_line(line, hit - start)) out.push_back(*r);
    // Continues at the end of the line, so a line that contains the needle twice is judged once,
    // by its first occurrence.
    from = end;
  }
}

bool lifetime_stats_backfill(SettingsStore& store) { return lifetime_stats_backfill(store, {default_dir()}); }

bool lifetime_stats_backfill(SettingsStore& store, const LifetimeStatsPaths& paths) {
  // A cheap early exit that avoids reading the history. The flag is tested again inside the
  // update, because it may have been set in between.
  if (store.read([](const AppSettings& s) { return s.stats_backfilled; })) return false;
  HistoryTotals totals;
  for (const auto& e : history_store_load(paths.config_dir)) {
    if (!history_entry_counts(e)) continue;
    totals.dictations = sat_add(totals.dictations, 1);
    totals.words = sat_add(totals.words, history_entry_words(e));
  }
  auto saved = update(store, [&](AppSettings& s) {
    if (s.stats_backfilled) return false;
    // Taking the maximum keeps totals that already exceed what the history holds. An empty history
    // still sets the flag, so the count is not repeated.
    s.lifetime_words = std::max(s.lifetime_words, totals.words);
    s.lifetime_dictations = std::max(s.lifetime_dictations, totals.dictations);
    s.stats_backfilled = true;
    return true;
  });
  if (!saved) {
    core::log::warn(kLifetimeStatsLog, "[Quelby] Failed to persist lifetime-stats backfill: {}", saved.error().message);
    return false;
  }
  if (*saved == SaveOutcome::Unchanged) return false;
  // The log repair parses this line later. Changing the wording, the level or the log name here
  // would hide new records from parse_backfill_line.
  core::log::info(kLifetimeStatsLog, "[Quelby] Backfilled lifetime stats from history: {} words across {} dictations",
                  totals.words, totals.dictations);
  return true;
}

bool lifetime_stats_log_repair(SettingsStore& store) {
  bool saved_here = false;
  // The repair runs once per store, and concurrent callers wait for it to finish. Only the call
  // that ran it can answer true; the stored flag keeps the result for others.
  std::call_once(store.lifetime_repair_once, [&] {
    saved_here = lifetime_stats_log_repair_run(store, {default_dir()});
    store.lifetime_repair_saved.store(saved_here);
  });
  return saved_here;
}

bool lifetime_stats_log_repair_run(SettingsStore& store, const LifetimeStatsPaths& paths) {
  namespace fs = std::filesystem;
  const fs::path logs = paths.config_dir / "logs";
  std::error_code ec;
  fs::directory_iterator it(logs, ec);
  if (ec) return false;
  std::vector<fs::path> files;
  for (const auto& entry : it) {
    std::error_code sec;
    // is_regular_file follows links, so a link to a regular file needs the second test to be left
    // out.
    if (!entry.is_regular_file(sec) || entry.is_symlink(sec)) continue;
    const std::string name = entry.path().filename().string();
    if (!core::text::is_valid_utf8(name) || !name.starts_with("debug.")) continue;
    files.push_back(entry.path());
  }
  // Directory order is unspecified. Sorting by path makes `records.back()` below the last record
  // of the last file by name that has any.
  std::sort(files.begin(), files.end());
  std::vector<BackfillRecord> records;
  std::string text;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    text = std::move(ss).str();
    // A line is judged on its own: a file cut mid-character by rotation
    // still gives its whole lines.
    scan_backfill_lines(text, records);
  }
  if (records.empty()) return false;
  const BackfillRecord* best = &records.front();
  for (const auto& r : records) {
    // `>=` gives a tie to the later record, whose time is then the starting point for counting
    // newer entries.
    if (r.words >= best->words) best = &r;
  }
  const BackfillRecord& last = records.back();

  HistoryTotals newer;
  if (best->has_time) {
    for (const auto& e : history_store_load(paths.config_dir)) {
      if (!history_entry_counts(e)) continue;
      // Compared in seconds: the history may hold milliseconds.
      const auto secs = decimal_timestamp_secs(e.timestamp);
      // Only entries strictly after the record's second are added, as earlier ones were there to
      // be counted by that backfill. Entries without a decimal timestamp are left out.
      if (!secs || *secs <= best->time) continue;
      newer.dictations = sat_add(newer.dictations, 1);
      newer.words = sat_add(newer.words, history_entry_words(e));
    }
  }
  const AppSettings first = store.settings_snapshot();
  const std::uint64_t w = first.lifetime_words;
  const std::uint64_t d = first.lifetime_dictations;
  std::uint64_t target_w = sat_add(best->words, newer.words);
  // When the stored total is below the best record, its growth since the last record is put on top
  // of the best. With best 5000, last 800, current 950 and 100 newer words, the candidates are
  // 5100 and 5000 + 150, so the target is 5150. The comparison with `last.words` prevents an
  // unsigned wrap.
  if (w < best->words) target_w = std::max(target_w, sat_add(best->words, w > last.words ? w - last.words : 0));
  std::uint64_t target_d = sat_add(best->dictations, newer.dictations);
  if (d < best->dictations) {
    target_d = std::max(target_d, sat_add(best->dictations, d > last.dictations ? d - last.dictations : 0));
  }
  if (target_w <= w && target_d <= d) return false;
  // One total may need raising while the other is already ahead, so each keeps its larger value.
  const std::uint64_t new_w = std::max(w, target_w);
  const std::uint64_t new_d = std::max(d, target_d);

  std::uint64_t old_w = 0;
  std::uint64_t old_d = 0;
  auto saved = update(store, [&](AppSettings& s) {
    // Read again inside the update, since the totals may have moved after the snapshot. The old
    // values also feed the log line below.
    old_w = s.lifetime_words;
    old_d = s.lifetime_dictations;
    if (old_w >= new_w && old_d >= new_d) return false;
    s.lifetime_words = std::max(old_w, new_w);
    s.lifetime_dictations = std::max(old_d, new_d);
    // Also marks the backfill as done, so a later lifetime_stats_backfill call returns early.
    s.stats_backfilled = true;
    s.flame_tier_reached = std::max(s.flame_tier_reached, flame_tier_for_words(s.lifetime_words));
    return true;
  });
  if (!saved) {
    core::log::warn(kLifetimeStatsLog, "[Quelby] Failed to persist lifetime-stats log repair: {}", saved.error().message);
    return false;
  }
  if (*saved == SaveOutcome::Unchanged) return false;
  core::log::warn(kLifetimeStatsLog, "[Quelby] Repaired lifetime stats from prior local backfill logs: {}->{}, {}->{}", old_w,
                  std::max(old_w, new_w), old_d, std::max(old_d, new_d));
  return true;
}

}  // namespace quelby::settings
