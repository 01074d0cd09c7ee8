#include "notes/notes_startup.h"

#include "notes/search/search_warmup.h"
#include "notes/store/notebook_ops.h"

namespace quelby::notes {

core::Result<std::uint64_t> notes_purge_old_trash(std::uint32_t days) {
  return notes_purge_old_trash(notes_file(), days);
}

void startup_warmup_thread(NotesState& state, std::stop_token stop) {
  SearchWarmup warmup;
  warmup.download.stop = std::move(stop);
  startup_warmup_thread(state, warmup);
}

}  // namespace quelby::notes
