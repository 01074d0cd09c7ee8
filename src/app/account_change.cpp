#include "app/account_change.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "boards/boards_state.h"
#include "boards/boards_sync.h"
#include "core/flag_claim.h"
#include "core/log.h"
#include "meeting/meeting_state.h"
#include "meeting/sync/meetings_cloud_sync.h"
#include "notes/jobs/account_afresh.h"
#include "notes/notes_state.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_sync.h"

namespace quelby::app {
namespace {

constexpr std::string_view kAccountChangeLog = "quelby_lib::app::account";

struct Held {
  std::string_view kind;
  std::shared_ptr<std::atomic<bool>> flag;
  std::optional<core::FlagClaim> claim;
};

}  // namespace

void account_start_afresh(const host::AppHandle& app, const std::function<void()>& change,
                          const AccountChangeOptions& options) {
  auto notes = app.state<notes::NotesState>();
  auto boards = app.state<boards::BoardsState>();
  auto meeting = app.state<meeting::MeetingState>();
  auto link = app.state<settings::SettingsSyncLink>();
  std::vector<Held> held;
  if (notes) {
    held.push_back({"notes", core::flag_of(notes, &notes::NotesState::notes_sync_running), {}});
    held.push_back({"dictionary", core::flag_of(notes, &notes::NotesState::dictionary_sync_running), {}});
    held.push_back({"attachments", core::flag_of(notes, &notes::NotesState::attachments_sync_running), {}});
    held.push_back({"transcriptions", core::flag_of(notes, &notes::NotesState::transcriptions_sync_running), {}});
    held.push_back({"conversations", core::flag_of(notes, &notes::NotesState::conversations_sync_running), {}});
  }
  if (boards) held.push_back({"boards", core::flag_of(boards, &boards::BoardsState::boards_sync_running), {}});
  if (meeting) held.push_back({"meetings", core::flag_of(meeting, &meeting::MeetingState::meetings_sync_running), {}});
  std::unique_lock<std::mutex> exchange;
  if (link) exchange = std::unique_lock(link->exchange, std::defer_lock);

  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  for (;;) {
    bool all = true;
    for (auto& h : held) {
      if (!h.claim) h.claim = core::FlagClaim::take(h.flag);
      all = all && h.claim;
    }
    if (exchange.mutex() && !exchange.owns_lock()) all = exchange.try_lock() && all;
    if (all) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      for (const auto& h : held) {
        if (!h.claim) {
          core::log::warn(kAccountChangeLog, "[cloud] the {} sync still runs; its state is started afresh beside it",
                          h.kind);
        }
      }
      if (exchange.mutex() && !exchange.owns_lock()) {
        core::log::warn(kAccountChangeLog, "[cloud] the settings sync still runs; its state is started afresh beside it");
      }
      break;
    }
    std::this_thread::sleep_for(options.poll);
  }

  auto settings_state = app.state<settings::SettingsState>();
  auto store = app.state<settings::SettingsStore>();
  if (settings_state && store) {
    if (auto done = settings::settings_sync_start_afresh(*settings_state, *store); !done) {
      core::log::warn(kAccountChangeLog, "[cloud] the settings' sync state could not be started afresh: {}",
                      done.error().message);
    }
  }
  notes::notes_sync_start_afresh(app);
  if (boards) boards::boards_sync_start_afresh(boards->file);
  if (auto done = meeting::meeting_sync_state_start_afresh(); !done) {
    core::log::warn(kAccountChangeLog, "[cloud] the meetings' sync state could not be started afresh: {}",
                    done.error().message);
  }
  if (change) change();
}

}  // namespace quelby::app
