#include <algorithm>

#include "mcp/mcp_tools.h"

namespace quelby::mcp {

namespace {

using K = McpArgKind;
using G = McpGroup;

McpArgSpec req(std::string_view n) { return {n, K::Required}; }
McpArgSpec opt(std::string_view n) { return {n, K::Optional}; }

std::vector<McpToolSpec> build_specs() {
  return {
      // direct
      {"get_history", G::Direct, {{"limit", K::Count, 10, false}, {"format", K::RawOptionalText}}},
      {"inject_text", G::Direct, {{"text", K::RawText, 0, false, "inject_text requires a non-empty text argument"}}},
      {"enhance_text",
       G::Direct,
       {{"text", K::RawText, 0, false, "enhance_text requires a non-empty text argument"}, {"mode", K::RawOptionalText}}},
      // notes-read
      {"list_notebooks", G::NotesRead, {}},
      {"list_notes", G::NotesRead, {opt("notebook_id")}},
      {"get_note", G::NotesRead, {req("id")}},
      {"search_notes", G::NotesRead, {req("query"), opt("notebook_id")}},
      {"search_notes_semantic", G::NotesRead, {req("query"), opt("notebook_id"), {"limit", K::Count, 5, true}}},
      {"get_backlinks", G::NotesRead, {req("note_id")}},
      {"get_graph", G::NotesRead, {opt("notebook_id")}},
      {"get_note_revisions", G::NotesRead, {req("note_id")}},
      {"get_trashed_notes", G::NotesRead, {}},
      {"filter_notes", G::NotesRead, {req("source"), opt("notebook_id")}},
      // boards-read
      {"list_boards", G::BoardsRead, {}},
      {"get_board", G::BoardsRead, {req("board_id")}},
      {"list_note_boards", G::BoardsRead, {req("note_id")}},
      {"get_card", G::BoardsRead, {req("card_id")}},
      {"search_cards", G::BoardsRead, {req("query")}},
      {"get_my_tasks", G::BoardsRead, {}},
      {"cards_linked_to_note", G::BoardsRead, {req("note_id")}},
      // notes-write
      {"create_note", G::NotesWrite, {req("title"), req("content"), opt("notebook_id")}},
      {"update_note", G::NotesWrite, {req("id"), req("title"), req("content"), {"tags", K::Tags}}},
      {"delete_note", G::NotesWrite, {req("id")}},
      {"move_note", G::NotesWrite, {req("note_id"), req("notebook_id")}},
      {"set_note_todo",
       G::NotesWrite,
       {req("note_id"), {"is_todo", K::Boolean, 0, false, "is_todo argument is required (boolean)"}}},
      {"toggle_todo_complete", G::NotesWrite, {req("note_id")}},
      {"set_todo_due", G::NotesWrite, {req("note_id"), opt("due")}},
      {"set_reminder", G::NotesWrite, {req("note_id"), opt("reminder_at")}},
      {"set_note_lead_times", G::NotesWrite, {req("note_id"), {"lead_times", K::LeadTimes}}},
      {"create_notebook", G::NotesWrite, {req("name")}},
      {"rename_notebook", G::NotesWrite, {req("notebook_id"), req("name")}},
      {"delete_notebook", G::NotesWrite, {req("notebook_id")}},
      {"restore_note", G::NotesWrite, {req("note_id")}},
      // boards-write
      {"create_board_from_note", G::BoardsWrite, {req("note_id"), opt("board_name"), {"cards", K::RawJson}}},
      {"add_cards_to_board", G::BoardsWrite, {req("board_id"), {"cards", K::RawJson}}},
      {"move_card",
       G::BoardsWrite,
       {req("card_id"), req("to_column_id"), {"new_order", K::Number, 0, false, "new_order argument is required (number)"}}},
      {"create_board", G::BoardsWrite, {req("name"), opt("scope_note_id")}},
      {"rename_board", G::BoardsWrite, {req("board_id"), req("name")}},
      {"delete_board", G::BoardsWrite, {req("board_id")}},
      {"add_column", G::BoardsWrite, {req("board_id"), req("name")}},
      {"rename_column", G::BoardsWrite, {req("board_id"), req("column_id"), req("name")}},
      {"delete_column", G::BoardsWrite, {req("board_id"), req("column_id")}},
      {"reorder_columns", G::BoardsWrite, {req("board_id"), {"column_ids", K::IdList}}},
      {"set_column_wip_limit", G::BoardsWrite, {req("board_id"), req("column_id"), {"limit", K::OptionalU32}}},
      {"set_column_color", G::BoardsWrite, {req("board_id"), req("column_id"), opt("color")}},
      {"create_card", G::BoardsWrite, {req("board_id"), req("column_id"), req("title")}},
      {"update_card", G::BoardsWrite, {req("card_id"), opt("title"), opt("description")}},
      {"set_card_completed",
       G::BoardsWrite,
       {req("card_id"), {"completed", K::Boolean, 0, false, "completed argument is required (boolean)"}}},
      {"set_card_due", G::BoardsWrite, {req("card_id"), opt("due")}},
      {"set_card_reminder", G::BoardsWrite, {req("card_id"), opt("reminder_at")}},
      {"set_card_lead_times", G::BoardsWrite, {req("card_id"), {"lead_times", K::LeadTimes}}},
      {"set_card_labels",
       G::BoardsWrite,
       {req("card_id"), {"labels", K::LabelArray, 0, false, "labels argument is required (array; pass [] to clear)"}}},
      {"add_checklist_item", G::BoardsWrite, {req("card_id"), req("text")}},
      {"toggle_checklist_item", G::BoardsWrite, {req("card_id"), req("item_id")}},
      {"delete_checklist_item", G::BoardsWrite, {req("card_id"), req("item_id")}},
      {"add_card_comment", G::BoardsWrite, {req("card_id"), req("body")}},
      {"link_card_to_note", G::BoardsWrite, {req("card_id"), opt("note_id")}},
      {"delete_card", G::BoardsWrite, {req("card_id")}},
      // calendar
      {"get_upcoming_events", G::Calendar, {{"limit", K::Count, 10, true}}},
  };
}

}  // namespace

const std::vector<McpToolSpec>& mcp_tool_specs() {
  static const std::vector<McpToolSpec> specs = build_specs();
  return specs;
}

const McpToolSpec* mcp_find_tool(std::string_view name) {
  const auto& specs = mcp_tool_specs();
  auto it = std::find_if(specs.begin(), specs.end(), [&](const McpToolSpec& s) { return s.name == name; });
  return it == specs.end() ? nullptr : &*it;
}

}  // namespace quelby::mcp
