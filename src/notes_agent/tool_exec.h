#pragma once
// One call of an assistant tool. The read tools answer from the live notes
// and the note search within the turn's scope, never showing the hidden
// "_plans" notebooks; the edit tools only prepare a proposal. Results are
// compact JSON with object keys in ascending byte order.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"
#include "notes_agent/agent_records.h"
#include "notes_agent/notes_agent_state.h"

namespace quelby::notes_agent {

// The success of a call: the text for the model and, after an edit tool,
// the prepared action; after read_note, how much of the note it showed.
struct ToolOutcome {
  struct Shown {
    std::string note_id;
    std::size_t bytes = 0;  // of the stored content, from its start
  };
  std::string text;
  std::optional<AgentActionProposal> action;
  std::optional<Shown> shown = {};
};

// read_note shows at most this much of a note, then "…\n[truncated]".
inline constexpr std::size_t kReadNoteMaxBytes = 6000;
inline constexpr std::string_view kReadNoteCutMarker = "\xE2\x80\xA6\n[truncated]";
inline constexpr std::string_view kPlansNotebookName = "_plans";

// The ids of every live notebook named exactly "_plans".
std::set<std::string> notes_plans_notebook_ids(const notes::NotesFile& file);

// White-space runs (Unicode White_Space) as one space, ends trimmed, cut at
// a character boundary at `max_bytes` with "…".
std::string notes_agent_snippet(std::string_view text, std::size_t max_bytes);

core::Result<ToolOutcome> notes_agent_execute_tool(NotesAgentState& state, const notes::NotesFile& file,
                                                   const ToolCall& call, AgentScope scope,
                                                   const std::optional<notes::Note>& focused);

// The four edit tools (append_to_current_note, update_current_note,
// create_note, undo_last_change); nothing for any other name.
std::optional<core::Result<ToolOutcome>> notes_agent_edit_tool(const notes::NotesFile& file, const ToolCall& call,
                                                               const std::optional<notes::Note>& focused);

// The new content of a rewrite with every attachment link of the note's
// old content that it dropped appended again.
std::string notes_agent_keep_embeds(std::string_view old_content, std::string_view new_content);

// A tool argument: the value under `key` when `args` is an object that has
// it (of any type).
const core::Json* tool_arg(const core::Json& args, std::string_view key);
std::optional<std::string> tool_string_arg(const core::Json& args, std::string_view key);

}  // namespace quelby::notes_agent
