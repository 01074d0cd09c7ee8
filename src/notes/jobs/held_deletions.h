#pragma once
// Deletions made on another computer that a pull guard held back, accepted
// by the user from the guard's inbox notice (sync_apply_held_deletions).
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "notes/jobs/sync_services.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::notes {

// Applies what the last cycle of the guard `key` ("notes:pull",
// "folders:pull", "boards:pull", "cards:pull") held back: the whole batch of
// its kind (notes with their notebooks, cards with their boards), each
// record that is still live and unchanged since its deletion marked deleted
// here. The guard's notices leave the inbox; the kind's sync is woken.
// Answers how many records were marked. Fails with "Unknown deletion guard:
// {key}" or "Nothing is held back for {key}" (nothing kept since start-up,
// or a cycle no longer held it).
core::Result<std::uint64_t> sync_apply_held_deletions(const SyncContext& ctx, std::string_view key);

// sync_apply_held_deletions {key} -> {"applied": n}.
void register_held_deletions_commands(commands::ArmRegistry& registry);

}  // namespace quelby::notes
