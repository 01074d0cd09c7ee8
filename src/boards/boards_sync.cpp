#include "boards/boards_sync.h"

#include "core/log.h"

namespace quelby::boards {

core::Status boards_sync_pass(const host::AppHandle& /*app*/) {
  core::log::debug("quelby_lib::boards::sync", "[Quelby] boards sync: no boards store yet, nothing to send");
  return {};
}

}  // namespace quelby::boards
