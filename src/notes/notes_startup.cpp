/*
 * Ties the start-up jobs to the configured notes file and to the shared notes state.
 */
#include "notes/notes_startup.h"

#include "notes/notes_state.h"
#include "notes/search/search_warmup.h"
#include "notes/store/notebook_ops.h"

namespace quelby::notes {

core::Result<std::uint64_t> notes_purge_old_trash(std::uint32_t days) {
  return notes_purge_old_trash(notes_file(), days);
}

void notes_follow_changes(const std::shared_ptr<NotesState>& state, const NotesFile& file) {
  if (!state) return;
  // The state owns this follower, so the callback holds it weakly: a strong pointer would let the
  // follower keep its own owner alive.
  state->notes_file_follower = file.follow([weak = std::weak_ptr<NotesState>(state)] {
    if (auto s = weak.lock()) (void)s->notes_sync_wake.wake();
  });
}

void startup_warmup_thread(NotesState& state, std::stop_token stop) {
  SearchWarmup warmup;
  warmup.download.stop = std::move(stop);
  startup_warmup_thread(state, warmup);
}

}  // namespace quelby::notes
