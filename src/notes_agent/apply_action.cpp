#include "notes_agent/apply_action.h"

#include <fmt/format.h>

#include "boards/board_ops.h"
#include "boards/boards_state.h"
#include "boards/card_ops.h"
#include "core/text.h"
#include "notes/jobs/note_hook.h"
#include "notes/notes_state.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_links.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_json.h"

namespace quelby::notes_agent {
namespace {

// Only a state wired without its boards part lacks the store.
constexpr std::string_view kNoBoardsStore = "Boards are not available.";

core::Error apply_error(std::string message) { return core::Error(core::ErrorKind::Invalid, std::move(message)); }

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

// A present optional text that is not blank once trimmed, trimmed.
std::optional<std::string> trimmed_present(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t = trimmed(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

core::Result<notes::Note> apply_due_and_reminder(const notes::NotesFile& file, notes::Note note,
                                                 const AgentActionProposal& p) {
  if (p.todo_due) {
    auto next = notes::notes_set_todo_due(file, note.id, *p.todo_due);
    if (!next) return core::fail(std::move(next.error()));
    note = std::move(*next);
  }
  if (p.reminder_at) {
    auto next = notes::notes_set_reminder(file, note.id, *p.reminder_at);
    if (!next) return core::fail(std::move(next.error()));
    note = std::move(*next);
  }
  return note;
}

// The note result of a note kind: indexed whatever happened after the store
// changed it, so the index never lags behind what is saved.
core::Result<AgentActionResult> note_result(NotesAgentState& state,
                                            core::Result<notes::Note> note, const notes::Note& saved,
                                            std::string message, bool created = false) {
  notes_agent_index_changed(state, note ? *note : saved);
  if (!note) return core::fail(std::move(note.error()));
  AgentActionResult r;
  r.message = std::move(message);
  (created ? r.created_note : r.updated_note) = std::move(*note);
  return r;
}

core::Result<AgentActionResult> board_result(NotesAgentState& state, std::string message, std::string board_id) {
  notes_agent_wake_boards_sync(state);
  AgentActionResult r;
  r.message = std::move(message);
  r.board_id = std::move(board_id);
  return r;
}

std::vector<std::string> merge_tags(std::vector<std::string> merged, const std::vector<std::string>& added) {
  for (const auto& tag : added) {
    bool present = false;
    for (const auto& t : merged) present = present || core::text::ascii_iequals(t, tag);
    if (!present) merged.push_back(tag);
  }
  return merged;
}

core::Result<AgentActionResult> create_board_from_note(NotesAgentState& state, const boards::BoardsFile& file,
                                                       const AgentActionProposal& p,
                                                       std::optional<std::string_view> focused) {
  std::optional<std::string> note_id = p.target_note_id;
  if (!note_id && focused) note_id = std::string(*focused);
  const std::string name = trimmed_present(p.board_name).value_or("Project board");
  std::optional<boards::Board> board;
  bool created = true;
  if (note_id) {
    auto scoped = boards::get_boards(file, *note_id);
    if (!scoped.empty()) {
      created = false;
      board = std::move(scoped.front());
      if (trimmed(board->name) != name) {
        auto renamed = boards::rename_board(file, board->id, name);
        if (!renamed) return core::fail(std::move(renamed.error()));
        board = std::move(*renamed);
      }
    }
  }
  if (!board) {
    auto made = boards::create_board(file, name, note_id);
    if (!made) return core::fail(std::move(made.error()));
    board = std::move(*made);
  }
  if (!p.cards.empty()) {
    auto cards = boards::boards_add_cards(file, board->id, std::nullopt, p.cards, note_id);
    if (!cards) return core::fail(std::move(cards.error()));
  }
  return board_result(state,
                      fmt::format("{} the board \"{}\".", created ? "Created" : "Updated", board->name), board->id);
}

core::Result<AgentActionResult> place_note_on_board(NotesAgentState& state, const boards::BoardsFile& file,
                                                    const AgentActionProposal& p,
                                                    std::optional<std::string_view> focused) {
  const auto board_id = trimmed_present(p.board_id);
  if (!board_id) return core::fail(apply_error("This action is missing a board."));
  std::optional<std::string> note_id = p.target_note_id;
  if (!note_id && focused) note_id = std::string(*focused);
  if (!note_id) return core::fail(apply_error("Open a note before adding it to a board."));
  std::optional<std::string> column = trimmed_present(p.column_id);
  if (!column) {
    auto view = boards::get_board_view(file, *board_id);
    if (!view) return core::fail(std::move(view.error()));
    const boards::Column* lowest = nullptr;
    for (const auto& c : view->columns)
      if (!lowest || c.order < lowest->order) lowest = &c;
    if (!lowest) return core::fail(apply_error("The board has no columns."));
    column = lowest->id;
  }
  auto card = boards::boards_card_from_note(file, *note_id, *board_id, *column);
  if (!card) return core::fail(std::move(card.error()));
  return board_result(state, "Added the note to the board.", *board_id);
}

core::Result<AgentActionResult> add_cards_to_board(NotesAgentState& state, const boards::BoardsFile& file,
                                                   const AgentActionProposal& p) {
  const auto board_id = trimmed_present(p.board_id);
  if (!board_id) return core::fail(apply_error("This action is missing a board."));
  if (p.cards.empty()) return core::fail(apply_error("There are no cards to add."));
  std::optional<std::string_view> column;
  const auto column_id = trimmed_present(p.column_id);
  if (column_id) column = *column_id;
  auto cards = boards::boards_add_cards(file, *board_id, column, p.cards, std::nullopt);
  if (!cards) return core::fail(std::move(cards.error()));
  return board_result(state, fmt::format("Added {} card(s) to the board.", cards->size()), *board_id);
}

}  // namespace

std::string agent_action_result_json(const AgentActionResult& r) {
  std::string out = "{\"message\":" + compact_json(core::Json(r.message));
  if (r.updated_note) out += ",\"updated_note\":" + notes::note_to_json(*r.updated_note);
  if (r.created_note) out += ",\"created_note\":" + notes::note_to_json(*r.created_note);
  if (r.board_id) out += ",\"board_id\":" + compact_json(core::Json(*r.board_id));
  out += "}";
  return out;
}

core::Result<std::string> notes_agent_resolve_target_note(const AgentActionProposal& proposal,
                                                          std::optional<std::string_view> focused_note_id) {
  const auto& target = proposal.target_note_id;
  if (!target && !focused_note_id) return core::fail(apply_error("Open a note before applying this action."));
  if (!target) return std::string(*focused_note_id);
  if (focused_note_id && *focused_note_id != *target)
    return core::fail(apply_error("This action no longer matches the focused note."));
  return *target;
}

core::Result<notes::Note> notes_agent_apply_task_details(const notes::NotesFile& file, const notes::Note& note,
                                                         const AgentActionProposal& proposal) {
  notes::Note current = note;
  if (proposal.is_todo) {
    auto next = notes::notes_set_todo(file, current.id, *proposal.is_todo);
    if (!next) return core::fail(std::move(next.error()));
    current = std::move(*next);
  }
  return apply_due_and_reminder(file, std::move(current), proposal);
}

core::Result<AgentActionResult> notes_agent_apply_action(NotesAgentState& state, const notes::NotesFile& file,
                                                         const AgentActionProposal& p,
                                                         std::optional<std::string_view> focused) {
  using K = AgentActionKind;
  switch (p.kind) {
    case K::CreateRichNote: {
      std::string notebook = "default";
      if (p.target_notebook_id) {
        notebook = *p.target_notebook_id;
      } else if (focused) {
        if (auto open = notes::notes_get_live_note(file, *focused)) notebook = open->notebook_id;
      }
      const std::string title = trimmed_present(p.note_title).value_or("New note");
      auto note = notes::notes_create_note(file, notebook, title, p.markdown_preview, notes::NoteSource::Agent, p.tags);
      if (!note) return core::fail(std::move(note.error()));
      const std::string message = fmt::format("Created \"{}\".", note->title);
      return note_result(state, notes_agent_apply_task_details(file, *note, p), *note, message, true);
    }
    case K::UpdateCurrentNote: {
      auto id = notes_agent_resolve_target_note(p, focused);
      if (!id) return core::fail(std::move(id.error()));
      std::optional<std::vector<std::string>> tags;
      if (!p.tags.empty()) tags = p.tags;
      auto note = notes::notes_update_note(file, *id, p.note_title, p.markdown_preview, std::move(tags),
                                           notes::RevisionSource::ai_action("notes_agent_apply_action"));
      if (!note) return core::fail(std::move(note.error()));
      return note_result(state, notes_agent_apply_task_details(file, *note, p), *note,
                         "Updated the focused note.");
    }
    case K::AppendToCurrentNote: {
      auto id = notes_agent_resolve_target_note(p, focused);
      if (!id) return core::fail(std::move(id.error()));
      auto open = notes::notes_get_live_note(file, *id);
      if (!open) return core::fail(core::Error(core::ErrorKind::NotFound, "Note not found"));
      std::string content(core::text::trim_end(open->content));
      if (!core::text::is_blank(open->content)) content += "\n\n";
      content += core::text::trim(p.markdown_preview);
      auto note = notes::notes_update_note(file, *id, std::nullopt, std::move(content), std::nullopt,
                                           notes::RevisionSource::ai_action("notes_agent_append"));
      if (!note) return core::fail(std::move(note.error()));
      return note_result(state, notes_agent_apply_task_details(file, *note, p), *note,
                         "Added the proposed section.");
    }
    case K::AddBacklink: {
      if (!focused) return core::fail(apply_error("Open a note before adding a backlink."));
      if (!p.target_note_id) return core::fail(apply_error("Backlink action is missing a target note."));
      auto note = notes_agent_apply_backlink(file, *focused, *p.target_note_id);
      if (!note) return core::fail(std::move(note.error()));
      const notes::Note saved = *note;
      return note_result(state, std::move(note), saved, "Added the backlink.");
    }
    case K::SetCurrentNoteTask: {
      auto id = notes_agent_resolve_target_note(p, focused);
      if (!id) return core::fail(std::move(id.error()));
      auto note = notes::notes_set_todo(file, *id, p.is_todo.value_or(true));
      if (!note) return core::fail(std::move(note.error()));
      return note_result(state, apply_due_and_reminder(file, *note, p), *note, "Updated task details.");
    }
    case K::TagCurrentNote: {
      auto id = notes_agent_resolve_target_note(p, focused);
      if (!id) return core::fail(std::move(id.error()));
      auto open = notes::notes_get_live_note(file, *id);
      if (!open) return core::fail(core::Error(core::ErrorKind::NotFound, "Note not found"));
      auto note = notes::notes_update_note(file, *id, std::nullopt, std::nullopt, merge_tags(open->tags, p.tags),
                                           notes::RevisionSource::ai_action("notes_agent_tags"));
      if (!note) return core::fail(std::move(note.error()));
      const notes::Note saved = *note;
      return note_result(state, std::move(note), saved, "Updated note tags.");
    }
    case K::MoveCurrentNote: {
      auto id = notes_agent_resolve_target_note(p, focused);
      if (!id) return core::fail(std::move(id.error()));
      if (!p.target_notebook_id) return core::fail(apply_error("Move action is missing a notebook."));
      auto note = notes::notes_move_note(file, *id, *p.target_notebook_id);
      if (!note) return core::fail(std::move(note.error()));
      const notes::Note saved = *note;
      return note_result(state, std::move(note), saved, "Moved the note.");
    }
    case K::UndoLastChange: {
      auto id = notes_agent_resolve_target_note(p, focused);
      if (!id) return core::fail(std::move(id.error()));
      auto note = notes::notes_undo_last_change(file, *id);
      if (!note) return core::fail(std::move(note.error()));
      const notes::Note saved = *note;
      return note_result(state, std::move(note), saved, "Reverted the note to its previous version.");
    }
    case K::CreateBoardFromNote:
      if (!state.boards) return core::fail(apply_error(std::string(kNoBoardsStore)));
      return create_board_from_note(state, state.boards->file, p, focused);
    case K::PlaceNoteOnBoard:
      if (!state.boards) return core::fail(apply_error(std::string(kNoBoardsStore)));
      return place_note_on_board(state, state.boards->file, p, focused);
    case K::AddCardsToBoard:
      if (!state.boards) return core::fail(apply_error(std::string(kNoBoardsStore)));
      return add_cards_to_board(state, state.boards->file, p);
  }
  return core::fail(apply_error("Unknown action"));
}

core::Result<notes::Note> notes_agent_apply_backlink(const notes::NotesFile& file, std::string_view source_id,
                                                     std::string_view target_id) {
  auto source = notes::notes_get_live_note(file, source_id);
  if (!source) return core::fail(core::Error(core::ErrorKind::NotFound, "Source note not found"));
  auto target = notes::notes_get_live_note(file, target_id);
  if (!target) return core::fail(core::Error(core::ErrorKind::NotFound, "Target note not found"));
  const std::string title = trimmed(target->title);
  if (title.empty()) return core::fail(apply_error("Target note has no title to link to."));
  const std::string link = "[[" + title + "]]";
  if (source->content.find(link) != std::string::npos) return std::move(*source);
  std::string content = source->content;
  if (!content.empty() && !content.ends_with('\n')) content += "\n\n";
  content += link;
  return notes::notes_update_note(file, source->id, std::nullopt, std::move(content), std::nullopt,
                                  notes::RevisionSource::ai_action("agent_backlink"));
}

void notes_agent_index_changed(NotesAgentState& state, const notes::Note& note) {
  if (state.notes) notes::notes_index_note(*state.notes, note);
}

void notes_agent_wake_boards_sync(NotesAgentState& state) {
  if (state.boards) state.boards->boards_sync_wake.wake();
}

}  // namespace quelby::notes_agent
