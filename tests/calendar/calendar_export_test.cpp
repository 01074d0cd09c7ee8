/*
 * Runs the calendar export against real files in a temporary folder and compares what it leaves
 * there. Events are kept in calendar-index.json, and Quelby.ics is rendered from that index, so
 * many tests look at both files after one call. Some tests add and remove single events, also from
 * several threads at once; others fill notes.json and boards.json and let the backfill or the
 * start-up sync derive the events. Two tests hand the calendar to an outside reader to learn what
 * a calendar program makes of it. The clock is fixed, which lets rendered text be compared
 * exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "boards/boards_store.h"
#include "boards/card_ops.h"
#include "calendar/calendar_export.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_store.h"
#include "support/fixture_reader.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::calendar {
namespace {

constexpr std::int64_t kStamp = 1714555800;  // 2024-05-01T09:30:00Z

boards::Card export_card(std::string id, std::string board, std::string title, std::optional<std::string> due) {
  boards::Card c;
  c.id = std::move(id);
  c.board_id = std::move(board);
  c.column_id = "todo";
  c.title = std::move(title);
  c.due = std::move(due);
  c.created_at = c.updated_at = "1";
  return c;
}

// A note of notes.json with the fields it is given besides its own.
std::string note_json(const std::string& id, const std::string& title, const std::string& more) {
  // The text is put together without escaping, and `more` follows a comma: it has to hold at least
  // one field, or the JSON would be invalid.
  return R"({"id":")" + id + R"(","title":")" + title +
         R"(","content":"","notebook_id":"default","created_at":"1","updated_at":"1","source":"Manual","tags":[],)" +
         more + "}";
}

std::filesystem::file_time_type an_hour_ago() {
  // Used to backdate files, so that a rewrite shows in the write time even where the file system
  // keeps coarse times.
  return std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
}

class Export : public ::testing::Test {
protected:
  // Each call builds new options for the same folder and clock, so the tests' calls share their
  // state through the files.
  CalendarExportOptions options() const {
    CalendarExportOptions o;
    o.dir = dir_.path();
    o.now = [] { return kStamp; };
    return o;
  }
  std::string ics() const { return test::read_file(dir_ / "Quelby.ics"); }
  // notes.json with these notes, and boards.json with the live board b1,
  // the deleted board b2 and these cards.
  boards::BoardsFile seed_stores(const std::vector<std::string>& notes, std::vector<boards::Card> cards) const {
    std::string list;
    // A comma goes before each note but the first.
    for (const auto& n : notes) list += (list.empty() ? "" : ",") + n;
    // Written as text, so a test can give a note any state directly, such as being deleted or
    // completed.
    test::write_file(dir_ / "notes.json", R"({"notes":[)" + list +
                                              R"(],"notebooks":[{"id":"default","name":"Default","created_at":"1","updated_at":"1"}]})");
    const boards::BoardsFile file(dir_ / "boards.json");
    boards::BoardStore store;
    store.boards.push_back(boards::Board{"b1", "Live", {}, {}, {}, "1", "1", {}});
    // The last field marks the board as deleted; b1 above leaves it empty.
    store.boards.push_back(boards::Board{"b2", "Gone", {}, {}, {}, "1", "1", std::string("2")});
    store.cards = std::move(cards);
    auto lock = boards::boards_lock(file);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // one.
    EXPECT_TRUE(lock.boards_store_save(store));
    return file;
  }
  std::string index() const { return test::read_file(dir_ / "calendar-index.json"); }
  // The lines of the one event for a due text.
  static std::vector<std::string> lines_for(const std::string& due, const std::string& summary = "S",
                                            const std::string& description = "", const std::string& url = "") {
    // The stamp is fixed, so the lines depend on the arguments alone.
    const std::string text = ics_write_vevent(IcsItem{"id-1", summary, description, url, due}, kStamp);
    std::vector<std::string> out;
    // Relies on each line ending in CR LF, the last one too. A due that cannot be written gives an
    // empty text and so an empty list.
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find("\r\n", at);
      out.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    return out;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    // Compares whole lines, so "DTSTART:20240501T093000Z" does not match a longer line that
    // contains it.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  test::TempDir dir_;
};

TEST_F(Export, AnUpsertCreatesBothFiles) {
  ASSERT_TRUE(calendar_ics_upsert_event(options(), "quelby-note-n1", "Buy milk, eggs; bread", "Quelby reminder",
                                        " quelby://note/n1 ", "2024-05-01T09:30:00Z"));
  // The index keeps the values as given: the summary is unescaped and the address still has its
  // blanks.
  EXPECT_EQ(index(), "{\n  \"events\": {\n    \"quelby-note-n1\": {\n      \"summary\": \"Buy milk, eggs; bread\",\n"
                     "      \"description\": \"Quelby reminder\",\n      \"url\": \" quelby://note/n1 \",\n"
                     "      \"due\": \"2024-05-01T09:30:00Z\"\n    }\n  }\n}");
  // In the calendar the same values are prepared for the format: comma and semicolon are escaped,
  // the address is trimmed, and an event with a time lasts one hour, 09:30 to 10:30. DTSTAMP comes
  // from the fixed clock.
  EXPECT_EQ(ics(),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quelby//Reminders//EN\r\nCALSCALE:GREGORIAN\r\n"
            "METHOD:PUBLISH\r\nX-WR-CALNAME:Quelby\r\nBEGIN:VEVENT\r\nUID:quelby-note-n1\r\nDTSTAMP:20240501T093000Z\r\n"
            "DTSTART:20240501T093000Z\r\nDTEND:20240501T103000Z\r\nSUMMARY:Buy milk\\, eggs\\; bread\r\n"
            "DESCRIPTION:Quelby reminder\r\nURL:quelby://note/n1\r\nTRANSP:TRANSPARENT\r\nEND:VEVENT\r\n"
            "END:VCALENDAR\r\n");
  // Both files are written through a temporary, which must be gone after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calendar-index.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Quelby.tmp"));

  // The same id again replaces; cards sort before notes.
  ASSERT_TRUE(calendar_ics_upsert_event(options(), "quelby-note-n1", "Second", "", "", "2024-05-01"));
  ASSERT_TRUE(calendar_ics_upsert_event(options(), "quelby-card-c1", "Card", "Quelby task", "", "2024-05-02"));
  const auto loaded = calendar_index_load(options());
  // Three upserts but two events: the second call had the id of the first and took its place.
  ASSERT_EQ(loaded.events.size(), 2u);
  EXPECT_EQ(loaded.events.at("quelby-note-n1").summary, "Second");
  const std::string text = ics();
  // The order follows the ids, not the time of adding: the card was added last and still comes
  // first.
  EXPECT_LT(text.find("UID:quelby-card-c1"), text.find("UID:quelby-note-n1"));
}

TEST_F(Export, DueTextsBecomeTimedOrAllDayEvents) {
  // The end is exclusive, so an all-day event ends on the next day, across a month or year if need
  // be: 2024-12-31 ends on 20250101. A time with hour and minute zero counts as all-day even with
  // seconds, as 00:00:05 shows, and fractions of a second are dropped.
  struct Case {
    std::string due;
    std::string start;
    std::string end;
  } cases[] = {
      {"2024-05-01", "DTSTART;VALUE=DATE:20240501", "DTEND;VALUE=DATE:20240502"},
      {"2024-05-01T09:30:00Z", "DTSTART:20240501T093000Z", "DTEND:20240501T103000Z"},
      {"2024-05-01T00:00:00Z", "DTSTART;VALUE=DATE:20240501", "DTEND;VALUE=DATE:20240502"},
      {"2024-12-31T00:00:05Z", "DTSTART;VALUE=DATE:20241231", "DTEND;VALUE=DATE:20250101"},
      {"2024-02-28T23:30:00Z", "DTSTART:20240228T233000Z", "DTEND:20240229T003000Z"},
      {"2024-05-01T09:30:00.123Z", "DTSTART:20240501T093000Z", "DTEND:20240501T103000Z"},
      // Offsets are converted to UTC.
      {"2024-05-01T11:30:00+02:00", "DTSTART:20240501T093000Z", "DTEND:20240501T103000Z"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.due);
    const auto lines = lines_for(c.due);
    EXPECT_TRUE(has(lines, c.start));
    EXPECT_TRUE(has(lines, c.end));
  }
  // Unreadable dues are left out, never put on 1970-01-01.
  for (const char* due : {"2024-05-01T09:30", "soon", "", "2024-13-45"}) {
    SCOPED_TRACE(due);
    // No zone, no date, nothing at all, and a month 13: each gives an empty text in place of an
    // event.
    EXPECT_EQ(ics_write_vevent(IcsItem{"x", "S", "", "", due}, kStamp), "");
  }
}

TEST_F(Export, TextIsEscapedAndIdsCannotInjectLines) {
  // Backslash, semicolon and comma each get a backslash, and CR LF together become a single \n
  // escape, not two.
  EXPECT_EQ(ics_escape_text("a\\b;c,d\r\ne"), "a\\\\b\\;c\\,d\\ne");
  auto lines = lines_for("2024-05-01", "", "line one\r\nline two", "   ");
  // An empty summary still writes its line, while an empty description and a blank address leave
  // theirs out.
  EXPECT_TRUE(has(lines, "SUMMARY:"));
  EXPECT_TRUE(has(lines, "DESCRIPTION:line one\\nline two"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("URL"); }), 0);
  lines = lines_for("2024-05-01", "S", "", "");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("DESCRIPTION"); }), 0);

  // The id and the address are not escaped like text; line breaks are removed from them. The rest
  // of the value then stays on its own line and cannot start a new property or event.
  const std::string text = ics_write_vevent(
      IcsItem{"x\r\nBEGIN:VEVENT\r\nSUMMARY:forged", "S", "", "quelby://n\r\nATTACH:evil", "2024-05-01"}, kStamp);
  EXPECT_NE(text.find("UID:xBEGIN:VEVENTSUMMARY:forged\r\n"), std::string::npos);
  EXPECT_NE(text.find("URL:quelby://nATTACH:evil\r\n"), std::string::npos);
  // The word ATTACH may occur within the address, but not at the start of a line.
  EXPECT_EQ(text.find("\r\nATTACH"), std::string::npos);
}

// What a calendar program reads (python3-icalendar): titles keep their
// text but not their control characters, escapes come back as written, and
// dates and times land where they should.
TEST_F(Export, ACalendarProgramReadsEveryEventAsWritten) {
  // The literal is split because a \x escape takes in all hex digits that follow: "\x07esc" would
  // read the e as part of the number. The same goes for the digit 1 after \x01 and \x1f below.
  ASSERT_TRUE(calendar_ics_upsert_event(options(), "quelby-card-c1", "bell\x07" "esc\x1b[31mred\x7f\ttab", "Quelby task",
                                        "quelby://card/b1/c1", "2026-12-25"));
  ASSERT_TRUE(calendar_ics_upsert_event(options(), "quelby-note-n\x01" "1", "a;b,c\\d \xC3\xA9", "line one\r\nline two\x0c",
                                        "quelby://note/n\x1f" "1", "2026-12-25T09:30:00Z"));
  const nlohmann::json read = test::read_with_fixture("read_ics.py", dir_ / "Quelby.ics");
  // BEL, ESC, DEL and the form feed are gone while the tab stays; of the colour sequence the plain
  // "[31m" remains. The control characters inside the note's id and address are dropped as well,
  // which makes the uid "quelby-note-n1".
  EXPECT_EQ(read, nlohmann::json::parse(R"({"name": "Quelby", "events": [
      {"uid": "quelby-card-c1", "summary": "bellesc[31mred\ttab", "description": "Quelby task",
       "url": "quelby://card/b1/c1", "start": "2026-12-25", "end": "2026-12-26", "duration": null},
      {"uid": "quelby-note-n1", "summary": "a;b,c\\d \u00e9", "description": "line one\nline two",
       "url": "quelby://note/n1", "start": "2026-12-25T09:30:00+00:00", "end": "2026-12-25T10:30:00+00:00",
       "duration": null}]})"));
}

// The roads that set a due (a note's to-do due, a card's due) take exactly
// the dues the export writes: every form they take is in Quelby.ics as a
// calendar program reads it, and what it could not write is refused.
TEST_F(Export, EveryDueTheSettersTakeACalendarProgramReads) {
  // `stored` is the text the setters keep, and `start` and `end` are what the reader reports. An
  // `end` beginning with P is a length in seconds, for events written without an end.
  struct Accepted {
    std::string given;
    std::string stored;
    std::string start;
    std::string end;
  };
  // The due is stored in the form it was given, apart from blanks around it; fractions and offsets
  // stay. An end in the year 10000 would need five digits: 22:59:59 on the last day still ends at
  // 23:59:59, while 23:30 is written with a length of 3600 seconds and the whole day with 86400.
  const std::vector<Accepted> accepted = {
      {"1970-01-01", "1970-01-01", "1970-01-01", "1970-01-02"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01", "1970-01-02"},
      {"1970-01-01T09:30:00Z", "1970-01-01T09:30:00Z", "1970-01-01T09:30:00+00:00", "1970-01-01T10:30:00+00:00"},
      {" 2026-12-25T09:30:00.250Z ", "2026-12-25T09:30:00.250Z", "2026-12-25T09:30:00+00:00",
       "2026-12-25T10:30:00+00:00"},
      {"2026-12-25T09:30:00+00:00", "2026-12-25T09:30:00+00:00", "2026-12-25T09:30:00+00:00",
       "2026-12-25T10:30:00+00:00"},
      {"2026-12-25T09:30:00-00:00", "2026-12-25T09:30:00-00:00", "2026-12-25T09:30:00+00:00",
       "2026-12-25T10:30:00+00:00"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", "2024-02-29T23:59:59+00:00", "2024-03-01T00:59:59+00:00"},
      // Past the system clock's own range (2262-04-11), to the last day of
      // four-digit years, whose end is given as a length.
      {"2262-04-12", "2262-04-12", "2262-04-12", "2262-04-13"},
      {"2300-01-01", "2300-01-01", "2300-01-01", "2300-01-02"},
      {"3000-06-15T12:00:00Z", "3000-06-15T12:00:00Z", "3000-06-15T12:00:00+00:00", "3000-06-15T13:00:00+00:00"},
      {"9999-12-30", "9999-12-30", "9999-12-30", "9999-12-31"},
      {"9999-12-31T22:59:59Z", "9999-12-31T22:59:59Z", "9999-12-31T22:59:59+00:00", "9999-12-31T23:59:59+00:00"},
      {"9999-12-31", "9999-12-31", "9999-12-31", "P86400"},
      {"9999-12-31T23:30:00Z", "9999-12-31T23:30:00Z", "9999-12-31T23:30:00+00:00", "P3600"},
  };
  // What neither the setters nor the calendar export read: before 1970, a
  // leap second, lower-case "t" or "z", a year of five digits.
  const std::vector<std::string> refused = {"1969-12-31T23:59:59Z", "1969-07-20",           "0001-01-01T09:00:00Z",
                                            "2026-03-01T09:30:60Z", "2026-06-30T23:59:60Z", "2026-03-01t09:30:00Z",
                                            "2026-03-01T09:30:00z", "10000-01-01"};
  std::vector<std::string> notes;
  std::vector<boards::Card> cards;
  // One note and one card for each due, both lists under one numbering: the 14 accepted dues use 0
  // to 13 and the 8 refused ones 14 to 21.
  for (std::size_t i = 0; i < accepted.size() + refused.size(); ++i) {
    notes.push_back(note_json("n" + std::to_string(i), "Note", R"("is_todo":true)"));
    cards.push_back(export_card("c" + std::to_string(i), "b1", "Card", std::nullopt));
  }
  const auto boards_file = seed_stores(notes, cards);
  // Opened on the file seed_stores() has just written, so the setter changes the same notes the
  // backfill reads later.
  const notes::NotesFile notes_file(dir_ / "notes.json");
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    SCOPED_TRACE(accepted[i].given);
    // Each due goes through both setters, which must agree on what they take and on what they
    // store.
    auto note = notes::notes_set_todo_due(notes_file, "n" + std::to_string(i), accepted[i].given);
    ASSERT_TRUE(note) << note.error().message;
    EXPECT_EQ(note->todo_due, accepted[i].stored);
    auto card = boards::set_card_due(boards_file, "c" + std::to_string(i), accepted[i].given);
    ASSERT_TRUE(card) << card.error().message;
    EXPECT_EQ(card->due, accepted[i].stored);
  }
  for (std::size_t j = 0; j < refused.size(); ++j) {
    SCOPED_TRACE(refused[j]);
    // Continues the numbering after the accepted dues, so these notes and cards have had no due
    // before.
    const std::string n = std::to_string(accepted.size() + j);
    auto note = notes::notes_set_todo_due(notes_file, "n" + n, refused[j]);
    auto card = boards::set_card_due(boards_file, "c" + n, refused[j]);
    EXPECT_FALSE(note) << "taken";
    EXPECT_FALSE(card) << "taken";
    // A result that holds a value has no error to look at, so the messages are compared only when
    // both were refused.
    if (note || card) continue;
    // The message repeats the text as given and adds a reason in brackets; the card's message has
    // to be the very same.
    EXPECT_TRUE(note.error().message.starts_with("Invalid due time: " + refused[j] + " (")) << note.error().message;
    EXPECT_EQ(card.error().message, note.error().message);
  }
  calendar_export_backfill_job(options(), boards_file);
  const nlohmann::json read = test::read_with_fixture("read_ics.py", dir_ / "Quelby.ics");
  std::map<std::string, std::pair<std::string, std::string>> events;
  for (const auto& e : read["events"]) {
    // Without an end the length takes its place: a duration of 86400 becomes "P86400", the form
    // used in the table above.
    events[e["uid"]] = {e["start"], e["end"].is_null() ? "P" + e["duration"].dump() : e["end"].get<std::string>()};
  }
  // 28 events for the 14 accepted dues. The refused ones left their notes and cards undated, so
  // none of those appears.
  EXPECT_EQ(events.size(), 2 * accepted.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    SCOPED_TRACE(accepted[i].given);
    const std::pair<std::string, std::string> want{accepted[i].start, accepted[i].end};
    // An event that is missing reads here as two empty strings and fails the comparison under its
    // own trace.
    EXPECT_EQ(events["quelby-note-n" + std::to_string(i)], want);
    EXPECT_EQ(events["quelby-card-c" + std::to_string(i)], want);
  }
}

TEST_F(Export, RemoveAndClear) {
  ASSERT_TRUE(calendar_ics_upsert_event(options(), "quelby-note-a", "A", "d", "", "2024-05-01"));
  const auto before = std::filesystem::last_write_time(dir_ / "Quelby.ics");
  const std::string index_before = index();
  // Removing an id that is not there succeeds and writes neither file, which the write time and
  // the index text show.
  ASSERT_TRUE(calendar_ics_remove_event(options(), "quelby-note-missing"));
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "Quelby.ics"), before);
  EXPECT_EQ(index(), index_before);
  ASSERT_TRUE(calendar_ics_remove_event(options(), "quelby-note-a"));
  EXPECT_TRUE(calendar_index_load(options()).events.empty());

  ASSERT_TRUE(calendar_ics_upsert_event(options(), "quelby-note-b", "B", "d", "", "2024-05-01"));
  // Clearing keeps both files and empties them: an index without events and a calendar with
  // nothing but its header.
  calendar_export_clear_job(options());
  EXPECT_EQ(index(), "{\n  \"events\": {}\n}");
  EXPECT_EQ(ics(),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quelby//Reminders//EN\r\nCALSCALE:GREGORIAN\r\n"
            "METHOD:PUBLISH\r\nX-WR-CALNAME:Quelby\r\nEND:VCALENDAR\r\n");
}

// Each of `threads` threads runs `work(thread, i)` for i below `per_thread`,
// all starting together.
void calendar_export_all_at_once(int threads, int per_thread, const std::function<void(int, int)>& work) {
  // The latch lets the threads go once all have arrived, so that their calls really overlap.
  std::latch start(threads);
  // Declared after the latch and so destroyed first: the jthreads join there, before the latch and
  // `work` go out of use.
  std::vector<std::jthread> running;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value, because the loop has moved on by the time the thread
    // reads it.
    running.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < per_thread; ++i) work(t, i);
    });
  }
}

std::size_t uid_lines(const std::string& ics) {
  std::size_t n = 0;
  // The line break before UID is part of the search, so the same letters inside a title or
  // description are not counted.
  for (auto at = ics.find("\r\nUID:"); at != std::string::npos; at = ics.find("\r\nUID:", at + 1)) ++n;
  return n;
}

TEST_F(Export, TwoHundredUpsertsAtOnceAllStay) {
  // 8 threads with 25 events each make 200 different ids. Every upsert changes the same two files,
  // so if two of them loaded the same index and both saved it, one event would be lost.
  calendar_export_all_at_once(8, 25, [&](int t, int i) {
    const std::string id = "quelby-note-" + std::to_string(t) + "-" + std::to_string(i);
    EXPECT_TRUE(calendar_ics_upsert_event(options(), id, "S", "d", "", "2024-05-01")) << id;
  });
  const auto loaded = calendar_index_load(options());
  EXPECT_EQ(loaded.events.size(), 200u);
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 25; ++i) {
      EXPECT_TRUE(loaded.events.contains("quelby-note-" + std::to_string(t) + "-" + std::to_string(i)));
    }
  }
  // The calendar must have all of them too: it has to come from the final index, not from that of
  // a slower, earlier call.
  EXPECT_EQ(uid_lines(ics()), 200u);
}

TEST_F(Export, UpsertsAndRemovesAtOnceEachTakeEffect) {
  for (int i = 0; i < 100; ++i) {
    const std::string id = "quelby-note-old" + std::to_string(i);
    ASSERT_TRUE(calendar_ics_upsert_event(options(), id, "O", "d", "", "2024-05-01"));
  }
  // Even threads remove the old events, odd ones add new ones.
  calendar_export_all_at_once(8, 25, [&](int t, int i) {
    // Threads 0 and 1 share the numbers 0 to 24, threads 2 and 3 the numbers 25 to 49, up to 99.
    // Each old event is thus removed once and each new one added once.
    const std::string n = std::to_string(t / 2 * 25 + i);
    if (t % 2 == 0) {
      EXPECT_TRUE(calendar_ics_remove_event(options(), "quelby-note-old" + n)) << n;
    } else {
      EXPECT_TRUE(calendar_ics_upsert_event(options(), "quelby-note-new" + n, "N", "d", "", "2024-05-01")) << n;
    }
  });
  const auto loaded = calendar_index_load(options());
  // 100 old events out and 100 new ones in. The loop below checks them by name, as the number
  // alone could hide one of each kind going wrong.
  EXPECT_EQ(loaded.events.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(loaded.events.contains("quelby-note-old" + std::to_string(i))) << i;
    EXPECT_TRUE(loaded.events.contains("quelby-note-new" + std::to_string(i))) << i;
  }
  EXPECT_EQ(uid_lines(ics()), 100u);
}

TEST_F(Export, AnUnreadableIndexIsKeptAsideNotLost) {
  // This entry has no due, which makes the index unreadable. Loading alone answers with no events
  // and puts the file aside.
  test::write_file(dir_ / "calendar-index.json", R"({"events":{"quelby-note-a":{"summary":"A","description":"d"}}})");
  EXPECT_TRUE(calendar_index_load(options()).events.empty());
  // Here the summary appears twice in one entry. This time an upsert meets the file, and it has to
  // go on with an empty index and save its own event.
  test::write_file(dir_ / "calendar-index.json", R"({"events":{"a":{"summary":"A","summary":"B","description":"d","due":"x"}}})");
  ASSERT_TRUE(calendar_ics_upsert_event(options(), "quelby-note-new", "N", "d", "", "2024-05-01"));
  const auto loaded = calendar_index_load(options());
  ASSERT_EQ(loaded.events.size(), 1u);
  EXPECT_TRUE(loaded.events.contains("quelby-note-new"));
  std::size_t kept = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
    // Adds one for each name that matches. Both unreadable files must still be there, so the
    // second must not take the name of the first, although the clock stands still.
    kept += e.path().filename().string().starts_with("calendar-index.json.corrupt-");
  }
  EXPECT_EQ(kept, 2u);
  // An entry without `url` reads with an empty one.
  test::write_file(dir_ / "calendar-index.json", R"({"events":{"a":{"summary":"A","description":"d","due":"2024-05-01"}},"v":1})");
  // The extra key beside "events" does not make the file unreadable either; otherwise the entry
  // would be missing and at() would throw.
  EXPECT_EQ(calendar_index_load(options()).events.at("a").url, "");
}

TEST_F(Export, AFileWhereTheFolderShouldBeFailsTheUpsert) {
  CalendarExportOptions o = options();
  // The folder's path names a plain file, so nothing can be created under it, and the upsert has
  // to report that.
  o.dir = dir_ / "file";
  test::write_file(dir_ / "file", "x");
  EXPECT_FALSE(calendar_ics_upsert_event(o, "a", "A", "d", "", "2024-05-01"));
}

TEST_F(Export, BackfillTakesOpenDatedNotesThenCards) {
  // Open and dated would qualify; the completed field alone keeps this card out.
  auto done = export_card("c4", "b1", "Done", "2024-05-03");
  done.completed = "2";
  const auto boards_file = seed_stores(
      {note_json("n1", "  ", R"("todo_due":"2024-05-01T09:30:00Z")"),
       note_json("n2", "Trash", R"("todo_due":"2024-05-01","deleted_at":"2")"),
       note_json("n3", "Done", R"("todo_due":"2024-05-01","todo_completed":"2")"),
       note_json("n4", "Blank", R"("todo_due":"  ")")},
      {export_card("c1", "b1", "", "2024-05-03"), export_card("c2", "b2", "On a deleted board", "2024-05-03"),
       export_card("c3", "b1", "No due", std::nullopt), done});
  // Only n1 and c1 qualify. The others are in the trash, completed, without a usable due (a blank
  // one counts as none) or on the deleted board b2.
  calendar_export_backfill_job(options(), boards_file);
  const auto loaded = calendar_index_load(options());
  ASSERT_EQ(loaded.events.size(), 2u);
  // Blank titles get a stand-by text, and it differs: "Untitled task" for a note, "Task" for a
  // card. The card's address names its board as well.
  EXPECT_EQ(loaded.events.at("quelby-note-n1"),
            (IndexEntry{"Untitled task", "Quelby reminder", "quelby://note/n1", "2024-05-01T09:30:00Z"}));
  EXPECT_EQ(loaded.events.at("quelby-card-c1"), (IndexEntry{"Task", "Quelby task", "quelby://card/b1/c1", "2024-05-03"}));
}

// What a run killed before its jobs ran leaves: entries behind the stores.
// The start-up sync writes what qualifies, removes what no longer does,
// leaves what the stores do not hold, and writes nothing when in step.
TEST_F(Export, TheStartUpSyncBringsTheExportInStepWithTheStores) {
  const auto boards_file = seed_stores(
      {note_json("n1", "Moved", R"("todo_due":"2024-05-09T08:00:00Z")"),
       note_json("n2", "Trash", R"("todo_due":"2024-05-01","deleted_at":"2")"),
       note_json("n3", "Done", R"("todo_due":"2024-05-01","todo_completed":"2")"),
       note_json("n4", "New", R"("todo_due":"2024-05-04")")},
      {export_card("c1", "b1", "Fresh", "2024-05-03"), export_card("c2", "b2", "Renamed", "2024-05-03"),
       export_card("c3", "b1", "Undated", std::nullopt), export_card("c5", "b2", "Never exported", "2024-05-03")});
  // The export as the killed run left it.
  for (const auto& [id, title, due] : std::vector<std::array<std::string, 3>>{
           {"quelby-note-n1", "Moved", "2024-05-01"},
           {"quelby-note-n2", "Trash", "2024-05-01"},
           {"quelby-note-n3", "Done", "2024-05-01"},
           {"quelby-note-elsewhere", "Not in the store", "2024-05-01"},
           {"quelby-card-c2", "Old name", "2024-05-03"},
           {"quelby-card-c3", "Undated", "2024-05-01"}}) {
    // Goes through the normal upsert, so index and calendar agree with each other and are behind
    // the stores only.
    ASSERT_TRUE(calendar_ics_upsert_event(options(), id, title, "d", "", due));
  }

  ASSERT_TRUE(calendar_export_sync_with_stores(options(), boards_file));
  auto events = calendar_index_load(options()).events;
  std::vector<std::string> ids;
  for (const auto& [id, e] : events) ids.push_back(id);
  // n2, n3 and c3 no longer qualify and are gone; c1 and n4 are new. Being on the deleted board b2
  // does not remove c2, which is already exported and gets its new name, but it keeps c5 from
  // being added. The note the store does not know stays.
  EXPECT_EQ(ids, (std::vector<std::string>{"quelby-card-c1", "quelby-card-c2", "quelby-note-elsewhere",
                                           "quelby-note-n1", "quelby-note-n4"}));
  EXPECT_EQ(events.at("quelby-note-n1"),
            (IndexEntry{"Moved", "Quelby reminder", "quelby://note/n1", "2024-05-09T08:00:00Z"}));
  EXPECT_EQ(events.at("quelby-card-c2").summary, "Renamed");
  EXPECT_EQ(events.at("quelby-card-c1"), (IndexEntry{"Fresh", "Quelby task", "quelby://card/b1/c1", "2024-05-03"}));
  const std::string calendar = ics();
  // The new due must have reached the calendar and not just the index.
  EXPECT_NE(calendar.find("UID:quelby-note-n1\r\nDTSTAMP:20240501T093000Z\r\nDTSTART:20240509T080000Z\r\n"),
            std::string::npos);
  EXPECT_EQ(calendar.find("UID:quelby-note-n2"), std::string::npos);

  // In step: a later start writes neither file, whatever its clock says.
  std::filesystem::last_write_time(dir_ / "calendar-index.json", an_hour_ago());
  std::filesystem::last_write_time(dir_ / "Quelby.ics", an_hour_ago());
  // Read back rather than kept from the call that set it, since the file system may round the time
  // it stores.
  const auto index_time = std::filesystem::last_write_time(dir_ / "calendar-index.json");
  const auto ics_time = std::filesystem::last_write_time(dir_ / "Quelby.ics");
  CalendarExportOptions later = options();
  // A rendering an hour later would differ in its DTSTAMP lines. That difference alone must not
  // count as being out of step.
  later.now = [] { return kStamp + 3600; };
  ASSERT_TRUE(calendar_export_sync_with_stores(later, boards_file));
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "calendar-index.json"), index_time);
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "Quelby.ics"), ics_time);

  // Killed between the index's save and the calendar's write: the calendar
  // is rendered again from the index.
  test::write_file(dir_ / "Quelby.ics", ics_render_calendar({}, kStamp));
  // The calendar now has no events while the index still holds five, so the sync has to notice the
  // gap from the calendar itself.
  ASSERT_TRUE(calendar_export_sync_with_stores(later, boards_file));
  // The index was right already and is not written again.
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "calendar-index.json"), index_time);
  EXPECT_NE(ics().find("UID:quelby-note-n4"), std::string::npos);
  // 10:30 is the later clock, which shows that this run rendered the calendar.
  EXPECT_NE(ics().find("DTSTAMP:20240501T103000Z"), std::string::npos);
}

// A kill during a write leaves the temporary of that file; the next run's
// first load clears both.
TEST_F(Export, TemporariesAKilledRunLeftGoAtTheFirstLoad) {
  for (const char* temp : {"calendar-index.tmp", "Quelby.tmp"}) {
    // Half a JSON text, as a write that was cut off would leave it; the next line makes it an hour
    // old.
    test::write_file(dir_ / temp, "{\"half\": ");
    std::filesystem::last_write_time(dir_ / temp, an_hour_ago());
  }
  (void)calendar_index_load(options());
  // Loading the index clears the calendar's temporary as well as its own.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calendar-index.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Quelby.tmp"));
}

TEST(UtcFields, LeapYearsAndCenturies) {
  // The time in seconds, then the fields expected for it. 2000 is a leap year because 400 divides
  // it, so it has a February 29. 2100 is not: the second after 23:59:59 on February 28 is already
  // March 1.
  struct Case {
    std::uint64_t secs;
    std::int64_t y;
    unsigned m, d, hh, mm, ss;
  } cases[] = {{0, 1970, 1, 1, 0, 0, 0},
               {951782400, 2000, 2, 29, 0, 0, 0},
               {4107542399, 2100, 2, 28, 23, 59, 59},
               {4107542400, 2100, 3, 1, 0, 0, 0},
               {1714555805, 2024, 5, 1, 9, 30, 5}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.secs);
    // The first case is zero, the lowest value the unsigned argument can take, and must give the
    // first second of 1970.
    const auto f = utc_fields_from_unix_secs(c.secs);
    EXPECT_EQ(f.year, c.y);
    EXPECT_EQ(f.month, c.m);
    EXPECT_EQ(f.day, c.d);
    EXPECT_EQ(f.hour, c.hh);
    EXPECT_EQ(f.minute, c.mm);
    EXPECT_EQ(f.second, c.ss);
  }
}

}  // namespace
}  // namespace quelby::calendar
