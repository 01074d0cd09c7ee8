#pragma once
// Quick Edit: the open note rewritten by the notes model from a short
// request, with the related notes as reference, stored as one "quick_edit"
// revision. Nothing is saved when the note changed while the model worked,
// and a blank, cut or over-long reply never replaces the note.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "llm/llm_client.h"
#include "llm/stream.h"
#include "llm/tasks.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::notes {

struct NotesState;

inline constexpr std::size_t kQuickEditRelatedAsked = 6;
inline constexpr std::size_t kQuickEditRelatedUsed = 4;

struct QuickEditRequest {
  std::string note_id;
  std::string query;
  std::optional<std::string> notebook_id;
  std::optional<std::string> draft_title;
  std::optional<std::string> draft_content;
  std::optional<std::vector<std::string>> draft_tags;
};

// The notes model's connection with its resolved key, and the session
// refresh for the cloud provider (unset session: no refresh).
struct QuickEditOptions {
  llm::LlmConnection connection;
  llm::SessionRefresh refresh;
};

// The reply trimmed, a leading fence (```markdown, ```md or ```) and a
// closing one removed.
std::string quick_edit_strip_fences(std::string_view reply);

// The model call; for the cloud provider with a signed-in account, an
// expired session is renewed once and the call made again.
core::Result<std::string> quick_edit_call_with_refresh(
    const QuickEditOptions& options, const std::function<core::Result<std::string>(const std::string& key)>& call);

// `options` runs once the request and the note have been checked.
core::Result<Note> ask_notes_assistant(NotesState& state, const NotesFile& file, const llm::LlmClient& client,
                                       const QuickEditRequest& request,
                                       const std::function<QuickEditOptions()>& options);

// ask_notes_assistant.
void register_quick_edit_commands(commands::ArmRegistry& registry);

}  // namespace quelby::notes
