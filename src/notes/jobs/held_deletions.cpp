/*
 * Keeps the deletions held back by pull guards in memory and in a JSON file, and applies a batch
 * when the user accepts it. held_deletions_restore_once loads the file into NotesState, and
 * sync_apply_held_deletions calls it first, so accepting works even before start-up has restored
 * anything. Applying then copies the batch, hands it to the group's applier, and only on success
 * clears the memory, the file, the told marks and the inbox notices. The maps in NotesState have a
 * mutex each, and these functions take them one after the other, not nested.
 */
#include "notes/jobs/held_deletions.h"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/json_file.h"
#include "core/log.h"
#include "notes/jobs/sync_cycle.h"
#include "notes/notes_state.h"
#include "notifications/inbox_prune.h"
#include "notifications/notifications_state.h"
#include "settings/config_dir.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kHeldDeletionsLog = "quelby_lib::notes::sync";

core::JsonFile held_file(const std::filesystem::path& config_dir) {
  core::JsonFileOptions o;
  o.mode = core::JsonReadMode::Strict;
  o.kind = core::JsonKind::Array;
  // Read as nothing held when unusable: kept aside and told by the read that finds it.
  o.set_aside_on_load = true;
  // Parses the whole array into its records, so one malformed group makes the load refuse the file
  // rather than yield part of it.
  o.validate = [](const core::Json& value) -> core::Status {
    auto groups = core::read_json<std::vector<HeldByGuard>>(value);
    if (!groups) return std::unexpected(groups.error());
    return {};
  };
  return core::JsonFile(config_dir / kHeldDeletionsFileName, o);
}

// The guards whose deletions one applier takes, as one batch.
struct HeldGroup {
  std::array<std::string_view, 2> keys;
  HeldApplier apply;
};

// Either key of a pair gives the same group, so accepting "folders:pull" also settles
// "notes:pull". The applier is copied as it stands and may be empty; the caller checks that before
// calling it.
std::optional<HeldGroup> group_of(const SyncContext& ctx, std::string_view key) {
  if (key == "notes:pull" || key == "folders:pull") return HeldGroup{{"notes:pull", "folders:pull"}, ctx.services.notes_apply_held};
  if (key == "boards:pull" || key == "cards:pull") return HeldGroup{{"boards:pull", "cards:pull"}, ctx.services.boards.apply_held};
  return std::nullopt;
}

// The group's notices leave the inbox: what they offered is done. A guard's
// key ends in ":pull" or ":push", so its notice's key is the only one it begins.
void withdraw_notices(const host::AppHandle& app, const HeldGroup& group) {
  std::vector<std::string> keys;
  for (std::string_view k : group.keys) keys.push_back("sync-guard:" + std::string(k));
  notifications::notifications_remove_by_dedup_prefix(app, keys);
}

void sync_apply_held_deletions_arm(commands::CommandCall call) {
  auto key = call.arg<std::string>("key");
  if (!key) return call.reject(key.error());
  auto ctx = sync_context(call.app());
  if (!ctx) return call.reject(ctx.error());
  auto applied = sync_apply_held_deletions(*ctx, *key);
  if (!applied) return call.reject(applied.error());
  call.resolve_json(nlohmann::json{{"applied", *applied}}.dump());
}

}  // namespace

core::Result<std::uint64_t> sync_apply_held_deletions(const SyncContext& ctx, std::string_view key) {
  const auto group = group_of(ctx, key);
  if (!group) return core::fail(core::ErrorKind::Invalid, fmt::format("Unknown deletion guard: {}", key));
  // Must come before the lock below, because restoring locks held_deletions itself.
  held_deletions_restore_once(ctx.app);
  std::vector<HeldDeletion> held;
  {
    // The batch is one for the group: kept under either of its keys.
    std::lock_guard lock(ctx.notes->held_deletions.mutex);
    const auto& kept = ctx.notes->held_deletions.value;
    // The asked key is tried first, then both keys of the group, and the first batch that is not
    // empty wins. With key "folders:pull" and a batch kept only under "notes:pull", the second key
    // of the search finds it. Trying the asked key twice does no harm.
    std::vector<std::string_view> keys = {key};
    for (std::string_view k : group->keys) keys.push_back(k);
    for (std::string_view k : keys) {
      if (auto it = kept.find(std::string(k)); it != kept.end() && !it->second.empty()) {
        // A copy, so that the applier runs without the lock.
        held = it->second;
        break;
      }
    }
  }
  if (held.empty()) return core::fail(core::ErrorKind::NotFound, fmt::format("Nothing is held back for {}", key));
  if (!group->apply) return core::fail(core::ErrorKind::Unavailable, fmt::format("Nothing is held back for {}", key));
  auto marked = group->apply(held);
  // On failure what is held, the file and the notices stay as they were, so the user can accept
  // again.
  if (!marked) return marked;
  {
    std::lock_guard lock(ctx.notes->held_deletions.mutex);
    // Both keys are erased whichever one held the batch, and the file is written under the same
    // lock so that it matches the map.
    for (std::string_view k : group->keys) ctx.notes->held_deletions.value.erase(std::string(k));
    held_deletions_write(settings::config_dir_or_current(), ctx.notes->held_deletions.value);
  }
  {
    // Told afresh should the guard trip again.
    std::lock_guard lock(ctx.notes->guard_notices.mutex);
    for (std::string_view k : group->keys) ctx.notes->guard_notices.value.erase(std::string(k));
  }
  withdraw_notices(ctx.app, *group);
  return marked;
}

