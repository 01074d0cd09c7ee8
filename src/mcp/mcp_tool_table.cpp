// The one tool table: "tools/list" describes it, "tools/call" checks
// arguments by it.
#include <algorithm>

#include "mcp/mcp_tools.h"

namespace quelby::mcp {

namespace {

using K = McpArgKind;
using G = McpGroup;

McpArgSpec req(std::string_view n) { return {n, K::Required}; }
McpArgSpec opt(std::string_view n) { return {n, K::Optional}; }

constexpr std::string_view kProposals =
    R"({"type":"array","items":{"type":"object","required":["title"],)"
    R"("properties":{"title":{"type":"string"},"owner":{"type":"string"},"due":{"type":"string"},"body":{"type":"string"}}}})";
constexpr std::string_view kLabels =
    R"({"type":"array","items":{"type":"object","required":["name"],)"
    R"("properties":{"name":{"type":"string"},"color":{"type":"string"}}}})";

std::vector<McpToolSpec> build_specs() {
  return {
      // direct
      {"get_history",
       G::Direct,
       "Return recent transcriptions with metadata",
       {{"limit", K::Count, 10, false},
        {.name = "format",
         .kind = K::RawOptionalText,
         .schema = R"({"type":"string","enum":["json","text"],"default":"json"})"}}},
      {"inject_text",
       G::Direct,
       "Type text at the cursor position",
       {{"text", K::RawText, 0, false, "inject_text requires a non-empty text argument"}}},
      {"enhance_text",
       G::Direct,
       "LLM-enhance a string using configured provider",
       {{"text", K::RawText, 0, false, "enhance_text requires a non-empty text argument"},
        {.name = "mode", .kind = K::RawOptionalText, .schema = R"({"type":"string","default":"smart"})"}}},
      // notes-read
      {"list_notebooks", G::NotesRead, "List all notebooks", {}},
      {"list_notes", G::NotesRead, "List notes, optionally filtered by notebook", {opt("notebook_id")}},
      {"get_note", G::NotesRead, "Get a full note by id", {req("id")}},
      {"search_notes", G::NotesRead, "Full-text search across notes", {req("query"), opt("notebook_id")}},
      {"search_notes_semantic",
       G::NotesRead,
       "Semantic search across notes with FTS fallback",
       {req("query"), opt("notebook_id"), {"limit", K::Count, 5, true}}},
      {"get_backlinks", G::NotesRead, "List notes that link to a note", {req("note_id")}},
      {"get_graph", G::NotesRead, "Return note graph nodes and edges", {opt("notebook_id")}},
      {"get_note_revisions", G::NotesRead, "List a note's revision history (newest first)", {req("note_id")}},
      {"get_trashed_notes", G::NotesRead, "List soft-deleted notes (the trash)", {}},
      {"filter_notes",
       G::NotesRead,
       "List notes filtered by source: Dictation, Agent, Meeting, or Manual",
       {{.name = "source",
         .kind = K::Required,
         .schema = R"({"type":"string","enum":["Dictation","Agent","Meeting","Manual"]})"},
        opt("notebook_id")}},
      // boards-read
      {"list_boards", G::BoardsRead, "List all Kanban boards", {}},
      {"get_board", G::BoardsRead, "Get a board with its columns and cards by id", {req("board_id")}},
      {"list_note_boards", G::BoardsRead, "List Kanban boards scoped to a specific note", {req("note_id")}},
      {"get_card", G::BoardsRead, "Get a single Kanban card with its full detail by id", {req("card_id")}},
      {"search_cards", G::BoardsRead, "Search Kanban cards by title, description, and labels", {req("query")}},
      {"get_my_tasks", G::BoardsRead, "List open cards with due dates across all boards (overdue first)", {}},
      {"cards_linked_to_note",
       G::BoardsRead,
       "List cards across all boards that are linked to a given note",
       {req("note_id")}},
      // notes-write
      {"create_note", G::NotesWrite, "Create a new note", {req("title"), req("content"), opt("notebook_id")}},
      {"update_note",
       G::NotesWrite,
       "Replace a note's title and content; optionally replace its tags",
       {req("id"), req("title"), req("content"), {"tags", K::Tags}}},
      {"delete_note", G::NotesWrite, "Soft-delete a note", {req("id")}},
      {"move_note", G::NotesWrite, "Move a note to another notebook", {req("note_id"), req("notebook_id")}},
      {"set_note_todo",
       G::NotesWrite,
       "Set or clear a note's to-do flag",
       {req("note_id"), {"is_todo", K::Boolean, 0, false, "is_todo argument is required (boolean)"}}},
      {"toggle_todo_complete", G::NotesWrite, "Toggle a to-do note's completion state", {req("note_id")}},
      {"set_todo_due",
       G::NotesWrite,
       "Set or clear a note's due date (ISO-8601 UTC; omit due to clear)",
       {req("note_id"), opt("due")}},
      {"set_reminder",
       G::NotesWrite,
       "Set or clear a note's explicit reminder time (ISO-8601 UTC; omit to clear)",
       {req("note_id"), opt("reminder_at")}},
      {"set_note_lead_times",
       G::NotesWrite,
       "Set or clear a note's lead-time alerts in minutes before due (omit to use the global default)",
       {req("note_id"), {"lead_times", K::LeadTimes}}},
      {"create_notebook", G::NotesWrite, "Create a notebook", {req("name")}},
      {"rename_notebook", G::NotesWrite, "Rename a notebook", {req("notebook_id"), req("name")}},
      {"delete_notebook", G::NotesWrite, "Delete a notebook (also removes its notes)", {req("notebook_id")}},
      {"restore_note", G::NotesWrite, "Restore a soft-deleted note from the trash", {req("note_id")}},
      // boards-write
      {"create_board_from_note",
       G::BoardsWrite,
       "Create a Kanban board scoped to a note and seed it with cards",
       {req("note_id"), opt("board_name"), {.name = "cards", .kind = K::RawJson, .schema = kProposals}}},
      {"add_cards_to_board",
       G::BoardsWrite,
       "Add cards to an existing board's first column",
       {req("board_id"), {.name = "cards", .kind = K::RequiredJson, .schema = kProposals}}},
      {"move_card",
       G::BoardsWrite,
       "Move a card to another column at a new order position",
       {req("card_id"), req("to_column_id"), {"new_order", K::Number, 0, false, "new_order argument is required (number)"}}},
      {"create_board",
       G::BoardsWrite,
       "Create a standalone Kanban board (seeded with default columns). Pass scope_note_id to scope it to a note.",
       {req("name"), opt("scope_note_id")}},
      {"rename_board", G::BoardsWrite, "Rename a Kanban board", {req("board_id"), req("name")}},
      {"delete_board", G::BoardsWrite, "Delete a Kanban board (also removes its cards)", {req("board_id")}},
      {"add_column", G::BoardsWrite, "Add a column to a board", {req("board_id"), req("name")}},
      {"rename_column", G::BoardsWrite, "Rename a board column", {req("board_id"), req("column_id"), req("name")}},
      {"delete_column",
       G::BoardsWrite,
       "Delete a board column (its cards move to the first column)",
       {req("board_id"), req("column_id")}},
      {"reorder_columns",
       G::BoardsWrite,
       "Reorder a board's columns to match the given column id sequence",
       {req("board_id"), {"column_ids", K::IdList}}},
      {"set_column_wip_limit",
       G::BoardsWrite,
       "Set or clear a column's work-in-progress limit (omit limit to clear)",
       {req("board_id"), req("column_id"), {"limit", K::OptionalU32}}},
      {"set_column_color",
       G::BoardsWrite,
       "Set or clear a column's palette color (omit color to clear)",
       {req("board_id"), req("column_id"), opt("color")}},
      {"create_card",
       G::BoardsWrite,
       "Create a card in a specific board column",
       {req("board_id"), req("column_id"), req("title")}},
      {"update_card",
       G::BoardsWrite,
       "Edit a card's title and/or description (omit a field to leave it unchanged)",
       {req("card_id"), opt("title"), opt("description")}},
      {"set_card_completed",
       G::BoardsWrite,
       "Mark a card complete or reopen it",
       {req("card_id"), {"completed", K::Boolean, 0, false, "completed argument is required (boolean)"}}},
      {"set_card_due",
       G::BoardsWrite,
       "Set or clear a card's due date (ISO-8601 UTC; omit due to clear)",
       {req("card_id"), opt("due")}},
      {"set_card_reminder",
       G::BoardsWrite,
       "Set or clear a card's explicit reminder time (ISO-8601 UTC; omit to clear)",
       {req("card_id"), opt("reminder_at")}},
      {"set_card_lead_times",
       G::BoardsWrite,
       "Set or clear a card's lead-time alerts in minutes before due (omit to use the global default)",
       {req("card_id"), {"lead_times", K::LeadTimes}}},
      {"set_card_labels",
       G::BoardsWrite,
       "Replace a card's labels (pass an empty array to clear)",
       {req("card_id"),
        {"labels", K::LabelArray, 0, false, "labels argument is required (array; pass [] to clear)", kLabels}}},
      {"add_checklist_item", G::BoardsWrite, "Add a checklist item to a card", {req("card_id"), req("text")}},
      {"toggle_checklist_item",
       G::BoardsWrite,
       "Toggle a card checklist item's done flag",
       {req("card_id"), req("item_id")}},
      {"delete_checklist_item", G::BoardsWrite, "Delete a card checklist item", {req("card_id"), req("item_id")}},
      {"add_card_comment", G::BoardsWrite, "Add a comment to a card", {req("card_id"), req("body")}},
      {"link_card_to_note",
       G::BoardsWrite,
       "Link a card to a source note, or unlink it (omit note_id to unlink)",
       {req("card_id"), opt("note_id")}},
      {"delete_card", G::BoardsWrite, "Delete a card", {req("card_id")}},
      // calendar
      {"get_upcoming_events", G::Calendar, "List upcoming calendar events", {{"limit", K::Count, 10, true}}},
  };
}

}  // namespace

bool mcp_arg_required(McpArgKind kind) {
  switch (kind) {
    case K::Required:
    case K::RawText:
    case K::Boolean:
    case K::Number:
    case K::LabelArray:
    case K::IdList:
    case K::RequiredJson:
      return true;
    case K::Optional:
    case K::RawOptionalText:
    case K::Count:
    case K::OptionalU32:
    case K::LeadTimes:
    case K::Tags:
    case K::RawJson:
      return false;
  }
  return false;
}

McpLane mcp_tool_lane(const McpToolSpec& spec) {
  switch (spec.group) {
    case G::NotesWrite:
    case G::BoardsWrite:
      return McpLane::Write;
    case G::Direct:
      if (spec.name == "inject_text") return McpLane::Inject;
      if (spec.name == "enhance_text") return McpLane::Enhance;
      return McpLane::Read;
    case G::NotesRead:
    case G::BoardsRead:
    case G::Calendar:
      break;
  }
  return McpLane::Read;
}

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
