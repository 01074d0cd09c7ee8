#include "calendar/calendar_export.h"

#include <chrono>
#include <system_error>

#include <unordered_set>

#include "boards/boards_store.h"
#include "boards/card_queries.h"
#include "core/fs.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "notes/store/notes_store.h"
#include "settings/config_dir.h"

namespace quelby::calendar {
namespace {

constexpr std::string_view kExportLog = "quelby_lib::calendar";

std::optional<std::filesystem::path> export_dir(const CalendarExportOptions& options) {
  if (options.dir) return options.dir;
  return settings::app_config_dir();
}

std::int64_t now_of(const CalendarExportOptions& options) {
  if (options.now) return options.now();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

core::JsonFile index_file(const std::filesystem::path& dir) {
  core::JsonFileOptions o;
  o.mode = core::JsonReadMode::Strict;
  o.kind = core::JsonKind::Object;
  return core::JsonFile(dir / std::string(kCalendarIndexFile), o);
}

core::Result<CalendarIndex> index_from_json(const core::Json& value) {
  if (!value.is_object()) return core::fail(core::ErrorKind::Parse, "not an object");
  auto events = value.find("events");
  if (events == value.end()) return core::fail(core::ErrorKind::Parse, "missing field `events`");
  if (!events->is_object()) return core::fail(core::ErrorKind::Parse, "`events` is not a map");
  CalendarIndex index;
  for (auto it = events->begin(); it != events->end(); ++it) {
    auto entry = core::read_record<IndexEntry>(it.value());
    if (!entry) return core::fail(std::move(entry.error()));
    index.events.emplace(it.key(), std::move(*entry));
  }
  return index;
}

// For a change: a file that cannot be read at all fails it rather than
// being written over; unusable content is kept aside and counts as empty.
core::Result<CalendarIndex> load_for_change(const std::filesystem::path& dir) {
  const auto file = index_file(dir);
  const auto loaded = file.load();
  if (loaded.missing()) return CalendarIndex{};
  if (loaded.failed()) return core::fail(loaded.error);
  if (loaded.loaded()) {
    if (auto index = index_from_json(loaded.value)) return std::move(*index);
  }
  (void)file.keep_aside();
  return CalendarIndex{};
}

std::string two(unsigned v) { return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

std::string date_text(const UtcFields& f) {
  std::string y = std::to_string(f.year);
  while (y.size() < 4) y.insert(y.begin(), '0');
  return y + two(f.month) + two(f.day);
}
std::string date_time_text(const UtcFields& f) { return date_text(f) + "T" + two(f.hour) + two(f.minute) + two(f.second) + "Z"; }

// CR and LF would end the property line and start a forged one.
std::string single_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

core::Status save_and_render(const CalendarExportOptions& options, const CalendarIndex& index) {
  if (auto s = calendar_index_save(options, index); !s) return s;
  return calendar_ics_write_file(options, index);
}

}  // namespace

std::mutex& calendar_export_lock() {
  static std::mutex lock;
  return lock;
}

CalendarIndex calendar_index_load(const CalendarExportOptions& options) {
  const auto dir = export_dir(options);
  if (!dir) return {};
  auto index = load_for_change(*dir);
  return index ? std::move(*index) : CalendarIndex{};
}

core::Status calendar_index_save(const CalendarExportOptions& options, const CalendarIndex& index) {
  const auto dir = export_dir(options);
  if (!dir) return core::fail(core::ErrorKind::NotFound, "no config dir for calendar index");
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());
  core::Json events = core::Json::object();
  // The ids are unique and sorted already: appended, not looked up one by
  // one (the ordered object's lookup is a linear scan).
  auto& members = events.get_ref<core::Json::object_t&>();
  members.reserve(index.events.size());
  for (const auto& [id, entry] : index.events) members.emplace_back(id, core::write_record(entry));
  core::Json root = core::Json::object();
  root["events"] = std::move(events);
  return calendar_file_write_atomic(*dir / std::string(kCalendarIndexFile),
                                    root.dump(2, ' ', false, core::Json::error_handler_t::replace));
}

core::Status calendar_ics_write_file(const CalendarExportOptions& options, const CalendarIndex& index) {
  const auto dir = export_dir(options);
  if (!dir) return core::fail(core::ErrorKind::NotFound, "no config dir for calendar file");
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());
  std::vector<IcsItem> items;
  items.reserve(index.events.size());
  for (const auto& [id, e] : index.events) items.push_back(IcsItem{id, e.summary, e.description, e.url, e.due});
  return calendar_file_write_atomic(*dir / std::string(kCalendarIcsFile), ics_render_calendar(items, now_of(options)));
}

core::Status calendar_file_write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  core::AtomicWriteOptions o;
  o.temp_path = std::filesystem::path(target).replace_extension("tmp");
  // Only this process writes it, under the export lock.
  o.replace_existing_temp = true;
  return core::write_file_atomic(target, bytes, o);
}

