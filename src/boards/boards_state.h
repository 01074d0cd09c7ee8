#pragma once
// The boards subsystem's share of the shared application state.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "boards/boards_store.h"
#include "core/wake_channel.h"

namespace quelby::boards {

struct BoardsState {
  explicit BoardsState(BoardsFile file) : file(std::move(file)) {}
  // boards.json, chosen once at start-up.
  const BoardsFile file;
  core::WakeSlot boards_sync_wake;  // board and card changes send to it
  std::atomic<bool> boards_sync_running{false};
};

// What the board arms reach in higher folders, connected by app.
struct BoardsServices {
  // The live note of a stored meeting (its own note id), or none; unset:
  // only the plan note is looked for.
  std::function<std::optional<std::string>(std::string_view meeting_id)> meeting_note_id;
};

}  // namespace quelby::boards
