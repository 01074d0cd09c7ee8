#pragma once
// Turning an action as the model words it into a proposal: the kind from
// its loose spellings, every text cleaned, the action bound to the focused
// note and to real notebooks and boards, and an id derived from the content.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"
#include "notes_agent/agent_records.h"

namespace quelby::boards {
class BoardsFile;
}

namespace quelby::notes_agent {

// Longest preview a proposal carries; a longer created note or appended
// section is cut with kPreviewCutMarker, a longer rewrite is refused (a cut
// rewrite would drop the note's end).
inline constexpr std::size_t kPreviewMaxBytes = 24'000;
inline constexpr std::string_view kPreviewCutMarker = "\n\n[truncated]";

// The kind a model's spelling names ("new_note", "make_kanban", ...), after
// trimming and full lower-casing; nothing for any other text.
std::optional<AgentActionKind> action_kind_from_model(std::string_view raw_kind);

// Trimmed (Unicode white space); empty is absent; each CR and each LF becomes
// one space.
std::optional<std::string> agent_clean_line(const std::optional<std::string>& text);

// The live notebook named by id, else by name (trimmed, ASCII case ignored),
// else the focused note's own, else the first one.
std::optional<notes::Notebook> resolve_target_notebook(const notes::NotesFile& file,
                                                       const std::optional<std::string>& notebook_id,
                                                       const std::optional<std::string>& notebook_name,
                                                       const std::optional<notes::Note>& focused);

// "act-" + SipHash-1-3 (zero key) of the content fields, lower-case hex.
void proposal_assign_id(AgentActionProposal& proposal);

// The proposal, or nothing when the raw action is unusable. The board kinds
// look named boards up in `boards` (none: nothing resolves).
std::optional<AgentActionProposal> notes_agent_prepare_action(const notes::NotesFile& file, RawAction raw,
                                                              const std::optional<notes::Note>& focused,
                                                              const boards::BoardsFile* boards = nullptr);

// A preview as it may be shown (never as it is stored): <mark> and </mark>
// (also upper case) as "==", and every "<" that opens a tag, a closing tag, a
// comment or a declaration as "&lt;".
std::string notes_agent_preview_display(std::string_view preview);

}  // namespace quelby::notes_agent
