#pragma once
// The jobs that keep the iCalendar export in step with the notes and board
// stores: an item's entry written or removed after its due date or
// completion changed, and removed when the item is deleted. The commands
// answer at once; the jobs run on one worker in the order they were posted,
// so two jobs for one item never overtake each other and the newest state
// of the item is the one that stays.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/calendar_export.h"
#include "core/worker.h"
#include "host/shell.h"

namespace quelby::notes {
struct Note;
}
namespace quelby::boards {
struct Card;
}

namespace quelby::calendar {

// One worker over the jobs, first in first out, started with the first job.
// Managed by type in the shell; without it a job runs on the caller's thread.
class ExportJobs {
public:
  using Job = std::function<void()>;
  ExportJobs() = default;
  ~ExportJobs();
  ExportJobs(const ExportJobs&) = delete;
  ExportJobs& operator=(const ExportJobs&) = delete;

  void post(Job job);
  // Waits until every job posted so far has run (tests, shutdown).
  void drain();

private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_;
  bool busy_ = false;
  core::Worker worker_;
};

// The jobs' bodies. A failing export call is logged at info level.
void calendar_export_note_sync_job(const CalendarExportOptions& options, std::string_view note_id,
                                   std::string_view title, const std::optional<std::string>& due);
void calendar_export_card_sync_job(const CalendarExportOptions& options, std::string_view card_id,
                                   std::string_view title, std::string_view board_id,
                                   const std::optional<std::string>& due);
void calendar_export_note_remove_job(const CalendarExportOptions& options, std::string_view note_id);
void calendar_export_card_remove_job(const CalendarExportOptions& options, std::string_view card_id);

// The starters: with calendar_export_enabled on (read under the settings
// lock), post the job for the item as it stands; nothing when off.
void calendar_export_refresh_note(const host::AppHandle& app, const notes::Note& note);
void calendar_export_refresh_card(const host::AppHandle& app, const boards::Card& card);
void calendar_export_remove_note(const host::AppHandle& app, std::string_view note_id);
void calendar_export_remove_card(const host::AppHandle& app, std::string_view card_id);

// At start: the export's temporaries a killed run left are cleared, and,
// with calendar_export_enabled on, the export is brought in step with the
// stores (calendar_export_sync_with_stores). Posted as a job, so it runs
// off the caller's thread and before any job posted after it.
void calendar_export_startup_sync(const host::AppHandle& app);

}  // namespace quelby::calendar
