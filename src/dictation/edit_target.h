#pragma once
// The text the program put into another application, or the user
// highlighted there, and where it stands: the last paste, the target of an
// instruction edit, and the entries of the instruction undo history.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/capture_types.h"

namespace quelby::dictation {

struct DictationState;

// Injected: the program pasted the text and can take it back. Selection: the
// user highlighted it, or it only went to the clipboard, so the user has to
// highlight it.
enum class EditTargetSource : std::uint8_t { Injected = 0, Selection = 1 };

std::string_view edit_target_source_name(EditTargetSource source);

struct EditTarget {
  std::optional<FocusTarget> app;  // none: no application identified
  std::string text;                       // exactly as pasted or captured
  EditTargetSource source = EditTargetSource::Injected;
  bool operator==(const EditTarget&) const = default;
};

// The text an edit was started on, held from the capture's start to its
// session (the instruction target, the command target).
struct SelectionRecord {
  EditTarget target;
};

// The undo history keeps the 10 most recent targets.
inline constexpr std::size_t kInstructionUndoLimit = 10;

// A copy of the last injection, or none.
std::optional<EditTarget> last_injection_copy(const DictationState& state);

// Appends `target`, first dropping the oldest entry when 10 or more are held.
void push_instruction_undo(DictationState& state, EditTarget target);

}  // namespace quelby::dictation
