#include "notes/jobs/held_deletions.h"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "notes/notes_state.h"
#include "notifications/inbox_prune.h"

namespace quelby::notes {
namespace {

// The guards whose deletions one applier takes, as one batch.
struct HeldGroup {
  std::array<std::string_view, 2> keys;
  HeldApplier apply;
};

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
  std::vector<HeldDeletion> held;
  {
    std::lock_guard lock(ctx.notes->held_deletions.mutex);
    if (auto it = ctx.notes->held_deletions.value.find(std::string(key)); it != ctx.notes->held_deletions.value.end()) {
      held = it->second;
    }
  }
  if (held.empty()) return core::fail(core::ErrorKind::NotFound, fmt::format("Nothing is held back for {}", key));
  if (!group->apply) return core::fail(core::ErrorKind::Unavailable, fmt::format("Nothing is held back for {}", key));
  auto marked = group->apply(held);
  if (!marked) return marked;
  {
    std::lock_guard lock(ctx.notes->held_deletions.mutex);
    for (std::string_view k : group->keys) ctx.notes->held_deletions.value.erase(std::string(k));
  }
  {
    // Told afresh should the guard trip again.
    std::lock_guard lock(ctx.notes->guard_notices.mutex);
    for (std::string_view k : group->keys) ctx.notes->guard_notices.value.erase(std::string(k));
  }
  withdraw_notices(ctx.app, *group);
  return marked;
}

void register_held_deletions_commands(commands::ArmRegistry& registry) {
  (void)registry.add("sync_apply_held_deletions", sync_apply_held_deletions_arm);
}

}  // namespace quelby::notes
