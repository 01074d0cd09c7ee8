#pragma once
// The board kinds of a proposal: the model's board references bound to real
// boards, its cards cleaned, and cards derived from the note's action items
// when it gave none for a new board.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/store/notes_records.h"
#include "notes_agent/agent_records.h"

namespace quelby::boards {
class BoardsFile;
}

namespace quelby::notes_agent {

struct ResolvedBoard {
  std::string id;
  std::string name;
  bool operator==(const ResolvedBoard&) const = default;
};

// Titles trimmed (blank ones dropped), owner and due cleaned, bodies trimmed
// (blank ones absent).
std::vector<ProposedCard> clean_proposed_cards(const std::vector<ProposedCard>& cards);

// The live board of `boards` with the cleaned id, else the id taken as a
// name, else the name: the focused note's boards first, then the unscoped
// ones. Without a store nothing resolves.
std::optional<ResolvedBoard> resolve_existing_board(const boards::BoardsFile* boards,
                                                    const std::optional<std::string>& board_id,
                                                    const std::optional<std::string>& board_name,
                                                    const std::optional<notes::Note>& focused);

// True unless the trimmed id is a UUID in one of its standard forms (32 hex
// digits, 8-4-4-4-12, that in braces, or after "urn:uuid:").
bool board_ref_is_not_uuid(const std::optional<std::string>& board_id);

// At most eight cards from the note's checkboxes, its list items under an
// action heading and those that start with an action verb; one fallback
// card when there is none.
std::vector<ProposedCard> notes_agent_board_proposal(const notes::Note& note);

std::optional<std::string> clean_card_title(std::string_view text);

// The fields every kind shares, as the builder worked them out.
struct ProposalCommon {
  std::string title;
  std::string summary;
  std::vector<std::string> tags;
};

// The board kinds' records, without the id; nothing when unusable. Named
// boards are looked up in `boards`.
std::optional<AgentActionProposal> board_kind_proposal(AgentActionKind kind, const RawAction& raw,
                                                       const std::optional<notes::Note>& focused, ProposalCommon common,
                                                       const boards::BoardsFile* boards);

}  // namespace quelby::notes_agent
