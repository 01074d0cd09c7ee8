#pragma once
// The notes jobs start-up runs: the old-trash purge and the bodies of two of
// its long-lived threads (the auto-sync loop only waits for the stop request
// on this build).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "core/result.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::notes {

// Removes soft-deleted notes and notebooks of the configuration folder's
// notes.json deleted more than `days` days ago (at least one day); answers
// how many were removed.
core::Result<std::uint64_t> notes_purge_old_trash(std::uint32_t days);

// Reads the application handle once the set-up step has stored it.
using AppHandleSource = std::function<std::optional<host::AppHandle>()>;
inline constexpr auto kHandlePollInterval = std::chrono::milliseconds(200);

// Polls `handle` every 200 ms until it answers one, then runs the periodic
// notes auto-sync until `stop`.
void notes_auto_sync_loop(const AppHandleSource& handle, std::stop_token stop);

struct NotesState;
// Makes local note search ready (database, index, embedding model) in the
// platform's folders, then ends; `stop` cuts a model download short.
void startup_warmup_thread(NotesState& state, std::stop_token stop);

}  // namespace quelby::notes
