/*
 * Keeps an index of exported reminders as JSON and renders it whole into an iCalendar file beside
 * it. A change takes the export lock, loads the index, edits it, saves it and then renders the
 * calendar, so the index is the source and the calendar can be rebuilt from it. Single upserts and
 * removals, the clear job, the back-fill and the full sync with the stores all follow that path.
 * Writing is skipped when neither file would change, apart from the time stamp.
 */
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
#include "notes/store/notes_time.h"
#include "settings/config_dir.h"

namespace quelby::calendar {
namespace {

constexpr std::string_view kExportLog = "quelby_lib::calendar";

// An explicit folder wins over the configuration folder. Nothing comes back when neither is known,
// and callers must handle that before they build a path.
std::optional<std::filesystem::path> export_dir(const CalendarExportOptions& options) {
  if (options.dir) return options.dir;
  return settings::app_config_dir();
}

// A system clock set before 1970 gives 0. A supplied clock is passed through unclamped, which is
// why stamp_text clamps once more.
std::int64_t now_of(const CalendarExportOptions& options) {
  if (options.now) return options.now();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

// Must give the same name as calendar_file_write_atomic, or a temporary left by a killed run would
// not be found and swept.
std::filesystem::path temp_of(const std::filesystem::path& dir, std::string_view file) {
  return std::filesystem::path(dir / std::string(file)).replace_extension("tmp");
}

core::JsonFile index_file(const std::filesystem::path& dir) {
  core::JsonFileOptions o;
  o.mode = core::JsonReadMode::Strict;
  o.kind = core::JsonKind::Object;
  // Swept at the file's first load.
  o.temp_name = temp_of(dir, kCalendarIndexFile).filename().string();
  return core::JsonFile(dir / std::string(kCalendarIndexFile), o);
}

// All or nothing: one entry that cannot be read fails the whole index, and load_for_change then
// sets the file aside instead of keeping a partial list that the next save would make permanent.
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
  // The index's own temporary goes with its first load; the calendar's here.
  core::remove_stale_temporary(temp_of(dir, kCalendarIcsFile));
  const auto file = index_file(dir);
  const auto loaded = file.load();
  // Three cases are kept apart: a missing file is an empty index, a failed read is an error, and
  // content of the wrong shape falls through to keep_aside.
  if (loaded.missing()) return CalendarIndex{};
  if (loaded.failed()) return core::fail(loaded.error);
  if (loaded.loaded()) {
    if (auto index = index_from_json(loaded.value)) return std::move(*index);
  }
  (void)file.keep_aside();
  return CalendarIndex{};
}

// Digits are collected from the last to the first and then written backwards. The width only pads
// and never cuts: 7 at width 2 gives "07", while 12345 at width 4 stays "12345".
void append_digits(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 20);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}
void append_date(std::string& out, const UtcFields& f) {
  append_digits(out, static_cast<std::uint64_t>(f.year < 0 ? 0 : f.year), 4);
  append_digits(out, f.month, 2);
  append_digits(out, f.day, 2);
}
void append_date_time(std::string& out, const UtcFields& f) {
  append_date(out, f);
  out += 'T';
  append_digits(out, f.hour, 2);
  append_digits(out, f.minute, 2);
  append_digits(out, f.second, 2);
  out += 'Z';
}
// The text is 16 characters long for a four-digit year: 0 gives 19700101T000000Z.
// calendar_ics_write_if_stale cuts exactly that many out of a held file.
std::string stamp_text(std::int64_t now) {
  std::string out;
  append_date_time(out, utc_fields_from_unix_secs(static_cast<std::uint64_t>(now < 0 ? 0 : now)));
  return out;
}

// No control character but the tab belongs in a property value (RFC 5545
// leaves them out of TEXT); CR and LF would also end the line and start a
// forged one.
constexpr bool ics_control(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, pass the test
  // below 0x20 and drop all non-ASCII UTF-8 text.
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\t') || u == 0x7F;
}

void append_single_line(std::string& out, std::string_view text) {
  for (char c : text) {
    if (!ics_control(c)) out += c;
  }
}

// A line feed is written as "\n"; the other controls (CR included) go.
void append_escaped(std::string& out, std::string_view text) {
  // One pass over the input, so a backslash added here is not escaped again. A CR LF pair ends up
  // as one escaped line feed, because the CR is dropped.
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      default:
        if (!ics_control(c)) out += c;
    }
  }
}

