#pragma once
// The notes jobs start-up runs: the old-trash purge and the search warm-up's
// thread body (the auto-sync loop is in jobs/auto_sync_loop.h).
#include <cstdint>
#include <memory>
#include <stop_token>

#include "core/result.h"

namespace quelby::notes {

// Removes soft-deleted notes and notebooks of the configuration folder's
// notes.json deleted more than `days` days ago (at least one day); answers
// how many were removed.
core::Result<std::uint64_t> notes_purge_old_trash(std::uint32_t days);

struct NotesState;
class NotesFile;

// From now on every change this process saves to `file` (any road: a
// command, a tool, the assistant, a meeting, a dictation) wakes the notes
// sync of `state`; the sync's own saves do not.
void notes_follow_changes(const std::shared_ptr<NotesState>& state, const NotesFile& file);

// Makes local note search ready (database, index, embedding model) in the
// platform's folders, then ends; `stop` cuts a model download short.
void startup_warmup_thread(NotesState& state, std::stop_token stop);

}  // namespace quelby::notes
