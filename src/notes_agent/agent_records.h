/*
 * Defines the value types that an assistant turn passes around, and maps them to JSON through one
 * record_fields overload per record. The Raw types hold what a model wrote, with kinds as free
 * strings and no field marked required; the Agent types are the forms for the front end and add
 * data such as note titles. The core reader and writer pick an overload by its RecordTag argument,
 * so a member missing from its table is missing from the JSON too. Enums travel as names, taken
 * from the arrays beside them through the EnumNames specializations.
 */
#pragma once
// The records of one assistant turn and their JSON forms: the reading scope,
// earlier chat turns, tool calls, the tool trace, the structured block a
// model may end its reply with, the action proposals and the reply record.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boards/board_views.h"
#include "core/json_io.h"
#include "core/record.h"
#include "core/result.h"
#include "llm/text_tools.h"
#include "llm/tool_chat.h"

namespace quelby::notes_agent {

// ---- the turn

// What the assistant may read; the order is the index prompts and tools use.
enum class AgentScope : std::uint8_t { ThisNote, ThisNotebook, AllNotebooks };

// Indexed by the enum value, so ThisNotebook (1) must stay at "this_notebook". The same array
// feeds the JSON form through EnumNames, which makes a changed string a change of the wire format.
inline constexpr std::array<std::string_view, 3> kScopeNames = {"this_note", "this_notebook", "all_notebooks"};
std::string_view agent_scope_name(AgentScope scope);          // "this_note", ...
std::string_view agent_scope_display_name(AgentScope scope);  // "ThisNote", ... (logs)
// The string form, or an object whose only key names the value with null.
core::Result<AgentScope> agent_scope_from_json(const core::Json& value);

// One earlier message as the front end sends it; also [role, content].
struct ChatTurn {
  // A free string; the type itself does not limit it to known roles.
  std::string role;
  std::string content;
  bool operator==(const ChatTurn&) const = default;
};

// A message to a model with native tool calling.
using ChatMessage = llm::ToolChatMessage;
// A call of one assistant tool, however the model made it.
using ToolCall = llm::ToolCall;

// One tool use or applied action of a turn. A summary that begins with the
// warning sign marks a failed or refused step.
struct ToolTraceEntry {
  // The step label shown to the user is looked up by this name.
  std::string name;
  // Also carries the outcome: there is no separate status field, so a failed step must have its
  // summary built with the warning sign in front.
  std::string summary;
  std::optional<std::string> note_id;
  std::optional<std::string> note_title;
  bool operator==(const ToolTraceEntry&) const = default;
};

// The match is made on these three UTF-8 bytes at the very start. A variation selector after the
// sign does no harm, but a leading space would make a failed step count as done.
inline constexpr std::string_view kWarningSign = "\xE2\x9A\xA0";  // U+26A0
bool summary_marks_failure(std::string_view summary);
// "⚠ " + text.
std::string warning_summary(std::string_view text);

// ---- the structured final block

struct RawSuggestion {
  // The model names a note by id only; the title appears in AgentSuggestion.
  std::string target_note_id;
  std::string reason;
  bool operator==(const RawSuggestion&) const = default;
};

// Here kind is whatever the model wrote, so it has to be checked before it is used as one of the
// AgentOffer kinds.
struct RawOffer {
  std::string kind;
  std::string label;
  std::string reason;
  std::optional<std::string> target_note_id;
  std::optional<std::string> markdown;
  bool operator==(const RawOffer&) const = default;
};

using ProposedCard = boards::ProposedCard;

// An action as the model (or an edit tool) words it.
struct RawAction {
  // Kept as a string so that an unknown kind does not make the whole block unreadable;
  // action_kind_from_name gives the enum value, or nothing for a name it does not know.
  std::string kind;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> markdown_preview;
  // AgentActionProposal has no such member, only markdown_preview, so text given here has to be
  // carried over into another field to survive.
  std::optional<std::string> content;
  std::optional<std::string> note_title;
  std::optional<std::string> target_note_id;
  std::optional<std::string> target_note_title;
  std::optional<std::string> target_notebook_id;
  std::optional<std::string> target_notebook_name;
  // A plain vector, so a missing list and an empty one look the same after reading, unlike the
  // optional members around it.
  std::vector<std::string> tags;
  std::optional<std::string> reason;
  // Three states: unset says nothing about the task flag, while false is an explicit value and
  // must not be treated as unset.
  std::optional<bool> is_todo;
  std::optional<std::string> todo_due;
  std::optional<std::string> reminder_at;
  std::optional<std::string> board_id;
  std::optional<std::string> board_name;
  std::optional<std::string> column_id;
  std::vector<ProposedCard> cards;
  bool operator==(const RawAction&) const = default;
};

// The three lists are independent of each other, and any of them may be empty.
struct StructuredFinal {
  std::vector<RawSuggestion> suggestions;
  std::vector<RawAction> actions;
  std::vector<RawOffer> offers;
  bool operator==(const StructuredFinal&) const = default;
};

// RawSuggestion with the title of the target note added.
struct AgentSuggestion {
  std::string target_note_id;
  std::string target_note_title;
  std::string reason;
  bool operator==(const AgentSuggestion&) const = default;
};

// Offers carry display text plus optional data; unset optionals are left out of the JSON.
struct AgentOffer {
  std::string kind;  // "add_backlink" or "insert_section"
  std::string label;
  std::string reason;
  std::optional<std::string> target_note_id;
  std::optional<std::string> target_note_title;
  std::optional<std::string> markdown;
  bool operator==(const AgentOffer&) const = default;
};

// ---- proposals

// Codes 0 to 7 are the note kinds, 8 to 10 the board kinds; the code enters
// the proposal id.
enum class AgentActionKind : std::uint8_t {
  // The values are implicit, so the order is part of the contract. Inserting a kind before
  // AddBacklink would move it from 3 to 4, which alters proposal ids, shifts the name lookup and
  // can break the range test in is_board_kind.
  CreateRichNote,
  UpdateCurrentNote,
  AppendToCurrentNote,
  AddBacklink,
  SetCurrentNoteTask,
  TagCurrentNote,
  MoveCurrentNote,
  UndoLastChange,
  CreateBoardFromNote,
  PlaceNoteOnBoard,
  AddCardsToBoard,
};

// Parallel to AgentActionKind: index 8 is "create_board_from_note", the first board kind. When
// adding a kind, raise the size and add the name at the same position; a larger size without a new
// name still compiles and leaves an empty string at the end.
inline constexpr std::array<std::string_view, 11> kActionKindNames = {
    "create_rich_note",    "update_current_note", "append_to_current_note", "add_backlink",
    "set_current_note_task", "tag_current_note",  "move_current_note",      "undo_last_change",
    "create_board_from_note", "place_note_on_board", "add_cards_to_board"};
std::string_view action_kind_name(AgentActionKind kind);
std::optional<AgentActionKind> action_kind_from_name(std::string_view name);
bool is_board_kind(AgentActionKind kind);

// A prepared action: applied at once (note kinds) or offered to the user
// (board kinds), and handed back unchanged when the user confirms it.
struct AgentActionProposal {
  std::string id;
  // The default matters only for proposals built in code, since the JSON table marks kind as
  // required.
  AgentActionKind kind = AgentActionKind::CreateRichNote;
  std::string title;
  std::string summary;
  std::string markdown_preview;
  std::optional<std::string> target_note_id;
  std::optional<std::string> target_note_title;
  std::optional<std::string> target_notebook_id;
  std::optional<std::string> target_notebook_name;
  std::optional<std::string> note_title;
  // As in RawAction, an empty list is the only way to say that no tags were given.
  std::vector<std::string> tags;
  std::optional<std::string> reason;
  std::optional<bool> is_todo;
  std::optional<std::string> todo_due;
  std::optional<std::string> reminder_at;
  std::optional<std::string> board_id;
  std::optional<std::string> board_name;
  std::optional<std::string> column_id;
  std::vector<ProposedCard> cards;
  bool operator==(const AgentActionProposal&) const = default;
};

// ---- the answer

struct NotesAgentReply {
  // The text of the answer; the lists below accompany it and may be empty.
  std::string reply;
  std::vector<AgentSuggestion> suggestions;
  std::vector<ToolTraceEntry> tool_trace;
  std::vector<AgentActionProposal> pending_actions;
  std::vector<AgentOffer> offers;
  bool operator==(const NotesAgentReply&) const = default;
};

// ---- JSON

// Compact JSON, keys in record order; ill-formed UTF-8 is replaced.
std::string compact_json(const core::Json& value);
std::string notes_agent_reply_json(const NotesAgentReply& reply);
std::string action_proposal_json(const AgentActionProposal& proposal);
// A proposal as the front end hands it back: the eleven kind names only.
core::Result<AgentActionProposal> action_proposal_from_json(const core::Json& value);
core::Result<ChatTurn> chat_turn_from_json(const core::Json& value);

}  // namespace quelby::notes_agent

