#include "notes/notes_startup.h"

#include "core/log.h"
#include "core/thread.h"
#include "host/shell.h"
#include "notes/search/search_warmup.h"
#include "notes/store/notebook_ops.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kNotesStartupLog = "quelby::notes";

}  // namespace

core::Result<std::uint64_t> notes_purge_old_trash(std::uint32_t days) {
  return notes_purge_old_trash(notes_file(), days);
}

void notes_auto_sync_loop(const AppHandleSource& handle, std::stop_token stop) {
  while (!(handle && handle())) {
    if (!core::sleep_or_stop(kHandlePollInterval, stop)) return;
  }
  core::log::debug(kNotesStartupLog, "[notes] auto-sync: no notes store on this build");
  core::wait_for_stop(std::move(stop));
}

void startup_warmup_thread(NotesState& state, std::stop_token stop) {
  SearchWarmup warmup;
  warmup.download.stop = std::move(stop);
  startup_warmup_thread(state, warmup);
}

}  // namespace quelby::notes