void held_deletions_write(const std::filesystem::path& config_dir,
                          const std::map<std::string, std::vector<HeldDeletion>>& kept) {
  std::vector<HeldByGuard> groups;
  for (const auto& [guard, deletions] : kept) groups.push_back(HeldByGuard{guard, deletions});
  const core::JsonFile file = held_file(config_dir);
  // With nothing held, a file that does not exist is not created just to store an empty array; one
  // that exists is overwritten with it, or the next start would offer settled deletions again.
  if (groups.empty() && file.load().missing()) return;
  if (auto st = file.save(core::write_json(groups)); !st) {
    core::log::warn(kHeldDeletionsLog, "[sync] the held deletions could not be kept on disk: {}", st.error().message);
  }
}

std::map<std::string, std::vector<HeldDeletion>> held_deletions_read(const std::filesystem::path& config_dir) {
  std::map<std::string, std::vector<HeldDeletion>> out;
  const core::JsonLoad load = held_file(config_dir).load();
  if (!load.loaded()) return out;
  auto groups = core::read_json<std::vector<HeldByGuard>>(load.value);
  if (!groups) return out;  // refused by the load's check already
  for (auto& g : *groups) {
    // Groups without deletions are dropped, so a key in the result means something is held. Should
    // a guard appear twice in the file, the later group replaces the earlier.
    if (!g.deletions.empty()) out[g.guard] = std::move(g.deletions);
  }
  return out;
}

// Compares the inbox with the file. With "boards:pull" in the file and notices for it and for
// "notes:pull" in the inbox, the first is marked as told and the second is withdrawn through
// "sync-guard:notes:pull".
void held_deletions_restore(const host::AppHandle& app, const std::filesystem::path& config_dir) {
  auto notes = app.state<NotesState>();
  if (!notes) return;
  auto kept = held_deletions_read(config_dir);
  std::vector<std::string> offered;  // the guards whose notice offers their deletions
  if (auto inbox = app.state<notifications::NotificationsState>()) {
    // An item's action_url carries the key of its guard, which is what the file's groups are
    // looked up by.
    for (const auto& item : inbox->inbox.load().items) {
      if (item.action_kind == kApplyHeldDeletionsAction && item.action_url) offered.push_back(*item.action_url);
    }
  }
  std::vector<std::string> stale;
  for (const auto& guard : offered) {
    if (!kept.contains(guard)) stale.push_back("sync-guard:" + guard);
  }
  {
    std::lock_guard lock(notes->guard_notices.mutex);
    for (const auto& guard : offered) {
      if (kept.contains(guard)) notes->guard_notices.value.insert(guard);
    }
  }
  {
    std::lock_guard lock(notes->held_deletions.mutex);
    // Moves `kept` away, so the comparisons with it have to be finished by here.
    notes->held_deletions.value = std::move(kept);
  }
  if (!stale.empty()) notifications::notifications_remove_by_dedup_prefix(app, stale);
}

void held_deletions_restore_once(const host::AppHandle& app) {
  auto notes = app.state<NotesState>();
  if (!notes) return;
  // Held during the whole restore, so a second caller waits until the state is filled instead of
  // going on with an empty one. Without NotesState the function returns before this and leaves the
  // mark unset, so a later call can still restore.
  std::lock_guard lock(notes->held_deletions_restored.mutex);
  if (notes->held_deletions_restored.value) return;
  held_deletions_restore(app, settings::config_dir_or_current());
  notes->held_deletions_restored.value = true;
}

void register_held_deletions_commands(commands::ArmRegistry& registry) {
  (void)registry.add("sync_apply_held_deletions", sync_apply_held_deletions_arm);
}

}  // namespace quelby::notes
