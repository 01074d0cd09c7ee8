#pragma once
// The exact JSON texts of the notes records: the pretty notes.json form and
// the compact forms that commands and tools answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "notes/store/notes_records.h"

namespace quelby::notes {

// The whole notes.json text: two-space indent, no byte-order mark, no line
// feed after the closing brace. Only a note's and a notebook's "deleted_at"
// are ever left out; every other unset field is written as null.
std::string notes_store_to_json(const NotesStore& store);
// The same text into `out` (cleared first; its capacity is reused).
void notes_store_write_json(std::string& out, const NotesStore& store);

// Reads a notes.json text. One bad record makes the whole text unreadable:
// trailing data, a repeated key, a missing required key, a value of the
// wrong type, an unknown enumeration name, invalid UTF-8. Records may also
// come as arrays of their values in writing order.
core::Result<NotesStore> notes_store_from_json(std::string_view text);

// `"lead_times": null` or the list one value per line, at `indent` spaces.
void lead_times_pretty_to_json(std::string& out, const std::optional<std::vector<std::uint32_t>>& lead_times,
                               int indent);
// `,"lead_times":null` or `,"lead_times":[5,10]` (no comma when `first`).
void lead_times_to_json(std::string& out, const std::optional<std::vector<std::uint32_t>>& lead_times,
                        bool first = false);

struct GraphNode {
  std::string id;
  std::string title;
  std::string notebook_id;
  std::uint64_t tag_count = 0;
  bool operator==(const GraphNode&) const = default;
};
struct GraphEdge {
  std::string source;
  std::string target;
  bool operator==(const GraphEdge&) const = default;
};
struct NoteGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
};

// Compact forms: no white space, keys in record order.
std::string note_to_json(const Note& note);
std::string notes_to_json(const std::vector<Note>& notes);
// The same text for notes that stay where they are (in the store, under its lock).
std::string note_refs_to_json(const std::vector<const Note*>& notes);
std::string notebook_to_json(const Notebook& notebook);
std::string notebooks_to_json(const std::vector<Notebook>& notebooks);
std::string note_revision_to_json(const NoteRevision& revision);
std::string note_revisions_to_json(const std::vector<NoteRevision>& revisions);
std::string note_graph_to_json(const NoteGraph& graph);

}  // namespace quelby::notes
