/*
 * Clears what five stores on disk remember of one account's cloud, then the guard state in memory,
 * the held deletions and the inbox notices that offer them. The store steps do not depend on each
 * other: a failure is logged and the next step still runs. The later steps need NotesState and run
 * in a fixed order, with the notices removed only after the rows behind them are gone.
 */
#include "notes/jobs/account_afresh.h"

#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "notes/attachments/attachment_store.h"
#include "notes/jobs/held_deletions.h"
#include "notes/jobs/sync_cycle.h"
#include "notes/notes_state.h"
#include "notes/store/agent_conversations.h"
#include "notes/store/notes_store.h"
#include "notes/sync/vocabulary_cloud_sync.h"
#include "notifications/inbox_prune.h"
#include "notifications/notifications_state.h"
#include "settings/config_dir.h"
#include "settings/history_store.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kAccountLog = "quelby_lib::notes::sync";

// Logs a failure and swallows it, so that one bad store does not stop the rest. Cancelled stays
// silent because nothing_to_forget uses it to leave an update early.
void told_if_failed(const core::Status& done, std::string_view what) {
  if (!done && done.error().kind != core::ErrorKind::Cancelled) {
    core::log::warn(kAccountLog, "[sync] what {} knew of the previous account's cloud could not be forgotten: {}", what,
                    done.error().message);
  }
}

// A change with nothing to do writes nothing.
core::Status nothing_to_forget() { return core::fail(core::ErrorKind::Cancelled, "nothing to forget"); }

// The inbox notices that offer held deletions, and the guards they name.
std::vector<std::string> offer_notices(const host::AppHandle& app) {
  std::vector<std::string> keys;
  auto inbox = app.state<notifications::NotificationsState>();
  if (!inbox) return keys;
  for (const auto& item : inbox->inbox.load().items) {
    // An action_url of "x" gives "sync-guard:x". The caller passes these keys as prefixes of dedup
    // keys, so the text has to match how those begin.
    if (item.action_kind == kApplyHeldDeletionsAction && item.action_url) keys.push_back("sync-guard:" + *item.action_url);
  }
  return keys;
}

}  // namespace

void notes_sync_start_afresh(const host::AppHandle& app) {
  const std::filesystem::path dir = settings::config_dir_or_current();
  std::error_code ec;
  // A store with no file has nothing to forget, so it is not opened at all. The error_code
  // overload keeps a failed look at the path from throwing.
  if (const NotesFile notes_json = notes_file(); std::filesystem::exists(notes_json.path(), ec)) {
    told_if_failed(notes_json.update(
                       [](NotesStore& store) -> core::Result<bool> {
                         // This update's callback answers with a bool, false for no change, where
                         // the Status callbacks below answer nothing_to_forget.
                         if (store.cloud_versions.empty()) return false;
                         store.cloud_versions.clear();
                         return true;
                       },
                       NotesFile::Tell::Nobody),
                   "notes.json");
  }
  if (std::filesystem::exists(settings::history_file_path(dir), ec)) {
    told_if_failed(settings::history_file_update(dir,
                                                 [](settings::HistoryFile& file) -> core::Status {
                                                   if (file.cloud_versions.empty()) return nothing_to_forget();
                                                   file.cloud_versions.clear();
                                                   return core::ok();
                                                 }),
                   "history.json");
  }
  const AgentConversationsFile conversations = agent_conversations_file();
  if (std::filesystem::exists(conversations.path(), ec)) {
    told_if_failed(conversations.update_store_existing([](ConversationStore& store) -> core::Status {
      if (store.cloud_versions.empty()) return nothing_to_forget();
      store.cloud_versions.clear();
      return core::ok();
    }),
                   "agent_conversations.json");
  }
  const AttachmentsFolder folder = attachments_folder();
  if (std::filesystem::exists(folder.store_path(), ec)) {
    // Held to the end of this block, so that load, clear and save are one step for everyone who
    // takes the same lock.
    auto lock = attachments_lock(folder);
    // When the load fails, nothing is saved, so the file on disk keeps what it had.
    if (auto store = lock.attachments_store_load_checked(); !store) {
      told_if_failed(core::fail(store.error()), "attachments.json");
    } else if (!store->cloud_versions.empty()) {
      store->cloud_versions.clear();
      told_if_failed(lock.attachments_store_save(*store), "attachments.json");
    }
  }
  told_if_failed(vocab_sync_state_start_afresh(dir), kVocabSyncStateFileName);

  auto notes = app.state<NotesState>();
  // The steps above work on files alone; without the running state the function ends with those
  // done.
  if (!notes) return;
  {
    // The inner scope releases this mutex before the restore and before the held_deletions mutex
    // is taken, so this function never holds both.
    std::lock_guard lock(notes->guard_notices.mutex);
    notes->guard_notices.value.clear();
  }
  // The start-up read of held_deletions.json is done first, so it cannot
  // bring the previous account's held rows back after they are cleared.
  held_deletions_restore_once(app);
  {
    // The rows and their file change under one lock, so another holder of it cannot alter the rows
    // between the clear and the write.
    std::lock_guard lock(notes->held_deletions.mutex);
    notes->held_deletions.value.clear();
    held_deletions_write(dir, notes->held_deletions.value);
  }
  // What they offered is gone: "Delete them here" would find nothing.
  if (auto offers = offer_notices(app); !offers.empty()) notifications::notifications_remove_by_dedup_prefix(app, offers);
}

}  // namespace quelby::notes
