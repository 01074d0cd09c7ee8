// The descriptions and argument schemas "tools/list" answers.
#include <nlohmann/json.hpp>

#include "mcp/mcp_protocol.h"

namespace quelby::mcp {

namespace {

using nlohmann::json;

json type(std::string_view t) { return json{{"type", t}}; }
json with_default(std::string_view t, json d) { return json{{"type", t}, {"default", std::move(d)}}; }
json array_of(std::string_view t) { return json{{"type", "array"}, {"items", type(t)}}; }
json array_of_objects(std::vector<std::string_view> required, json properties) {
  return json{{"type", "array"},
              {"items", json{{"type", "object"}, {"required", std::move(required)}, {"properties", std::move(properties)}}}};
}

// The one builder every tool object comes from.
json tool(std::string_view name, std::string_view description, std::vector<std::string_view> required, json properties) {
  json schema{{"type", "object"}, {"properties", properties.is_null() ? json::object() : std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

std::vector<std::pair<std::string_view, json>> build_catalogue() {
  const json id_s = type("string");
  std::vector<std::pair<std::string_view, json>> c;
  auto add = [&](std::string_view name, std::string_view d, std::vector<std::string_view> r, json p) {
    c.emplace_back(name, tool(name, d, std::move(r), std::move(p)));
  };
  // direct
  add("get_history", "Return recent transcriptions with metadata", {},
      {{"limit", with_default("integer", 10)},
       {"format", json{{"type", "string"}, {"enum", {"json", "text"}}, {"default", "json"}}}});
  add("inject_text", "Type text at the cursor position", {"text"}, {{"text", id_s}});
  add("enhance_text", "LLM-enhance a string using configured provider", {"text"},
      {{"text", id_s}, {"mode", with_default("string", "smart")}});
  // notes-read
  add("list_notebooks", "List all notebooks", {}, nullptr);
  add("list_notes", "List notes, optionally filtered by notebook", {}, {{"notebook_id", id_s}});
  add("get_note", "Get a full note by id", {"id"}, {{"id", id_s}});
  add("search_notes", "Full-text search across notes", {"query"}, {{"query", id_s}, {"notebook_id", id_s}});
  add("search_notes_semantic", "Semantic search across notes with FTS fallback", {"query"},
      {{"query", id_s}, {"notebook_id", id_s}, {"limit", with_default("integer", 5)}});
  add("get_backlinks", "List notes that link to a note", {"note_id"}, {{"note_id", id_s}});
  add("get_graph", "Return note graph nodes and edges", {}, {{"notebook_id", id_s}});
  add("get_note_revisions", "List a note's revision history (newest first)", {"note_id"}, {{"note_id", id_s}});
  add("get_trashed_notes", "List soft-deleted notes (the trash)", {}, nullptr);
  add("filter_notes", "List notes filtered by source: Dictation, Agent, Meeting, or Manual", {"source"},
      {{"source", json{{"type", "string"}, {"enum", {"Dictation", "Agent", "Meeting", "Manual"}}}},
       {"notebook_id", id_s}});
  // boards-read
  add("list_boards", "List all Kanban boards", {}, nullptr);
  add("get_board", "Get a board with its columns and cards by id", {"board_id"}, {{"board_id", id_s}});
  add("list_note_boards", "List Kanban boards scoped to a specific note", {"note_id"}, {{"note_id", id_s}});
  add("get_card", "Get a single Kanban card with its full detail by id", {"card_id"}, {{"card_id", id_s}});
  add("search_cards", "Search Kanban cards by title, description, and labels", {"query"}, {{"query", id_s}});
  add("get_my_tasks", "List open cards with due dates across all boards (overdue first)", {}, nullptr);
  add("cards_linked_to_note", "List cards across all boards that are linked to a given note", {"note_id"},
      {{"note_id", id_s}});
  // notes-write
  add("create_note", "Create a new note", {"title", "content"},
      {{"title", id_s}, {"content", id_s}, {"notebook_id", id_s}});
  add("update_note", "Replace a note's title and content; optionally replace its tags", {"id", "title", "content"},
      {{"id", id_s}, {"title", id_s}, {"content", id_s}, {"tags", array_of("string")}});
  add("delete_note", "Soft-delete a note", {"id"}, {{"id", id_s}});
  add("move_note", "Move a note to another notebook", {"note_id", "notebook_id"},
      {{"note_id", id_s}, {"notebook_id", id_s}});
  add("set_note_todo", "Set or clear a note's to-do flag", {"note_id", "is_todo"},
      {{"note_id", id_s}, {"is_todo", type("boolean")}});
  add("toggle_todo_complete", "Toggle a to-do note's completion state", {"note_id"}, {{"note_id", id_s}});
  add("set_todo_due", "Set or clear a note's due date (ISO-8601 UTC; omit due to clear)", {"note_id"},
      {{"note_id", id_s}, {"due", id_s}});
  add("set_reminder", "Set or clear a note's explicit reminder time (ISO-8601 UTC; omit to clear)", {"note_id"},
      {{"note_id", id_s}, {"reminder_at", id_s}});
  add("set_note_lead_times",
      "Set or clear a note's lead-time alerts in minutes before due (omit to use the global default)", {"note_id"},
      {{"note_id", id_s}, {"lead_times", array_of("integer")}});
  add("create_notebook", "Create a notebook", {"name"}, {{"name", id_s}});
  add("rename_notebook", "Rename a notebook", {"notebook_id", "name"}, {{"notebook_id", id_s}, {"name", id_s}});
  add("delete_notebook", "Delete a notebook (also removes its notes)", {"notebook_id"}, {{"notebook_id", id_s}});
  add("restore_note", "Restore a soft-deleted note from the trash", {"note_id"}, {{"note_id", id_s}});
  // boards-write
  const json proposals =
      array_of_objects({"title"}, {{"title", id_s}, {"owner", id_s}, {"due", id_s}, {"body", id_s}});
  add("create_board_from_note", "Create a Kanban board scoped to a note and seed it with cards", {"note_id"},
      {{"note_id", id_s}, {"board_name", id_s}, {"cards", proposals}});
  add("add_cards_to_board", "Add cards to an existing board's first column", {"board_id", "cards"},
      {{"board_id", id_s}, {"cards", proposals}});
  add("move_card", "Move a card to another column at a new order position", {"card_id", "to_column_id", "new_order"},
      {{"card_id", id_s}, {"to_column_id", id_s}, {"new_order", type("number")}});
  add("create_board",
      "Create a standalone Kanban board (seeded with default columns). Pass scope_note_id to scope it to a note.",
      {"name"}, {{"name", id_s}, {"scope_note_id", id_s}});
  add("rename_board", "Rename a Kanban board", {"board_id", "name"}, {{"board_id", id_s}, {"name", id_s}});
  add("delete_board", "Delete a Kanban board (also removes its cards)", {"board_id"}, {{"board_id", id_s}});
  add("add_column", "Add a column to a board", {"board_id", "name"}, {{"board_id", id_s}, {"name", id_s}});
  add("rename_column", "Rename a board column", {"board_id", "column_id", "name"},
      {{"board_id", id_s}, {"column_id", id_s}, {"name", id_s}});
  add("delete_column", "Delete a board column (its cards move to the first column)", {"board_id", "column_id"},
      {{"board_id", id_s}, {"column_id", id_s}});
  add("reorder_columns", "Reorder a board's columns to match the given column id sequence", {"board_id", "column_ids"},
      {{"board_id", id_s}, {"column_ids", array_of("string")}});
  add("set_column_wip_limit", "Set or clear a column's work-in-progress limit (omit limit to clear)",
      {"board_id", "column_id"}, {{"board_id", id_s}, {"column_id", id_s}, {"limit", type("integer")}});
  add("set_column_color", "Set or clear a column's palette color (omit color to clear)", {"board_id", "column_id"},
      {{"board_id", id_s}, {"column_id", id_s}, {"color", id_s}});
  add("create_card", "Create a card in a specific board column", {"board_id", "column_id", "title"},
      {{"board_id", id_s}, {"column_id", id_s}, {"title", id_s}});
  add("update_card", "Edit a card's title and/or description (omit a field to leave it unchanged)", {"card_id"},
      {{"card_id", id_s}, {"title", id_s}, {"description", id_s}});
  add("set_card_completed", "Mark a card complete or reopen it", {"card_id", "completed"},
      {{"card_id", id_s}, {"completed", type("boolean")}});
  add("set_card_due", "Set or clear a card's due date (ISO-8601 UTC; omit due to clear)", {"card_id"},
      {{"card_id", id_s}, {"due", id_s}});
  add("set_card_reminder", "Set or clear a card's explicit reminder time (ISO-8601 UTC; omit to clear)", {"card_id"},
      {{"card_id", id_s}, {"reminder_at", id_s}});
  add("set_card_lead_times",
      "Set or clear a card's lead-time alerts in minutes before due (omit to use the global default)", {"card_id"},
      {{"card_id", id_s}, {"lead_times", array_of("integer")}});
  add("set_card_labels", "Replace a card's labels (pass an empty array to clear)", {"card_id", "labels"},
      {{"card_id", id_s}, {"labels", array_of_objects({"name"}, {{"name", id_s}, {"color", id_s}})}});
  add("add_checklist_item", "Add a checklist item to a card", {"card_id", "text"}, {{"card_id", id_s}, {"text", id_s}});
  add("toggle_checklist_item", "Toggle a card checklist item's done flag", {"card_id", "item_id"},
      {{"card_id", id_s}, {"item_id", id_s}});
  add("delete_checklist_item", "Delete a card checklist item", {"card_id", "item_id"},
      {{"card_id", id_s}, {"item_id", id_s}});
  add("add_card_comment", "Add a comment to a card", {"card_id", "body"}, {{"card_id", id_s}, {"body", id_s}});
  add("link_card_to_note", "Link a card to a source note, or unlink it (omit note_id to unlink)", {"card_id"},
      {{"card_id", id_s}, {"note_id", id_s}});
  add("delete_card", "Delete a card", {"card_id"}, {{"card_id", id_s}});
  // calendar
  add("get_upcoming_events", "List upcoming calendar events", {}, {{"limit", with_default("integer", 10)}});
  return c;
}

const json* catalogue_entry(std::string_view name) {
  static const auto catalogue = build_catalogue();
  for (const auto& [n, j] : catalogue)
    if (n == name) return &j;
  return nullptr;
}

}  // namespace

// A tool is listed when its group was built, it has a handler and an entry
// here.
json mcp_list_tools(const McpServerContext& context) {
  json tools = json::array();
  for (const auto& spec : mcp_tool_specs()) {
    if (!context.has_group(spec.group) || !context.handlers.contains(spec.name)) continue;
    if (const json* entry = catalogue_entry(spec.name)) tools.push_back(*entry);
  }
  return tools;
}

}  // namespace quelby::mcp
