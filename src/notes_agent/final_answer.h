#pragma once
// The last step of a turn: the model's last reply split into prose and the
// structured block, at most one note action applied, board proposals kept
// for the user, suggestions and offers resolved, and the reply text chosen,
// never one that claims a change that did not happen.
#include <optional>
#include <string>
#include <string_view>

#include "notes/store/notes_records.h"
#include "notes_agent/action_summary.h"
#include "notes_agent/agent_records.h"

namespace quelby::notes_agent {

struct SplitReply {
  std::string prose;  // before the block, trailing white space removed
  std::optional<StructuredFinal> block;
};

// The last ```json fence (letters in any case) up to the first ``` after
// it; failing that, the trailing object; otherwise no block and the whole
// reply as prose.
SplitReply notes_agent_split_reply(std::string_view reply);

// Whether the text says a note was created, added to, updated, saved or
// rewritten (full Unicode lower-casing, plain substrings).
bool claims_note_change(std::string_view text);

NotesAgentReply notes_agent_final_answer(const TurnContext& ctx, TurnLedger ledger, std::string_view reply,
                                         const std::optional<notes::Note>& open_note);

}  // namespace quelby::notes_agent