// One event appended to `out`; nothing for an unreadable due.
// `stamp`: the DTSTAMP value, the time of the rendering.
void append_vevent(std::string& out, std::string_view id, std::string_view summary, std::string_view description,
                   std::string_view url, std::string_view due_text, std::string_view stamp) {
  // The reader the dues were checked with when they were set.
  const auto due = notes::read_due_time(due_text);
  // Leaves before the first append, so an unreadable due adds no half-written event.
  if (!due) return;
  out += "BEGIN:VEVENT\r\nUID:";
  append_single_line(out, id);
  out += "\r\nDTSTAMP:";
  out += stamp;
  // An end past 9999-12-31 has no four-digit year: the event gives its
  // length instead (RFC 5545 takes DURATION in DTEND's place).
  constexpr auto kLastSecond = static_cast<std::uint64_t>(core::kLastFourDigitYearSecond);
  // A timed due becomes a one-hour event. One at 23:30 on 9999-12-31 would end in the year 10000,
  // so it gets a DURATION instead.
  if (due->timed) {
    const auto start = static_cast<std::uint64_t>(due->secs);
    out += "\r\nDTSTART:";
    append_date_time(out, utc_fields_from_unix_secs(start));
    if (start + 3600 > kLastSecond) {
      out += "\r\nDURATION:PT1H";
    } else {
      out += "\r\nDTEND:";
      append_date_time(out, utc_fields_from_unix_secs(start + 3600));
    }
  } else {
    // The date as written: for a UTC due that is the UTC date of the instant;
    // a due at midnight of another zone keeps the day the user gave.
    const auto day = static_cast<std::uint64_t>(due->day);
    // A date-only DTEND is exclusive, so one whole day needs the following date: a due on
    // 2024-02-28 starts at 20240228 and ends at 20240229.
    out += "\r\nDTSTART;VALUE=DATE:";
    append_date(out, utc_fields_from_unix_secs(day));
    if (day + 86400 > kLastSecond) {
      out += "\r\nDURATION:P1D";
    } else {
      out += "\r\nDTEND;VALUE=DATE:";
      append_date(out, utc_fields_from_unix_secs(day + 86400));
    }
  }
  out += "\r\nSUMMARY:";
  append_escaped(out, summary);
  out += "\r\n";
  // Emptiness is judged after escaping, since a description made only of dropped controls also
  // leaves nothing. Cutting back to the mark then removes the property name as well.
  const std::size_t mark = out.size();
  out += "DESCRIPTION:";
  const std::size_t text_at = out.size();
  append_escaped(out, description);
  if (out.size() == text_at) {
    out.resize(mark);
  } else {
    out += "\r\n";
  }
  // A URL is not a TEXT value, so commas and semicolons stay unescaped; only the controls go, and
  // the same cut-back applies when nothing is left.
  if (const auto u = core::text::trim(url); !u.empty()) {
    const std::size_t url_mark = out.size();
    out += "URL:";
    const std::size_t url_at = out.size();
    append_single_line(out, u);
    if (out.size() == url_at) {
      out.resize(url_mark);
    } else {
      out += "\r\n";
    }
  }
  // Transparent events do not mark the time as busy in a calendar program.
  out += "TRANSP:TRANSPARENT\r\nEND:VEVENT\r\n";
}

constexpr std::string_view kCalendarHead =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quelby//Reminders//EN\r\nCALSCALE:GREGORIAN\r\n"
    "METHOD:PUBLISH\r\nX-WR-CALNAME:";
constexpr std::string_view kCalendarFoot = "END:VCALENDAR\r\n";

std::string render_index(const CalendarIndex& index, std::string_view stamp) {
  std::string text(kCalendarHead);
  text += ics_escape_text("Quelby") + "\r\n";
  // A rough size per event that only saves reallocations; longer events still fit.
  text.reserve(text.size() + index.events.size() * 320);
  for (const auto& [id, e] : index.events) append_vevent(text, id, e.summary, e.description, e.url, e.due, stamp);
  text += kCalendarFoot;
  return text;
}

