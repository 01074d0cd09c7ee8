/*
 * Converts the assistant's enums and records to and from text, using the name and field tables
 * declared in the header. The JSON writers all end in compact_json, and the readers leave
 * validation to the core record code.
 */
#include "notes_agent/agent_records.h"

namespace quelby::notes_agent {

std::string_view agent_scope_name(AgentScope scope) { return kScopeNames[static_cast<std::size_t>(scope)]; }

// The entries must follow the enum order, since the enum value is used as an unchecked index.
std::string_view agent_scope_display_name(AgentScope scope) {
  static constexpr std::array<std::string_view, 3> kDisplay = {"ThisNote", "ThisNotebook", "AllNotebooks"};
  return kDisplay[static_cast<std::size_t>(scope)];
}

core::Result<AgentScope> agent_scope_from_json(const core::Json& value) { return core::read_json<AgentScope>(value); }

// Tests only the sign, not the space that warning_summary puts after it.
bool summary_marks_failure(std::string_view summary) { return summary.starts_with(kWarningSign); }

std::string warning_summary(std::string_view text) {
  std::string out(kWarningSign);
  out += ' ';
  out += text;
  return out;
}

std::string_view action_kind_name(AgentActionKind kind) { return kActionKindNames[static_cast<std::size_t>(kind)]; }

// Exact, case-sensitive search; the position found is the enum value, so "add_backlink" at index 3
// gives AddBacklink.
std::optional<AgentActionKind> action_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kActionKindNames.size(); ++i)
    if (kActionKindNames[i] == name) return static_cast<AgentActionKind>(i);
  return std::nullopt;
}

// Holds only while the board kinds are the last enumerators.
bool is_board_kind(AgentActionKind kind) { return kind >= AgentActionKind::CreateBoardFromNote; }

std::string compact_json(const core::Json& value) {
  // The default handler would throw on ill-formed UTF-8.
  return value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

std::string notes_agent_reply_json(const NotesAgentReply& reply) { return compact_json(core::write_record(reply)); }

std::string action_proposal_json(const AgentActionProposal& proposal) {
  return compact_json(core::write_record(proposal));
}

core::Result<AgentActionProposal> action_proposal_from_json(const core::Json& value) {
  return core::read_record<AgentActionProposal>(value);
}

core::Result<ChatTurn> chat_turn_from_json(const core::Json& value) { return core::read_record<ChatTurn>(value); }

}  // namespace quelby::notes_agent
