/*
 * Hands out edit targets from the shared dictation state as copies and keeps the instruction undo
 * history as a bounded queue, whose size check, drop and append happen under one hold of its
 * mutex.
 */
#include "dictation/edit_target.h"

#include <mutex>

#include "dictation/dictation_state.h"

namespace quelby::dictation {

std::string_view edit_target_source_name(EditTargetSource source) {
  return source == EditTargetSource::Injected ? "Injected" : "Selection";
}

std::optional<EditTarget> last_injection_copy(const DictationState& state) { return state.last_injection.get(); }

void push_instruction_undo(DictationState& state, EditTarget target) {
  std::lock_guard lock(state.instruction_undo_history.mutex);
  auto& queue = state.instruction_undo_history.value;
  if (queue.size() >= kInstructionUndoLimit) queue.pop_front();
  queue.push_back(std::move(target));
}

}  // namespace quelby::dictation
