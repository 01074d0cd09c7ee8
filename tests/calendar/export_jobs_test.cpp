// The export jobs on a running shell: the entries they write and remove,
// their order, the switch, and a failing export call.
#include "calendar/export_jobs.h"

#include <gtest/gtest.h>

#include "boards/boards_records.h"
#include "calendar/calendar_services.h"
#include "notes/store/notes_records.h"
#include "settings/settings_state.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::calendar {
namespace {

notes::Note export_note(std::string title = "Pay rent") {
  notes::Note n;
  n.id = "n1";
  n.title = std::move(title);
  n.is_todo = true;
  n.todo_due = "2025-03-01T10:00:00Z";
  return n;
}

boards::Card export_card(std::string title = "Ship") {
  boards::Card c;
  c.id = "k1";
  c.board_id = "b1";
  c.title = std::move(title);
  c.due = "2025-03-02";
  return c;
}

class ExportJobsTest : public test::RecordingShell {
protected:
  void SetUp() override {
    services->export_options.dir = dir.path();
    services->export_options.now = [] { return std::int64_t{1714555800}; };
    settings->value.calendar_export_enabled = true;
    start([&](host::ShellBuilder& b) { b.manage(services).manage(settings).manage(jobs); });
  }
  std::map<std::string, IndexEntry> entries() {
    jobs->drain();
    return calendar_index_load(services->export_options).events;
  }
  void set_enabled(bool on) {
    std::lock_guard lock(settings->mutex);
    settings->value.calendar_export_enabled = on;
  }

  test::TempDir dir;
  std::shared_ptr<CalendarServices> services = std::make_shared<CalendarServices>();
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<ExportJobs> jobs = std::make_shared<ExportJobs>();
};

TEST_F(ExportJobsTest, EntriesFollowTheItemsAndBlankTitlesGetTheirWords) {
  calendar_export_refresh_note(h(), export_note("  "));
  calendar_export_refresh_card(h(), export_card(""));
  auto e = entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e.at("quelby-note-n1"), (IndexEntry{"Untitled task", "Quelby reminder", "quelby://note/n1", "2025-03-01T10:00:00Z"}));
  EXPECT_EQ(e.at("quelby-card-k1").summary, "Task");
  EXPECT_EQ(e.at("quelby-card-k1").url, "quelby://card/b1/k1");
  EXPECT_EQ(e.at("quelby-card-k1").description, "Quelby task");

  // Completing removes the entry, reopening writes it again.
  auto done = export_note();
  done.todo_completed = "2025-02-01T00:00:00Z";
  calendar_export_refresh_note(h(), done);
  EXPECT_FALSE(entries().contains("quelby-note-n1"));
  calendar_export_refresh_note(h(), export_note());
  EXPECT_EQ(entries().at("quelby-note-n1").summary, "Pay rent");
}

TEST_F(ExportJobsTest, JobsForOneItemRunInTheOrderTheyWerePosted) {
  for (int i = 0; i < 20; ++i) {
    auto n = export_note("v" + std::to_string(i));
    if (i % 2) n.todo_due = "  ";  // odd: no due, the entry goes
    calendar_export_refresh_note(h(), n);
  }
  calendar_export_refresh_note(h(), export_note("last"));
  EXPECT_EQ(entries().at("quelby-note-n1").summary, "last");
  calendar_export_refresh_card(h(), export_card());
  calendar_export_remove_card(h(), "k1");
  EXPECT_FALSE(entries().contains("quelby-card-k1"));
}

TEST_F(ExportJobsTest, WithTheExportOffADeletionLeavesTheEntry) {
  calendar_export_refresh_note(h(), export_note());
  ASSERT_TRUE(entries().contains("quelby-note-n1"));
  set_enabled(false);
  calendar_export_remove_note(h(), "n1");
  calendar_export_refresh_card(h(), export_card());
  const auto e = entries();
  EXPECT_TRUE(e.contains("quelby-note-n1"));
  EXPECT_FALSE(e.contains("quelby-card-k1"));
}

TEST_F(ExportJobsTest, AFailingExportCallIsLoggedAtInfoLevel) {
  test::LogCapture log;
  std::filesystem::create_directories(dir.path() / "calendar-index.tmp");  // the index cannot be written
  calendar_export_refresh_note(h(), export_note());
  jobs->drain();
  EXPECT_EQ(log.count("[calendar] note sync (n1) failed: "), 1u);
}

}  // namespace
}  // namespace quelby::calendar