std::string ics_escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      case '\r': break;
      default: out += c;
    }
  }
  return out;
}

UtcFields utc_fields_from_unix_secs(std::uint64_t secs) {
  using namespace std::chrono;
  const auto day = sys_days(days(static_cast<std::int64_t>(secs / 86400)));
  const year_month_day ymd(day);
  const std::uint64_t rem = secs % 86400;
  UtcFields f;
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<unsigned>(ymd.month());
  f.day = static_cast<unsigned>(ymd.day());
  f.hour = static_cast<unsigned>(rem / 3600);
  f.minute = static_cast<unsigned>(rem / 60 % 60);
  f.second = static_cast<unsigned>(rem % 60);
  return f;
}

std::string ics_write_vevent(const IcsItem& item, std::int64_t now) {
  std::string due = item.due;
  if (due.size() == 10) due += "T00:00:00Z";
  auto instant = core::parse_rfc3339(due);
  if (!instant) return {};
  const auto secs = std::chrono::floor<std::chrono::seconds>(*instant).time_since_epoch().count();
  if (secs < 0) return {};
  const bool timed = due.size() > 15 && due.substr(11, 5) != "00:00";
  std::string out = "BEGIN:VEVENT\r\nUID:" + single_line(item.id) + "\r\n";
  out += "DTSTAMP:" + date_time_text(utc_fields_from_unix_secs(static_cast<std::uint64_t>(now < 0 ? 0 : now))) + "\r\n";
  if (timed) {
    out += "DTSTART:" + date_time_text(utc_fields_from_unix_secs(static_cast<std::uint64_t>(secs))) + "\r\n";
    out += "DTEND:" + date_time_text(utc_fields_from_unix_secs(static_cast<std::uint64_t>(secs) + 3600)) + "\r\n";
  } else {
    // The date as written: for a UTC due that is the UTC date of the instant;
    // a due at midnight of another zone keeps the day the user gave.
    auto written = core::parse_rfc3339(due.substr(0, 10) + "T00:00:00Z");
    const auto day_secs =
        written ? std::chrono::floor<std::chrono::seconds>(*written).time_since_epoch().count() : secs;
    const auto start = static_cast<std::uint64_t>(day_secs < 0 ? secs : day_secs);
    out += "DTSTART;VALUE=DATE:" + date_text(utc_fields_from_unix_secs(start)) + "\r\n";
    out += "DTEND;VALUE=DATE:" + date_text(utc_fields_from_unix_secs(start + 86400)) + "\r\n";
  }
  out += "SUMMARY:" + ics_escape_text(item.summary) + "\r\n";
  if (auto d = ics_escape_text(item.description); !d.empty()) out += "DESCRIPTION:" + d + "\r\n";
  if (auto u = single_line(core::text::trim(item.url)); !u.empty()) out += "URL:" + u + "\r\n";
  out += "TRANSP:TRANSPARENT\r\nEND:VEVENT\r\n";
  return out;
}

std::string ics_render_calendar(const std::vector<IcsItem>& items, std::int64_t now) {
  std::string out =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quelby//Reminders//EN\r\nCALSCALE:GREGORIAN\r\n"
      "METHOD:PUBLISH\r\nX-WR-CALNAME:" +
      ics_escape_text("Quelby") + "\r\n";
  for (const auto& item : items) out += ics_write_vevent(item, now);
  out += "END:VCALENDAR\r\n";
  return out;
}