// Callers hold the export lock. The index goes first: if its save fails, the calendar is left
// alone, and if the run dies between the two, calendar_ics_write_if_stale can later rebuild the
// calendar from the index.
core::Status save_and_render(const CalendarExportOptions& options, const CalendarIndex& index) {
  if (auto s = calendar_index_save(options, index); !s) return s;
  return calendar_ics_write_file(options, index);
}

}  // namespace

// One lock for the process, created on first use. It is not recursive, so code holding it must not
// call the upsert, the removal or the jobs. The load, save and write functions do not take it
// themselves.
std::mutex& calendar_export_lock() {
  static std::mutex lock;
  return lock;
}

// For reading only: a folder or file that cannot be read also gives an empty index, so saving this
// result back could wipe entries. It is not free of side effects, as loading sweeps temporaries
// and may set an unusable file aside.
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
  core::create_private_dirs(*dir, ec);
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());
  core::Json events = core::Json::object();
  // The ids are unique and sorted already: appended, not looked up one by
  // one (the ordered object's lookup is a linear scan).
  auto& members = events.get_ref<core::Json::object_t&>();
  members.reserve(index.events.size());
  for (const auto& [id, entry] : index.events) members.emplace_back(id, core::write_record(entry));
  core::Json root = core::Json::object();
  root["events"] = std::move(events);
  const std::string text = root.dump(2, ' ', false, core::Json::error_handler_t::replace);
  const auto path = *dir / std::string(kCalendarIndexFile);
  // Checked before the write, so a text that is too large leaves the index on disk as it was.
  if (auto fits = core::store_text_fits(path, text.size()); !fits) return fits;
  return calendar_file_write_atomic(path, text);
}

core::Status calendar_ics_write_file(const CalendarExportOptions& options, const CalendarIndex& index) {
  const auto dir = export_dir(options);
  if (!dir) return core::fail(core::ErrorKind::NotFound, "no config dir for calendar file");
  std::error_code ec;
  core::create_private_dirs(*dir, ec);
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());
  return calendar_file_write_atomic(*dir / std::string(kCalendarIcsFile),
                                    render_index(index, stamp_text(now_of(options))));
}

// Rendering with the stamp already in the file makes the comparison ignore the time; with a new
// stamp the texts would differ at nearly every call. A calendar without events holds no stamp, and
// then the fresh one does not show in the rendering either. A file that cannot be read is written
// anew.
core::Status calendar_ics_write_if_stale(const CalendarExportOptions& options, const CalendarIndex& index) {
  const auto dir = export_dir(options);
  if (!dir) return core::fail(core::ErrorKind::NotFound, "no config dir for calendar file");
  if (auto held = core::read_file(*dir / std::string(kCalendarIcsFile))) {
    // One rendering stamps every event alike.
    constexpr std::string_view kStamp = "\r\nDTSTAMP:";
    const auto at = held->find(kStamp);
    const std::string stamp = at == std::string::npos ? stamp_text(now_of(options))
                                                      : held->substr(at + kStamp.size(), 16);
    if (render_index(index, stamp) == *held) return core::ok();
  }
  return calendar_ics_write_file(options, index);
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
  append_escaped(out, text);
  return out;
}

// Splits the seconds into whole days and a remainder. 90061 is day 1 with 3661 left, which gives
// 1970-01-02 01:01:01.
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
  std::string out;
  append_vevent(out, item.id, item.summary, item.description, item.url, item.due, stamp_text(now));
  return out;
}

// Frames the events as render_index does, but takes them in list order and writes a repeated id
// twice, where the index holds each id once.
std::string ics_render_calendar(const std::vector<IcsItem>& items, std::int64_t now) {
  std::string out(kCalendarHead);
  out += ics_escape_text("Quelby") + "\r\n";
  const std::string stamp = stamp_text(now);
  for (const auto& item : items) append_vevent(out, item.id, item.summary, item.description, item.url, item.due, stamp);
  out += kCalendarFoot;
  return out;
}

core::Status calendar_ics_upsert_event(const CalendarExportOptions& options, std::string_view id,
                                       std::string_view summary, std::string_view description, std::string_view url,
                                       std::string_view due) {
  // Held from the load to the last write; otherwise two changes could start from the same index
  // and the later save would drop the earlier one.
  std::lock_guard lock(calendar_export_lock());
  const auto dir = export_dir(options);
  if (!dir) return core::fail(core::ErrorKind::NotFound, "no config dir for calendar index");
  auto index = load_for_change(*dir);
  if (!index) return core::fail(std::move(index.error()));
  IndexEntry entry{std::string(summary), std::string(description), std::string(url), std::string(due)};
  // An entry as it stands already (an edit that kept the title) writes
  // nothing, unless a killed run left the calendar behind its index.
  auto held = index->events.find(std::string(id));
  if (held != index->events.end() && held->second == entry) return calendar_ics_write_if_stale(options, *index);
  index->events[std::string(id)] = std::move(entry);
  return save_and_render(options, *index);
}

