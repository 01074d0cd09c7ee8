/*
 * Turns the stored dictation history into JSON for the front end and into text, subtitle or JSON
 * exports, and deletes entries from it. The command arms at the end read their arguments, find the
 * configuration folder and answer with the result of the matching function. The text and subtitle
 * exports read timestamps through history_timestamp_ms, and the small number helpers above carry
 * its 128-bit milliseconds through to dates and subtitle times.
 */
#include "dictation/delivery/history.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "commands/reply.h"
#include "core/fs.h"
#include "core/text.h"
#include "dictation/dictation_services.h"
#include "host/shell.h"

namespace quelby::dictation {
namespace {

using i128 = HistoryMillis;

constexpr i128 kMsPerDay = 86'400'000;

// Collects the digits from the lowest up and reverses them at the end. A negative value is never
// negated as a whole, since the smallest 128-bit number has no positive counterpart; each
// remainder is negated instead. For -42 the buffer grows as 2, 4, - and comes out as "-42".
std::string i128_digits(i128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  std::string out;
  while (v != 0) {
    const int digit = static_cast<int>(v % 10);
    out.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
    v /= 10;
  }
  if (negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

// Division in C++ rounds toward zero, which would put times shortly before 1970 into the wrong
// day. Here -1 ms divided by a day gives -1, not 0, and leaves 86'399'999 ms within that day.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's
// civil_from_days), for counts far outside what the chrono types hold.
void civil_from_days(i128 z, i128& y, unsigned& m, unsigned& d) {
  // Moves day zero to 1 March of year 0, so that the leap day is the last day of a counted year.
  z += 719468;
  // The calendar repeats every 400 years, which are 146097 days. Flooring keeps the day within the
  // era from 0 to 146096 for negative counts too, as the unsigned arithmetic below needs.
  const i128 era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<i128>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day count 0 gives day 306 of the year that began in March 1969,
  // so mp is 10, the day 1 and the month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year counted from March, so they belong to the next calendar
  // year: 1969 becomes 1970 in that example.
  if (m <= 2) ++y;
}

std::string entry_time_text(const settings::HistoryEntry& entry, std::int64_t offset_minutes) {
  constexpr std::string_view kFallback = "1970-01-01 00:00";
  const auto ms = history_timestamp_ms(entry.timestamp);
  if (!ms) return std::string(kFallback);
  // The offset is added before the split into day and time, so the date can move as well:
  // 1700000000 is 2023-11-14 22:13 in UTC and 2023-11-15 00:13 with an offset of 120.
  const i128 local = *ms + static_cast<i128>(offset_minutes) * 60'000;
  const i128 days = floor_div(local, kMsPerDay);
  const i128 in_day = local - days * kMsPerDay;
  i128 year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  // Years beyond four digits fall back like an unreadable timestamp; the check also makes the year
  // fit the int below.
  if (year < -9999 || year > 9999) return std::string(kFallback);
  const auto minutes = static_cast<int>(in_day / 60'000);
  const auto y = static_cast<int>(year);
  // The sign is written apart, so the four-digit padding covers the digits alone: year -5 becomes
  // "-0005".
  return fmt::format("{}{:04}-{:02}-{:02} {:02}:{:02}", y < 0 ? "-" : "", y < 0 ? -y : y, month, day, minutes / 60,
                     minutes % 60);
}

// Expects a time of zero or more. Hours can outgrow the built-in types, so they go through
// i128_digits; 3'725'400 ms becomes "01:02:05,400".
std::string srt_time(i128 ms) {
  const i128 hours = ms / 3'600'000;
  const auto rest = static_cast<long long>(ms % 3'600'000);
  std::string h = i128_digits(hours);
  if (h.size() < 2) h.insert(0, 2 - h.size(), '0');
  return fmt::format("{}:{:02}:{:02},{:03}", h, rest / 60'000, (rest / 1000) % 60, rest % 1000);
}

}  // namespace

std::optional<i128> history_timestamp_ms(std::string_view timestamp) {
  const auto text = core::text::trim(timestamp);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // 128 bits hold 38 digits; anything longer saturates.
  constexpr i128 kMax = (static_cast<i128>(1) << 126);
  i128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // The test comes before the multiplication, so the product stays below kMax. A saturated value
    // remains kMax, yet the loop runs on, because a later character that is no digit must still
    // reject the text.
    value = value >= kMax / 10 ? kMax : value * 10 + (c - '0');
  }
  if (negative) value = -value;
  // The length is that of the trimmed text, sign included. "1700000000" has 10 characters and is
  // scaled to 1'700'000'000'000; a 13-digit text is already in milliseconds.
  if (text.size() <= 10) value *= 1000;  // at most 10 digits: no overflow
  return value;
}

std::string history_entry_text(const settings::HistoryEntry& entry) {
  const bool blank = core::text::trim(entry.processed_text).empty();
  // Folding line breaks into spaces keeps an entry on one line. A blank line inside the text would
  // end its subtitle early.
  return core::text::normalize_whitespace(blank ? entry.raw_text : entry.processed_text);
}

std::string history_export_txt(const std::vector<settings::HistoryEntry>& entries, std::int64_t utc_offset_minutes) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("[{}] {}", entry_time_text(entries[i], utc_offset_minutes), history_entry_text(entries[i]));
  }
  return out;
}

std::string history_export_srt(const std::vector<settings::HistoryEntry>& entries) {
  std::optional<i128> base;
  // The first entry with a readable timestamp, in list order, becomes time zero of the subtitles.
  for (const auto& e : entries) {
    if ((base = history_timestamp_ms(e.timestamp))) break;
  }
  i128 running_end = 0;
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string text = history_entry_text(entries[i]);
    i128 start = running_end;
    // base is set whenever this timestamp parses, since the search above would have found it.
    // Taking the later of the two times prevents overlaps: an entry 1000 ms after the base starts
    // at 1200 if the one before it had three words. Without a timestamp it follows on directly.
    if (auto t = history_timestamp_ms(entries[i].timestamp)) start = std::max(*t - *base, running_end);
    const auto words = core::text::count_words(text);
    // 400 ms a word, and at least one word, so an empty entry still gets a subtitle of some
    // length.
    const i128 end = start + static_cast<i128>(std::max<std::size_t>(words, 1)) * 400;
    running_end = end;
    if (i > 0) out += "\n\n";
    out += fmt::format("{}\n{} --> {}\n{}", i + 1, srt_time(start), srt_time(end), text);
  }
  return out;
}

std::string history_export_json(const std::vector<settings::HistoryEntry>& entries) {
  return settings::history_entries_to_json(entries, true);
}

std::int64_t current_utc_offset_minutes() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  // tm_gmtoff is in seconds east of UTC: 19800 becomes 330 minutes.
  return local.tm_gmtoff / 60;
}

