#pragma once
// The iCalendar export of due dates: calendar-index.json (item id to title,
// description, link and due) and Quelby.ics rendered whole from it, both in
// the configuration folder. Every upsert and remove loads the index, changes
// it, saves it and renders the calendar under one process-wide lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/result.h"

namespace quelby::boards {
class BoardsFile;
struct Card;
}  // namespace quelby::boards
namespace quelby::notes {
struct Note;
}

namespace quelby::calendar {

inline constexpr std::string_view kCalendarIndexFile = "calendar-index.json";
inline constexpr std::string_view kCalendarIcsFile = "Quelby.ics";

struct IndexEntry {
  std::string summary;
  std::string description;
  std::string url;
  std::string due;
  bool operator==(const IndexEntry&) const = default;
};
inline auto record_fields(core::RecordTag<IndexEntry>) {
  return core::record_table<IndexEntry>("Entry", core::field("summary", &IndexEntry::summary).required(),
                                        core::field("description", &IndexEntry::description).required(),
                                        core::field("url", &IndexEntry::url).when_missing(std::string()),
                                        core::field("due", &IndexEntry::due).required());
}

// Ids in ascending byte order, which is also the order of the events.
struct CalendarIndex {
  std::map<std::string, IndexEntry> events;
};

struct IcsItem {
  std::string id;
  std::string summary;
  std::string description;
  std::string url;
  std::string due;
};

struct CalendarExportOptions {
  // The folder of both files. Unset: the configuration folder (none: the
  // operations fail, loading gives an empty index).
  std::optional<std::filesystem::path> dir;
  // Unix seconds for DTSTAMP. Unset: the system clock.
  std::function<std::int64_t()> now;
};

// The one lock over every load-change-save-render of the export.
std::mutex& calendar_export_lock();

// A missing file is an empty index. An unreadable one is moved aside
// ("calendar-index.json.corrupt-<UTC time>") and counts as empty; one that
// cannot be read at all counts as empty here and fails the changes below.
CalendarIndex calendar_index_load(const CalendarExportOptions& options);
// Pretty JSON, two-space indent, no trailing newline, via calendar-index.tmp.
core::Status calendar_index_save(const CalendarExportOptions& options, const CalendarIndex& index);
// Quelby.ics from the index, via Quelby.tmp.
core::Status calendar_ics_write_file(const CalendarExportOptions& options, const CalendarIndex& index);
// The same, unless the file already holds that rendering (its DTSTAMP
// aside): a run killed between the index's save and this write left the
// calendar behind the index.
core::Status calendar_ics_write_if_stale(const CalendarExportOptions& options, const CalendarIndex& index);
// The target's extension replaced by "tmp" as the temporary, then renamed.
core::Status calendar_file_write_atomic(const std::filesystem::path& target, std::string_view bytes);

// A TEXT value: backslash, ";" and "," get a backslash before them, a line
// feed becomes backslash-n, every other control character (0x00-0x08,
// 0x0B-0x1F, 0x7F; CR included) is dropped.
std::string ics_escape_text(std::string_view text);
struct UtcFields {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
UtcFields utc_fields_from_unix_secs(std::uint64_t secs);
// One event; nothing for a due notes::read_due_time does not read (such an
// item is left out of the calendar; the setters refuse it).
std::string ics_write_vevent(const IcsItem& item, std::int64_t now);
std::string ics_render_calendar(const std::vector<IcsItem>& items, std::int64_t now);

core::Status calendar_ics_upsert_event(const CalendarExportOptions& options, std::string_view id,
                                       std::string_view summary, std::string_view description, std::string_view url,
                                       std::string_view due);
core::Status calendar_ics_remove_event(const CalendarExportOptions& options, std::string_view id);

// Removes calendar-index.tmp and Quelby.tmp when a run before this one
// left them (a kill during a write).
void calendar_export_clear_temporaries(const CalendarExportOptions& options);

// The clear command's job: an empty index, then the calendar from it.
void calendar_export_clear_job(const CalendarExportOptions& options);

// What the back-fill exports, as the notes and boards sides form it.
struct ExportItem {
  std::string id;
  std::string summary;
  std::string description;
  std::string url;
  std::string due;
};
// The open to-do notes with a due date, in store order.
std::vector<ExportItem> backfill_note_items(const CalendarExportOptions& options);
// The open cards with a due date of the live boards, in store order, read
// under the boards lock (released before anything is exported).
std::vector<ExportItem> backfill_card_items(const boards::BoardsFile& boards);
// Upserts every note item, then every card item; a failure is logged and
// the next item follows. Never removes.
void calendar_export_backfill_job(const CalendarExportOptions& options, const boards::BoardsFile& boards);

// The note's due text when it qualifies for an entry (live, not completed,
// a due that is not blank); nothing means: remove its entry.
std::optional<std::string> note_export_due(const notes::Note& note);
// The same for a card (its board is not looked at).
std::optional<std::string> card_export_due(const boards::Card& card);

// The export brought in step with the stores, for the start of a run after
// one whose jobs may not all have run (a kill): every qualifying note and
// every qualifying card of a live board written as it stands (a qualifying
// card of another board only where it has an entry), and the entries of
// notes and cards that no longer qualify removed. Items the stores do not
// hold are left alone: a store that could not be read holds none. One save,
// and none when the export is in step already.
core::Status calendar_export_sync_with_stores(const CalendarExportOptions& options, const boards::BoardsFile& boards);

// A note's export item from its fields.
ExportItem calendar_note_item(std::string_view note_id, std::string_view title, std::string_view due);
// A card's export item from its fields.
ExportItem calendar_card_item(std::string_view card_id, std::string_view board_id, std::string_view title,
                              std::string_view due);

}  // namespace quelby::calendar
