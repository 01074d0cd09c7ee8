#include "calendar/export_jobs.h"

#include "boards/boards_records.h"
#include "boards/boards_state.h"
#include "calendar/calendar_options.h"
#include "calendar/calendar_services.h"
#include "core/log.h"
#include "notes/store/notes_records.h"
#include "settings/settings_state.h"

namespace quelby::calendar {
namespace {

constexpr std::string_view kExportJobsLog = "quelby_lib::calendar";

void log_failure(std::string_view what, std::string_view id, const core::Status& st) {
  if (!st) core::log::info(kExportJobsLog, "[calendar] {} ({}) failed: {}", what, id, st.error().message);
}

bool export_enabled(const host::AppHandle& app) {
  auto settings = app.state<settings::SettingsState>();
  return settings && calendar_options_from_settings(*settings).export_enabled;
}

void post_job(const host::AppHandle& app, std::function<void(const CalendarExportOptions&)> job) {
  const auto services = calendar_services(app);
  auto run = [services, job = std::move(job)] { job(services->export_options); };
  if (auto jobs = app.state<ExportJobs>()) {
    jobs->post(std::move(run));
  } else {
    run();
  }
}

}  // namespace

ExportJobs::~ExportJobs() {
  worker_.request_stop();
  cv_.notify_all();
  (void)worker_.stop_and_join();
}

void ExportJobs::post(Job job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    if (!worker_.active()) {
      worker_ = core::Worker("calendar-export", [this](std::stop_token stop) { run(std::move(stop)); });
    }
  }
  cv_.notify_all();
}

void ExportJobs::drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void ExportJobs::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void calendar_export_note_sync_job(const CalendarExportOptions& options, std::string_view note_id,
                                   std::string_view title, const std::optional<std::string>& due) {
  if (!due) {
    return log_failure("note sync", note_id, calendar_ics_remove_event(options, "quelby-note-" + std::string(note_id)));
  }
  const ExportItem item = calendar_note_item(note_id, title, *due);
  log_failure("note sync", note_id,
              calendar_ics_upsert_event(options, item.id, item.summary, item.description, item.url, item.due));
}

void calendar_export_card_sync_job(const CalendarExportOptions& options, std::string_view card_id,
                                   std::string_view title, std::string_view board_id,
                                   const std::optional<std::string>& due) {
  if (!due) {
    return log_failure("card sync", card_id,
                       calendar_ics_remove_event(options, "quelby-card-" + std::string(card_id)));
  }
  const ExportItem item = calendar_card_item(card_id, board_id, title, *due);
  log_failure("card sync", card_id,
              calendar_ics_upsert_event(options, item.id, item.summary, item.description, item.url, item.due));
}

void calendar_export_note_remove_job(const CalendarExportOptions& options, std::string_view note_id) {
  log_failure("note remove", note_id, calendar_ics_remove_event(options, "quelby-note-" + std::string(note_id)));
}

void calendar_export_card_remove_job(const CalendarExportOptions& options, std::string_view card_id) {
  log_failure("card remove", card_id, calendar_ics_remove_event(options, "quelby-card-" + std::string(card_id)));
}

void calendar_export_refresh_note(const host::AppHandle& app, const notes::Note& note) {
  if (!export_enabled(app)) return;
  post_job(app, [id = note.id, title = note.title, due = note_export_due(note)](const CalendarExportOptions& o) {
    calendar_export_note_sync_job(o, id, title, due);
  });
}

void calendar_export_refresh_card(const host::AppHandle& app, const boards::Card& card) {
  if (!export_enabled(app)) return;
  post_job(app, [id = card.id, title = card.title, board = card.board_id,
                 due = card_export_due(card)](const CalendarExportOptions& o) {
    calendar_export_card_sync_job(o, id, title, board, due);
  });
}

void calendar_export_remove_note(const host::AppHandle& app, std::string_view note_id) {
  if (!export_enabled(app)) return;
  post_job(app, [id = std::string(note_id)](const CalendarExportOptions& o) { calendar_export_note_remove_job(o, id); });
}

void calendar_export_remove_card(const host::AppHandle& app, std::string_view card_id) {
  if (!export_enabled(app)) return;
  post_job(app, [id = std::string(card_id)](const CalendarExportOptions& o) { calendar_export_card_remove_job(o, id); });
}

void calendar_export_startup_sync(const host::AppHandle& app) {
  const bool enabled = export_enabled(app);
  auto boards = app.state<boards::BoardsState>();
  post_job(app, [enabled, boards](const CalendarExportOptions& o) {
    calendar_export_clear_temporaries(o);
    if (!enabled || !boards) return;
    if (auto s = calendar_export_sync_with_stores(o, boards->file); !s) {
      core::log::info(kExportJobsLog, "[calendar] start-up sync failed: {}", s.error().message);
    }
  });
}

}  // namespace quelby::calendar
