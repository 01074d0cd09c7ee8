// The calendar export of the real program killed with SIGKILL right after a
// burst of due-date changes: the commands had answered, but the export's
// jobs had not all run. Once the next run has started, Quelby.ics holds
// every change the commands acknowledged, as an independent iCalendar
// reader (python3-icalendar) sees the file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quelby_instance.h"
#include "support/fixture_reader.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// UID to the DTSTART an iCalendar reader finds in the file; unset when the
// file is missing or the reader refuses it.
std::optional<std::map<std::string, std::string>> calendar_events(const fs::path& ics) {
  if (!fs::exists(ics)) return std::nullopt;
  const json read = quelby::test::read_with_fixture("read_ics.py", ics);
  if (!read.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& e : read["events"]) out[e["uid"].get<std::string>()] = e["start"].get<std::string>();
  return out;
}

TEST(CalendarExportProcess, EveryAcknowledgedDueDateIsInTheCalendarAfterAKill) {
  quelby::test::TempDir tmp;
  auto q = quelby::test::start_quelby(tmp.path());
  ASSERT_NE(q.bridge.port, 0);
  const json notebook = q.call("create_notebook", {{"name", "Work"}});
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    const json note = q.call("create_note", {{"notebookId", notebook["id"]}, {"title", fmt::format("Task {}", i)},
                                             {"content", ""}, {"source", "manual"}, {"tags", json::array()},
                                             {"rawTranscription", nullptr}});
    ids.push_back(note["id"].get<std::string>());
  }
  // Two rounds of due dates, then two to-dos completed and two dates
  // cleared: the calendar must show the last state of each.
  std::map<std::string, std::string> want;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string due = fmt::format("2031-05-{:02}T{:02}:{:02}:00Z", i + 1, 8 + round, 5 * i);
      q.call("set_todo_due", {{"noteId", ids[i]}, {"due", due}});
      want["quelby-note-" + ids[i]] = fmt::format("2031-05-{:02}T{:02}:{:02}:00+00:00", i + 1, 8 + round, 5 * i);
    }
  }
  for (std::size_t i : {0u, 1u}) {
    q.call("toggle_todo_complete", {{"noteId", ids[i]}});
    want.erase("quelby-note-" + ids[i]);
  }
  for (std::size_t i : {2u, 3u}) {
    q.call("set_todo_due", {{"noteId", ids[i]}, {"due", nullptr}});
    want.erase("quelby-note-" + ids[i]);
  }
  ::kill(q.process->pid(), SIGKILL);
  ASSERT_TRUE(q.process->wait_for(std::chrono::seconds(30)));
  const auto after_kill = calendar_events(q.config / "Quelby.ics");
  if (after_kill == want) GTEST_LOG_(INFO) << "every job had run before the kill this time";

  q = quelby::test::start_quelby(tmp.path());
  ASSERT_NE(q.bridge.port, 0);
  EXPECT_TRUE(quelby::test::eventually([&] { return calendar_events(q.config / "Quelby.ics") == want; },
                                       std::chrono::seconds(30)))
      << "the calendar holds " << testing::PrintToString(calendar_events(q.config / "Quelby.ics")) << "\nwanted "
      << testing::PrintToString(want);
  auto status = q.stop();
  ASSERT_TRUE(status && status->success());
}

// What each entry is called in a calendar program (python3-icalendar).
std::map<std::string, std::string> calendar_summaries(const fs::path& ics) {
  std::map<std::string, std::string> out;
  if (!fs::exists(ics)) return out;
  const json read = quelby::test::read_with_fixture("read_ics.py", ics);
  if (!read.is_object()) return out;
  for (const auto& e : read["events"]) out[e["uid"].get<std::string>()] = e["summary"].get<std::string>();
  return out;
}

// A dated note or card renamed, by the editor, by an undo and by the
// board's card editor: the calendar shows the new title, not the old one.
TEST(CalendarExportProcess, ARenameRewritesTheEntrysTitle) {
  quelby::test::TempDir tmp;
  auto q = quelby::test::start_quelby(tmp.path());
  ASSERT_NE(q.bridge.port, 0);
  const json notebook = q.call("create_notebook", {{"name", "Work"}});
  const json note = q.call("create_note", {{"notebookId", notebook["id"]}, {"title", "Pay rent"}, {"content", ""},
                                           {"source", "manual"}, {"tags", json::array()}, {"rawTranscription", nullptr}});
  const std::string note_uid = "quelby-note-" + note["id"].get<std::string>();
  q.call("set_todo_due", {{"noteId", note["id"]}, {"due", "2031-05-01T09:00:00Z"}});
  const json board = q.call("create_board", {{"name", "Garden"}});
  const json card = q.call("create_card", {{"boardId", board["id"]}, {"columnId", board["columns"][0]["id"]}, {"title", "dig"}});
  const std::string card_uid = "quelby-card-" + card["id"].get<std::string>();
  q.call("set_card_due", {{"cardId", card["id"]}, {"due", "2031-05-02"}});
  const fs::path ics = q.config / "Quelby.ics";
  const auto shows = [&](const std::map<std::string, std::string>& want) {
    return quelby::test::eventually([&] { return calendar_summaries(ics) == want; }, std::chrono::seconds(30));
  };
  ASSERT_TRUE(shows({{note_uid, "Pay rent"}, {card_uid, "dig"}})) << testing::PrintToString(calendar_summaries(ics));

  q.call("update_note", {{"noteId", note["id"]}, {"title", "Pay the rent"}, {"content", "by transfer"}});
  q.call("update_card", {{"cardId", card["id"]}, {"title", "dig the bed"}});
  EXPECT_TRUE(shows({{note_uid, "Pay the rent"}, {card_uid, "dig the bed"}}))
      << testing::PrintToString(calendar_summaries(ics));
  // An undo takes the title back, and the calendar with it.
  q.call("undo_note_cmd", {{"noteId", note["id"]}});
  EXPECT_TRUE(shows({{note_uid, "Pay rent"}, {card_uid, "dig the bed"}})) << testing::PrintToString(calendar_summaries(ics));
  auto status = q.stop();
  ASSERT_TRUE(status && status->success());
}

}  // namespace