core::Status calendar_ics_remove_event(const CalendarExportOptions& options, std::string_view id) {
  std::lock_guard lock(calendar_export_lock());
  const auto dir = export_dir(options);
  // With no folder there is nothing to remove, so this succeeds, whereas an upsert without a
  // folder fails. An unknown id likewise succeeds without a write.
  if (!dir) return core::ok();
  auto index = load_for_change(*dir);
  if (!index) return core::fail(std::move(index.error()));
  auto it = index->events.find(std::string(id));
  if (it == index->events.end()) return core::ok();
  index->events.erase(it);
  return save_and_render(options, *index);
}

void calendar_export_clear_temporaries(const CalendarExportOptions& options) {
  const auto dir = export_dir(options);
  if (!dir) return;
  core::remove_stale_temporary(temp_of(*dir, kCalendarIndexFile));
  core::remove_stale_temporary(temp_of(*dir, kCalendarIcsFile));
}

void calendar_export_clear_job(const CalendarExportOptions& options) {
  core::Status done = core::ok();
  {
    std::lock_guard lock(calendar_export_lock());
    // Both files are written empty rather than deleted, so the calendar stays in its place. The
    // old index is not loaded, and so an unusable one cannot block the clearing.
    done = save_and_render(options, CalendarIndex{});
  }
  if (!done) core::log::info(kExportLog, "[calendar] clear_all failed: {}", done.error().message);
}

// Decides whether a note is exported: deleted, completed and blank-due notes are not. Whether the
// due can be read is not checked here; an unreadable one enters the index but yields no event in
// the calendar.
std::optional<std::string> note_export_due(const notes::Note& note) {
  if (note.deleted_at || note.todo_completed || !note.todo_due || core::text::is_blank(*note.todo_due)) return {};
  return note.todo_due;
}

// Looks at the card alone. Whether its board is deleted is for the caller to decide, as the full
// sync does with its set of live boards.
std::optional<std::string> card_export_due(const boards::Card& card) {
  if (card.deleted_at || card.completed || !card.due || core::text::is_blank(*card.due)) return {};
  return card.due;
}

namespace {

// A folder given in the options also redirects the notes, so the export and its source stay in the
// same place.
notes::NotesFile export_notes_file(const CalendarExportOptions& options) {
  const auto dir = export_dir(options);
  return dir ? notes::NotesFile(*dir / "notes.json") : notes::notes_file();
}

}  // namespace

std::vector<ExportItem> backfill_note_items(const CalendarExportOptions& options) {
  std::vector<ExportItem> out;
  export_notes_file(options).read([&](const notes::NotesStore& store) {
    for (const auto& n : store.notes) {
      if (auto due = note_export_due(n)) out.push_back(calendar_note_item(n.id, n.title, *due));
    }
  });
  return out;
}

// The prefix keeps note ids and card ids apart in the one index. The full sync builds the same
// prefixes by hand for removals, so all these places must change together.
ExportItem calendar_note_item(std::string_view note_id, std::string_view title, std::string_view due) {
  return ExportItem{"quelby-note-" + std::string(note_id), core::text::is_blank(title) ? "Untitled task" : std::string(title),
                    "Quelby reminder", "quelby://note/" + std::string(note_id), std::string(due)};
}

ExportItem calendar_card_item(std::string_view card_id, std::string_view board_id, std::string_view title,
                              std::string_view due) {
  return ExportItem{"quelby-card-" + std::string(card_id), core::text::is_blank(title) ? "Task" : std::string(title),
                    "Quelby task", "quelby://card/" + std::string(board_id) + "/" + std::string(card_id),
                    std::string(due)};
}