core::Status calendar_ics_upsert_event(const CalendarExportOptions& options, std::string_view id,
                                       std::string_view summary, std::string_view description, std::string_view url,
                                       std::string_view due) {
  std::lock_guard lock(calendar_export_lock());
  const auto dir = export_dir(options);
  if (!dir) return core::fail(core::ErrorKind::NotFound, "no config dir for calendar index");
  auto index = load_for_change(*dir);
  if (!index) return core::fail(std::move(index.error()));
  index->events[std::string(id)] =
      IndexEntry{std::string(summary), std::string(description), std::string(url), std::string(due)};
  return save_and_render(options, *index);
}

core::Status calendar_ics_remove_event(const CalendarExportOptions& options, std::string_view id) {
  std::lock_guard lock(calendar_export_lock());
  const auto dir = export_dir(options);
  if (!dir) return core::ok();
  auto index = load_for_change(*dir);
  if (!index) return core::fail(std::move(index.error()));
  auto it = index->events.find(std::string(id));
  if (it == index->events.end()) return core::ok();
  index->events.erase(it);
  return save_and_render(options, *index);
}

void calendar_export_clear_job(const CalendarExportOptions& options) {
  core::Status done = core::ok();
  {
    std::lock_guard lock(calendar_export_lock());
    done = save_and_render(options, CalendarIndex{});
  }
  if (!done) core::log::info(kExportLog, "[calendar] clear_all failed: {}", done.error().message);
}

std::vector<ExportItem> backfill_note_items(const CalendarExportOptions& options) {
  const auto dir = export_dir(options);
  const notes::NotesFile file = dir ? notes::NotesFile(*dir / "notes.json") : notes::notes_file();
  std::vector<ExportItem> out;
  file.read([&](const notes::NotesStore& store) {
    for (const auto& n : store.notes) {
      if (n.deleted_at || n.todo_completed || !n.todo_due || core::text::is_blank(*n.todo_due)) continue;
      out.push_back(ExportItem{"quelby-note-" + n.id, core::text::is_blank(n.title) ? "Untitled task" : n.title,
                               "Quelby reminder", "quelby://note/" + n.id, *n.todo_due});
    }
  });
  return out;
}

ExportItem calendar_card_item(std::string_view card_id, std::string_view board_id, std::string_view title,
                              std::string_view due) {
  return ExportItem{"quelby-card-" + std::string(card_id), core::text::is_blank(title) ? "Task" : std::string(title),
                    "Quelby task", "quelby://card/" + std::string(board_id) + "/" + std::string(card_id),
                    std::string(due)};
}

std::vector<ExportItem> backfill_card_items() {
  std::vector<ExportItem> out;
  auto lock = boards::boards_lock();
  const boards::BoardStore store = lock.boards_store_load();
  std::unordered_set<std::string> live;
  for (const auto& b : store.boards) {
    if (!b.deleted_at) live.insert(b.id);
  }
  boards::CardReminderCursor cursor{&store.cards, 0};
  while (auto item = boards::card_reminder_items_next(cursor, live)) {
    out.push_back(calendar_card_item(item->card_id, item->board_id, item->title, item->due));
  }
  return out;
}

void calendar_export_backfill_job(const CalendarExportOptions& options) {
  for (const auto& item : backfill_note_items(options)) {
    if (auto s = calendar_ics_upsert_event(options, item.id, item.summary, item.description, item.url, item.due); !s) {
      core::log::info(kExportLog, "[calendar] backfill note {} failed: {}", item.id.substr(12), s.error().message);
    }
  }
  for (const auto& item : backfill_card_items()) {
    if (auto s = calendar_ics_upsert_event(options, item.id, item.summary, item.description, item.url, item.due); !s) {
      core::log::info(kExportLog, "[calendar] backfill card {} failed: {}", item.id.substr(12), s.error().message);
    }
  }
}

}  // namespace quelby::calendar
