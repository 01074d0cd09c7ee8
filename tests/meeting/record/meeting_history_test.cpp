#include "meeting/record/meeting_history.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.h"

namespace quelby::meeting {
namespace {

void write_meeting_json(const std::filesystem::path& root, const std::string& id, const std::string& text) {
  std::filesystem::create_directories(root / id);
  std::ofstream(root / id / "meeting.json") << text;
}

TEST(MeetingHistoryLoad, ReadsTheModeOfTheRecord) {
  test::TempDir tmp;
  const struct {
    std::string json;
    std::optional<MeetingMode> mode;
  } cases[] = {
      {R"({"id":"m","mode":"live_realtime"})", MeetingMode::LiveRealtime},
      {R"({"mode":"record_process_after"})", MeetingMode::RecordProcessAfter},
      {R"({"mode":"local_only","meeting_language":"de"})", MeetingMode::LocalOnly},
      {R"({"mode":"hologram"})", std::nullopt},
      {R"({"mode":3})", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "meeting-" + std::to_string(n++);
    write_meeting_json(tmp.path(), id, c.json);
    auto m = meeting_history_load_in(tmp.path(), id);
    ASSERT_TRUE(m) << c.json;
    EXPECT_EQ(m->mode, c.mode) << c.json;
  }
}

TEST(MeetingHistoryLoad, MissingUnreadableAndUnsafeIdsAreErrors) {
  test::TempDir tmp;
  write_meeting_json(tmp.path(), "broken", "{not json");
  write_meeting_json(tmp.path(), "list", "[1,2]");
  EXPECT_EQ(meeting_history_load_in(tmp.path(), "absent").error().kind, core::ErrorKind::NotFound);
  EXPECT_FALSE(meeting_history_load_in(tmp.path(), "broken"));
  EXPECT_EQ(meeting_history_load_in(tmp.path(), "list").error().kind, core::ErrorKind::Invalid);
  EXPECT_EQ(meeting_history_load_in(tmp.path(), "../broken").error().kind, core::ErrorKind::Invalid);
}

}  // namespace
}  // namespace quelby::meeting
