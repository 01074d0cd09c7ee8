#pragma once
// The boards subsystem's share of the shared application state.
#include <atomic>

#include "core/wake_channel.h"

namespace quelby::boards {

struct BoardsState {
  core::WakeSlot boards_sync_wake;  // board and card changes send to it
  std::atomic<bool> boards_sync_running{false};
};

}  // namespace quelby::boards
