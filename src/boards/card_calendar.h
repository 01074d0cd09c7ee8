#pragma once
// How the card commands reach the calendar export, which sits above boards:
// managed by type in the shell, connected by app. Without it (or with a
// member unset) the commands skip the export.
#include <functional>
#include <string_view>

#include "boards/boards_records.h"
#include "host/shell.h"

namespace quelby::boards {

struct CardCalendarExport {
  // Writes or removes the card's entry as the card now stands.
  std::function<void(const host::AppHandle&, const Card&)> refresh;
  // Removes the card's entry.
  std::function<void(const host::AppHandle&, std::string_view card_id)> remove;
};

}  // namespace quelby::boards
