// The read-only views over the notes: by source, the trash, revisions,
// backlinks and the graph. The same store queries answer the MCP tools.
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "notes/commands/note_commands.h"
#include "notes/store/note_links.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_json.h"

namespace quelby::notes {
namespace {

// The view borrows the caller's string, so the optional passed in must outlive it. An absent value
// stays absent, while an empty string becomes a present, empty view; the queries can tell the two
// apart.
std::optional<std::string_view> listing_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

void filter_notes_arm(commands::CommandCall call) {
  auto source = call.arg<std::string>("source");
  if (!source) return call.reject(source.error());
  auto notebook = call.opt_arg<std::string>("notebookId");
  if (!notebook) return call.reject(notebook.error());
  // The local notebook holds the text behind the view until the arm ends, which covers the query
  // and the conversion to JSON.
  call.resolve_json(notes_to_json(notes_filter_by_source(notes_file(), *source, listing_view(*notebook))));
}

// Takes no arguments, so this arm has no rejection of its own.
void get_trashed_notes_arm(commands::CommandCall call) {
  call.resolve_json(notes_to_json(notes_list_trashed(notes_file())));
}

void get_note_revisions_arm(commands::CommandCall call) {
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  // The id is not checked against the store first; an unknown one is left to notes_list_revisions
  // and is not rejected here.
  call.resolve_json(note_revisions_to_json(notes_list_revisions(notes_file(), *note_id)));
}

void get_note_backlinks_arm(commands::CommandCall call) {
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  call.resolve_json(notes_to_json(notes_backlinks(notes_file(), *note_id)));
}

void get_note_graph_arm(commands::CommandCall call) {
  auto notebook = call.opt_arg<std::string>("notebookId");
  if (!notebook) return call.reject(notebook.error());
  // Without a notebookId the graph builder gets an empty optional and not an empty name.
  call.resolve_json(note_graph_to_json(notes_build_graph(notes_file(), listing_view(*notebook))));
}

}  // namespace

void register_note_listing_commands(commands::ArmRegistry& registry) {
  (void)registry.add("filter_notes", filter_notes_arm);
  (void)registry.add("get_trashed_notes", get_trashed_notes_arm);
  (void)registry.add("get_note_revisions", get_note_revisions_arm);
  (void)registry.add("get_note_backlinks", get_note_backlinks_arm);
  (void)registry.add("get_note_graph", get_note_graph_arm);
}

}  // namespace quelby::notes