std::vector<ExportItem> backfill_card_items(const boards::BoardsFile& boards) {
  std::vector<ExportItem> out;
  // Held until the return, because the store view and the cursor both refer to the locked store;
  // the returned items are copies.
  auto lock = boards::boards_lock(boards);
  const boards::BoardStore& store = lock.boards_store_view();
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

// The items are gathered first, so the boards lock is free again before the export lock is taken.
// Each upsert locks and saves by itself, and a failure is logged without stopping the rest.
// Nothing is removed here.
void calendar_export_backfill_job(const CalendarExportOptions& options, const boards::BoardsFile& boards) {
  for (const auto& item : backfill_note_items(options)) {
    if (auto s = calendar_ics_upsert_event(options, item.id, item.summary, item.description, item.url, item.due); !s) {
      // Cuts off the 12 characters of "quelby-note-" so that the log shows the bare id; the card
      // prefix below has the same length.
      core::log::info(kExportLog, "[calendar] backfill note {} failed: {}", item.id.substr(12), s.error().message);
    }
  }
  for (const auto& item : backfill_card_items(boards)) {
    if (auto s = calendar_ics_upsert_event(options, item.id, item.summary, item.description, item.url, item.due); !s) {
      core::log::info(kExportLog, "[calendar] backfill card {} failed: {}", item.id.substr(12), s.error().message);
    }
  }
}

// Brings the index in line with both stores in one write. Items with a due are put, those without
// one are erased, and a card on a deleted board only refreshes an entry it already has. Entries
// whose id is in neither store are not touched.
core::Status calendar_export_sync_with_stores(const CalendarExportOptions& options, const boards::BoardsFile& boards) {
  // What the stores say, read before the export's lock is taken (never
  // together with the boards lock).
  std::vector<ExportItem> wanted;        // written
  std::vector<ExportItem> where_present;  // written only over an entry
  std::vector<std::string> unwanted;     // removed
  export_notes_file(options).read([&](const notes::NotesStore& store) {
    for (const auto& n : store.notes) {
      if (auto due = note_export_due(n)) {
        wanted.push_back(calendar_note_item(n.id, n.title, *due));
      } else {
        unwanted.push_back("quelby-note-" + n.id);
      }
    }
  });
  {
    auto lock = boards::boards_lock(boards);
    const boards::BoardStore& store = lock.boards_store_view();
    std::unordered_set<std::string> live;
    for (const auto& b : store.boards) {
      if (!b.deleted_at) live.insert(b.id);
    }
    for (const auto& c : store.cards) {
      auto due = card_export_due(c);
      if (!due) {
        unwanted.push_back("quelby-card-" + c.id);
        continue;
      }
      (live.contains(c.board_id) ? wanted : where_present).push_back(calendar_card_item(c.id, c.board_id, c.title, *due));
    }
  }

  std::lock_guard lock(calendar_export_lock());
  const auto dir = export_dir(options);
  if (!dir) return core::fail(core::ErrorKind::NotFound, "no config dir for calendar index");
  // An index set aside as unusable below counts: the calendar then goes too.
  const bool had_index = core::regular_file_exists(*dir / std::string(kCalendarIndexFile));
  // Has to follow the existence check above, since this load may move the index file aside.
  auto index = load_for_change(*dir);
  if (!index) return core::fail(std::move(index.error()));
  bool changed = false;
  // The |= runs the erase for each id; a short-circuiting || would stop erasing after the first
  // hit.
  for (const auto& id : unwanted) changed |= index->events.erase(id) > 0;
  const auto put = [&](const ExportItem& item) {
    IndexEntry entry{item.summary, item.description, item.url, item.due};
    // The entry is passed as a copy, so it is still whole for the comparison and the move below
    // when the id already exists.
    auto [it, fresh] = index->events.try_emplace(item.id, entry);
    if (!fresh && it->second != entry) {
      it->second = std::move(entry);
      changed = true;
    }
    changed |= fresh;
  };
  for (const auto& item : where_present) {
    // Runs after the removals, so an id erased above is not taken for a present entry.
    if (index->events.contains(item.id)) put(item);
  }
  for (const auto& item : wanted) put(item);
  if (changed || (!had_index && !index->events.empty())) return save_and_render(options, *index);
  // With no index before and nothing to export, no files are created. With an unchanged index,
  // only the calendar is checked and rewritten if it lags behind.
  if (!had_index) return core::ok();
  return calendar_ics_write_if_stale(options, *index);
}

}  // namespace quelby::calendar
