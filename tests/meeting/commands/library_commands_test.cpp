// The meeting library over the bridge: listing, existence, renaming and
// deletion, with the id rule and the meeting being recorded left alone.
#include <gtest/gtest.h>

#include <filesystem>

#include "meeting/commands/commands_fixture.h"

namespace quelby::meeting {
namespace {

using test_commands::OJson;
using test_commands::cmd_seg;
namespace fs = std::filesystem;

class LibraryCommands : public test_commands::MeetingCommands {};

TEST_F(LibraryCommands, TheListIsNewestFirstAndHoldsOnlyReadableMeetingFolders) {
  start_commands();
  EXPECT_EQ(ok("list_meetings"), OJson::array());
  Meeting older = store({}, "2026-01-02T09:00:00Z");
  Meeting newer = store({}, "2026-01-03T08:00:00Z");
  fs::create_directories(meetings_root() / "empty-folder");
  test::write_file(meetings_root() / "stray.txt", "not a meeting");
  const OJson list = ok("list_meetings");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], newer.id);
  EXPECT_EQ(list[1]["id"], older.id);
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "detected_app", "mode", "status", "started_at", "ended_at",
                                            "duration_ms", "cost", "meeting_language", "name_source", "suggested_title",
                                            "suggested_title_source"}));
  EXPECT_EQ(ok("meeting_exists", {{"meetingId", "empty-folder"}}), true);
  EXPECT_EQ(ok("meeting_exists", {{"meetingId", "stray.txt"}}), true);
  EXPECT_EQ(ok("meeting_exists", {{"meetingId", newer.id}}), true);
  EXPECT_EQ(ok("meeting_exists", {{"meetingId", "01NOSUCHMEETING00000000000"}}), false);
}

TEST_F(LibraryCommands, IdsThatAreNoFolderNameReachNothing) {
  start_commands();
  Meeting kept = store();
  fs::create_directories(meetings_root() / ".." / "outside");
  for (const std::string id : {"", ".", "..", "a/b", "C:\\x", "/", "../outside"}) {
    EXPECT_EQ(ok("meeting_exists", {{"meetingId", id}}), false) << id;
    EXPECT_TRUE(ok("delete_meeting", {{"meetingId", id}}).is_null()) << id;
  }
  EXPECT_TRUE(fs::exists(folder_of(kept.id) / "meeting.json"));
  EXPECT_TRUE(fs::exists(meetings_root() / ".." / "outside"));
  EXPECT_TRUE(fs::exists(meetings_root()));
}

TEST_F(LibraryCommands, DeletingRemovesTheFolderClearsTheCurrentIdAndAnnouncesItEachTime) {
  start_commands();
  Meeting m = store();
  test::write_file(folder_of(m.id) / "mic.wav", "audio");
  meeting->current_meeting_id.set(m.id);
  clear();
  EXPECT_TRUE(ok("delete_meeting", {{"meetingId", m.id}}).is_null());
  EXPECT_FALSE(fs::exists(folder_of(m.id)));
  EXPECT_FALSE(meeting->current_meeting_id.get());
  EXPECT_TRUE(ok("delete_meeting", {{"meetingId", m.id}}).is_null());
  EXPECT_EQ(count_of("meeting-list-updated"), 2u);
}

TEST_F(LibraryCommands, TheMeetingBeingRecordedIsNeitherDeletedNorCleared) {
  start_commands();
  const std::string id = start_meeting();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(error("delete_meeting", {{"meetingId", id}}), "This meeting is still being recorded. Stop it before deleting it.");
  EXPECT_EQ(error("clear_meeting_transcript"), "Stop the meeting before clearing its transcript.");
  EXPECT_TRUE(fs::exists(folder_of(id) / "meeting.json"));
  EXPECT_EQ(meeting->current_meeting_id.get(), id);
  Meeting done = stop_and_wait(id);
  EXPECT_EQ(done.id, id);
  // Once it has ended both go ahead.
  EXPECT_TRUE(ok("clear_meeting_transcript").is_null());
  EXPECT_EQ(count_of("meeting-transcript-reset"), 2u);  // the start's and this one
  EXPECT_FALSE(meeting->current_meeting_id.get());
  EXPECT_TRUE(ok("delete_meeting", {{"meetingId", id}}).is_null());
  EXPECT_FALSE(fs::exists(folder_of(id)));
}

TEST_F(LibraryCommands, RenamingStoresTheUsersTitleAndABlankOneChangesNothing) {
  start_commands();
  Meeting m = store();
  clear();
  EXPECT_EQ(error("rename_meeting", {{"meetingId", m.id}, {"newTitle", "   "}}), "Meeting title must not be empty");
  EXPECT_EQ(count_of("meeting-list-updated"), 0u);
  EXPECT_TRUE(ok("rename_meeting", {{"meetingId", m.id}, {"newTitle", "  Budget review "}}).is_null());
  auto saved = meetings().load(m.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->title, "Budget review");
  EXPECT_EQ(saved->name_source, MeetingNameSource::User);
  EXPECT_EQ(count_of("meeting-list-updated"), 1u);
  EXPECT_NE(error("rename_meeting", {{"meetingId", "01NOSUCHMEETING00000000000"}, {"newTitle", "x"}}), "");
}

}  // namespace
}  // namespace quelby::meeting