namespace quelby::core {

// This specialization and the next must come before any code that needs the enum codecs, which is
// why the core namespace is opened ahead of the field tables. The member is a reference to the
// array, so there is one list of names to maintain.
template <>
struct EnumNames<notes_agent::AgentScope> {
  static constexpr const auto& names = notes_agent::kScopeNames;
};
// With this, a proposal's kind is written as its name, for example "tag_current_note" for code 5.
template <>
struct EnumNames<notes_agent::AgentActionKind> {
  static constexpr const auto& names = notes_agent::kActionKindNames;
};

}  // namespace quelby::core

namespace quelby::notes_agent {

// The array form goes by position, so the field order here is also the element order: ["user",
// "hi"] gives role "user" and content "hi". Swapping the two lines would silently swap the values.
inline auto record_fields(core::RecordTag<ChatTurn>) {
  return core::record_table<ChatTurn>("ChatTurn", core::field("role", &ChatTurn::role).required(),
                                      core::field("content", &ChatTurn::content).required())
      .array_form();
}

// The two note fields appear only when set, so a reader must accept their absence.
inline auto record_fields(core::RecordTag<ToolTraceEntry>) {
  return core::record_table<ToolTraceEntry>(
      "ToolTraceEntry", core::field("name", &ToolTraceEntry::name).required(),
      core::field("summary", &ToolTraceEntry::summary).required(),
      core::field("note_id", &ToolTraceEntry::note_id).omit_empty(),
      core::field("note_title", &ToolTraceEntry::note_title).omit_empty());
}

// Neither field is marked required, unlike those of ChatTurn, because the data comes from a model.
// The positions are target_note_id, then reason.
inline auto record_fields(core::RecordTag<RawSuggestion>) {
  return core::record_table<RawSuggestion>("RawSuggestion",
                                           core::field("target_note_id", &RawSuggestion::target_note_id),
                                           core::field("reason", &RawSuggestion::reason))
      .array_form();
}

// For the array form, add a new field at the end; placed earlier, it would shift the meaning of
// the elements after it.
inline auto record_fields(core::RecordTag<RawOffer>) {
  return core::record_table<RawOffer>(
             "RawOffer", core::field("kind", &RawOffer::kind), core::field("label", &RawOffer::label),
             core::field("reason", &RawOffer::reason), core::field("target_note_id", &RawOffer::target_note_id),
             core::field("markdown", &RawOffer::markdown))
      .array_form();
}

// Nineteen fields that also define array positions: content is the fifth element, tags the
// eleventh and cards the last. Keep this order when editing the list.
inline auto record_fields(core::RecordTag<RawAction>) {
  return core::record_table<RawAction>(
             "RawAction", core::field("kind", &RawAction::kind), core::field("title", &RawAction::title),
             core::field("summary", &RawAction::summary),
             core::field("markdown_preview", &RawAction::markdown_preview),
             core::field("content", &RawAction::content), core::field("note_title", &RawAction::note_title),
             core::field("target_note_id", &RawAction::target_note_id),
             core::field("target_note_title", &RawAction::target_note_title),
             core::field("target_notebook_id", &RawAction::target_notebook_id),
             core::field("target_notebook_name", &RawAction::target_notebook_name),
             core::field("tags", &RawAction::tags), core::field("reason", &RawAction::reason),
             core::field("is_todo", &RawAction::is_todo), core::field("todo_due", &RawAction::todo_due),
             core::field("reminder_at", &RawAction::reminder_at), core::field("board_id", &RawAction::board_id),
             core::field("board_name", &RawAction::board_name), core::field("column_id", &RawAction::column_id),
             core::field("cards", &RawAction::cards))
      .array_form();
}

// No array form here, so the block is read by its keys only, although its suggestions, actions and
// offers may each be arrays by position.
inline auto record_fields(core::RecordTag<StructuredFinal>) {
  return core::record_table<StructuredFinal>("StructuredFinal",
                                             core::field("suggestions", &StructuredFinal::suggestions),
                                             core::field("actions", &StructuredFinal::actions),
                                             core::field("offers", &StructuredFinal::offers));
}

inline auto record_fields(core::RecordTag<AgentSuggestion>) {
  return core::record_table<AgentSuggestion>(
      "AgentSuggestion", core::field("target_note_id", &AgentSuggestion::target_note_id),
      core::field("target_note_title", &AgentSuggestion::target_note_title),
      core::field("reason", &AgentSuggestion::reason));
}

// The optional members use omit_empty, unlike those of AgentActionProposal.
inline auto record_fields(core::RecordTag<AgentOffer>) {
  return core::record_table<AgentOffer>(
      "AgentOffer", core::field("kind", &AgentOffer::kind), core::field("label", &AgentOffer::label),
      core::field("reason", &AgentOffer::reason),
      core::field("target_note_id", &AgentOffer::target_note_id).omit_empty(),
      core::field("target_note_title", &AgentOffer::target_note_title).omit_empty(),
      core::field("markdown", &AgentOffer::markdown).omit_empty());
}

// One table serves both directions, so what action_proposal_json writes is what
// action_proposal_from_json expects back. Only id, kind, title and summary are required; the
// listing order is the key order in the output.
inline auto record_fields(core::RecordTag<AgentActionProposal>) {
  using P = AgentActionProposal;
  return core::record_table<P>(
      "AgentActionProposal", core::field("id", &P::id).required(), core::field("kind", &P::kind).required(),
      core::field("title", &P::title).required(), core::field("summary", &P::summary).required(),
      core::field("markdown_preview", &P::markdown_preview), core::field("target_note_id", &P::target_note_id),
      core::field("target_note_title", &P::target_note_title),
      core::field("target_notebook_id", &P::target_notebook_id),
      core::field("target_notebook_name", &P::target_notebook_name), core::field("note_title", &P::note_title),
      core::field("tags", &P::tags), core::field("reason", &P::reason), core::field("is_todo", &P::is_todo),
      core::field("todo_due", &P::todo_due), core::field("reminder_at", &P::reminder_at),
      core::field("board_id", &P::board_id), core::field("board_name", &P::board_name),
      core::field("column_id", &P::column_id), core::field("cards", &P::cards));
}

// A new list in the reply has to be added here as well as in the struct to reach the front end.
inline auto record_fields(core::RecordTag<NotesAgentReply>) {
  return core::record_table<NotesAgentReply>(
      "NotesAgentReply", core::field("reply", &NotesAgentReply::reply),
      core::field("suggestions", &NotesAgentReply::suggestions),
      core::field("tool_trace", &NotesAgentReply::tool_trace),
      core::field("pending_actions", &NotesAgentReply::pending_actions),
      core::field("offers", &NotesAgentReply::offers));
}

}  // namespace quelby::notes_agent
