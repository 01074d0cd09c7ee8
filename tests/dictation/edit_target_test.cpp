// The last injection and the instruction undo history.
#include "dictation/edit_target.h"

#include <gtest/gtest.h>

#include "dictation/dictation_state.h"

namespace quelby::dictation {
namespace {

// Eleven pushes, "edit 0" to "edit 10", go one past the limit of ten, so the oldest entry is
// dropped from the front and "edit 1" becomes the first. The newest stays at the back, which is
// where an undo has to look.
TEST(EditTargets, TheUndoHistoryKeepsTheTenNewest) {
  DictationState state;
  for (int i = 0; i < 11; ++i) {
    push_instruction_undo(state, EditTarget{.app = FocusTarget{.platform_id = std::nullopt, .second_text = std::nullopt, .app_name = "Notepad"},
                                            .text = "edit " + std::to_string(i),
                                            .source = EditTargetSource::Selection});
  }
  const auto history = state.instruction_undo_history.get();
  ASSERT_EQ(history.size(), kInstructionUndoLimit);
  EXPECT_EQ(history.front().text, "edit 1");
  EXPECT_EQ(history.back().text, "edit 10");
  EXPECT_EQ(history.back().app->app_name, "Notepad");
}

TEST(EditTargets, TheLastInjectionIsACopyAndNoneBeforeAnyPaste) {
  DictationState state;
  EXPECT_EQ(last_injection_copy(state), std::nullopt);
  // The blanks around the word are part of the case: they must come back as stored, so the
  // target's text is not trimmed.
  state.last_injection.set(EditTarget{.app = std::nullopt, .text = " spaced ", .source = EditTargetSource::Injected});
  auto copy = last_injection_copy(state);
  ASSERT_TRUE(copy);
  // Writing to the returned value must leave the state alone; the next read still gives " spaced
  // ".
  copy->text = "changed";
  EXPECT_EQ(last_injection_copy(state)->text, " spaced ");
  EXPECT_EQ(edit_target_source_name(EditTargetSource::Selection), "Selection");
}

}  // namespace
}  // namespace quelby::dictation