std::string get_history_json(const std::filesystem::path& config_dir) {
  return settings::history_entries_to_json(settings::history_store_load(config_dir), false);
}

core::Status delete_history_entry(const std::filesystem::path& config_dir, std::string_view id) {
  // Remembered as a deletion until the cloud confirms it.
  auto removed =
      settings::history_remove_entries(config_dir, [&](const settings::HistoryEntry& e) { return e.id == id; });
  if (!removed) return core::fail(removed.error());
  // An unknown id is no store failure, so it gets its own error.
  if (*removed == 0) return core::fail(core::ErrorKind::NotFound, std::string(kHistoryEntryNotFound));
  return core::ok();
}

// Path and format are checked before the history is loaded, so a bad request touches no file. The
// format may have spaces around it and any case: " SRT " is accepted.
core::Status export_history(const std::filesystem::path& config_dir, std::string_view format, std::string_view path) {
  const auto target_text = core::text::trim(path);
  if (target_text.empty()) return core::fail(core::ErrorKind::Invalid, std::string(kExportPathEmpty));
  const std::string kind = core::text::ascii_lower(core::text::trim(format));
  if (kind != "txt" && kind != "srt" && kind != "json") {
    return core::fail(core::ErrorKind::Invalid, std::string(kExportFormatUnsupported));
  }
  // A relative path would land in whatever folder the program runs in.
  const std::filesystem::path target{std::string(target_text)};
  if (!target.is_absolute()) return core::fail(core::ErrorKind::Invalid, std::string(kExportPathRelative));
  const auto entries = settings::history_store_load(config_dir);
  std::string content;
  if (kind == "txt") content = history_export_txt(entries, current_utc_offset_minutes());
  else if (kind == "srt") content = history_export_srt(entries);
  else content = history_export_json(entries);
  // Owner-only like the history itself; a failure names the path the user
  // gave, never the temporary file beside it.
  auto written = core::write_file_atomic(target, content,
                                         core::AtomicWriteOptions{.access = core::FileAccess::OwnerOnly,
                                                                  .temp_path = {},
                                                                  .errors = core::FileErrorText::OsCode,
                                                                  .replace_existing_temp = false});
  if (!written) {
    // Keeps the kind of the write error and adds the path to its message.
    return core::fail(written.error().kind, fmt::format("Cannot write {}: {}", target.string(), written.error().message));
  }
  return core::ok();
}

core::Status emit_dictionary_sync_status(const host::AppHandle& app, const account::SyncStatus& status) {
  return app.emit(account::kDictionarySyncStatusEvent, account::sync_status_to_json(status));
}

namespace {

void get_history_arm(commands::CommandCall call) { call.resolve_json(get_history_json(dictation_config_dir(call.app()))); }

// Each arm gives one reply on every path; returning right after reject keeps it from answering
// twice.
void delete_history_entry_arm(commands::CommandCall call) {
  auto id = call.arg<std::string>("id");
  if (!id) return call.reject(id.error());
  call.answer(delete_history_entry(dictation_config_dir(call.app()), *id));
}

void export_history_arm(commands::CommandCall call) {
  auto format = call.arg<std::string>("format");
  if (!format) return call.reject(format.error());
  auto path = call.arg<std::string>("path");
  if (!path) return call.reject(path.error());
  call.answer(export_history(dictation_config_dir(call.app()), *format, *path));
}

void clear_history_arm(commands::CommandCall call) { call.answer(settings::clear_history(dictation_config_dir(call.app()))); }

}  // namespace

void register_history_commands(commands::ArmRegistry& registry) {
  (void)registry.add("get_history", get_history_arm);
  (void)registry.add("delete_history_entry", delete_history_entry_arm);
  (void)registry.add("export_history", export_history_arm);
  (void)registry.add("clear_history", clear_history_arm);
}

}  // namespace quelby::dictation
