#pragma once
// Deletions made on another computer that a pull guard held back, accepted
// by the user from the guard's inbox notice (sync_apply_held_deletions).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// What is held is kept on disk with the sync state, so a restart still
// offers it: "held_deletions.json" in `config_dir`, written whenever it
// changes (the caller holds NotesState::held_deletions' lock; a failed
// write is logged and what is held stays in memory).
inline constexpr std::string_view kHeldDeletionsFileName = "held_deletions.json";
void held_deletions_write(const std::filesystem::path& config_dir,
                          const std::map<std::string, std::vector<HeldDeletion>>& kept);
// What the file holds; empty when it is missing or cannot be used.
std::map<std::string, std::vector<HeldDeletion>> held_deletions_read(const std::filesystem::path& config_dir);

// What the last run held goes back into the state (its notices stay told),
// and a notice offering deletions nothing holds any longer leaves the inbox,
// so the inbox never offers what "Delete them here" would answer with
// "Nothing is held back".
void held_deletions_restore(const host::AppHandle& app, const std::filesystem::path& config_dir);
// The same from the configuration folder, once per process: by a thread set-up
// starts (the file can be large, and the start does not wait on it), or
// first by the sync's guard or "Delete them here" when they come before it.
void held_deletions_restore_once(const host::AppHandle& app);

// sync_apply_held_deletions {key} -> {"applied": n}.
void register_held_deletions_commands(commands::ArmRegistry& registry);

}  // namespace quelby::notes
