/*
 * Ties the members of the notes records to their JSON names, one `record_fields` overload per
 * type, picked by its `RecordTag`. The codec works from these tables for reading and writing
 * alike, so a member without an entry is not carried to notes.json or back. Two small form types
 * stand in where a member is not written as it is held: a note's source and a revision's source.
 * The store's table names the lists of the other records, while the graph's tables serve answers
 * built from the store.
 */
#pragma once
// The field tables of the notes.json records and of the note graph, from
// which the record codec writes notes.json and the notes' answers and reads
// notes.json back (core/record_text.h). Apart from notes_records.h, which
// most of the program includes and which stays free of the JSON library.
#include <string_view>

#include "core/record.h"
#include "notes/store/notes_json.h"
#include "notes/store/notes_records.h"

namespace quelby::core {
// A declaration is enough, as the reader is only passed by reference here; the `read_text` bodies
// need its full definition.
class JsonTextReader;
}  // namespace quelby::core

namespace quelby::notes {

// A note's source as its name; an unknown name is refused in the store's
// own words ("unknown note source `x`").
struct NoteSourceName {
  // Builds a JSON value while `write_text` writes straight to the text. Both take the name from
  // `note_source_name`, so the two ways of writing cannot drift apart.
  static core::Json write(NoteSource source) { return std::string(note_source_name(source)); }
  static void write_text(core::JsonText& w, NoteSource source) { w.string(note_source_name(source)); }
  // Tells the codec which shape to expect and how to name it in a message.
  static core::Expected expected() { return {core::JsonShape::String, "a note source"}; }
  static bool read_text(core::JsonTextReader& r, NoteSource& out);
};

// A revision's source: a unit kind as its name ("UserEdit"), or, read, as
// {"UserEdit": null}; the assistant's action as {"AiAction": "text"}.
struct RevisionSourceForm {
  static core::Json write(const RevisionSource& source);
  static void write_text(core::JsonText& w, const RevisionSource& source);
  // Any shape is let through, because a source can be a string or an object; `read_text` has to
  // tell them apart.
  static core::Expected expected() { return {core::JsonShape::Any, "a revision source"}; }
  static bool read_text(core::JsonTextReader& r, RevisionSource& out);
};

// The names are the ones the reader's messages give ("missing field `id`
// in a note").
inline auto record_fields(core::RecordTag<Notebook>) {
  // `updated_at` is not required, so a notebook without one can still be read. `deleted_at` is
  // left out while empty, so a live notebook is written without it.
  return core::record_table<Notebook>("notebook", core::field("id", &Notebook::id).required(),
                                      core::field("name", &Notebook::name).required(),
                                      core::field("created_at", &Notebook::created_at).required(),
                                      core::field("updated_at", &Notebook::updated_at),
                                      core::field("deleted_at", &Notebook::deleted_at).omit_empty())
      .array_form();
}

inline auto record_fields(core::RecordTag<Note>) {
  // The required fields are those without which a note is refused. The later ones may be missing,
  // so a new member belongs among them if existing files are to stay readable. `source` goes
  // through `NoteSourceName`, since the enum has to become a name.
  return core::record_table<Note>(
             "note", core::field("id", &Note::id).required(), core::field("notebook_id", &Note::notebook_id).required(),
             core::field("title", &Note::title).required(), core::field("content", &Note::content).required(),
             core::field("created_at", &Note::created_at).required(),
             core::field("updated_at", &Note::updated_at).required(),
             core::field<NoteSourceName>("source", &Note::source).required(),
             core::field("tags", &Note::tags).required(), core::field("raw_transcription", &Note::raw_transcription),
             core::field("current_revision", &Note::current_revision),
             core::field("outgoing_links", &Note::outgoing_links),
             core::field("unresolved_links", &Note::unresolved_links),
             core::field("deleted_at", &Note::deleted_at).omit_empty(), core::field("meeting_id", &Note::meeting_id),
             core::field("is_todo", &Note::is_todo), core::field("todo_due", &Note::todo_due),
             core::field("todo_completed", &Note::todo_completed), core::field("reminder_at", &Note::reminder_at),
             core::field("reminder_fired", &Note::reminder_fired),
             core::field("todo_due_fired", &Note::todo_due_fired), core::field("lead_times", &Note::lead_times),
             core::field("lead_fired", &Note::lead_fired))
      .array_form();
}

inline auto record_fields(core::RecordTag<NoteRevision>) {
  using R = NoteRevision;
  // `parent_revision_id` is not required because a root revision has none: the baseline of a first
  // edit, or one whose parent was pruned.
  return core::record_table<R>("revision", core::field("revision_id", &R::revision_id).required(),
                               core::field("note_id", &R::note_id).required(),
                               core::field("parent_revision_id", &R::parent_revision_id),
                               core::field("title", &R::title).required(),
                               core::field("content", &R::content).required(),
                               core::field("tags", &R::tags).required(),
                               core::field("timestamp", &R::timestamp).required(),
                               core::field<RevisionSourceForm>("source", &R::source).required())
      .array_form();
}

inline auto record_fields(core::RecordTag<Tombstone>) {
  // `by_user` may be missing, and is left out when empty; the other three fields must be there for
  // a deletion to be read.
  return core::record_table<Tombstone>("tombstone", core::field("id", &Tombstone::id).required(),
                                       core::field("kind", &Tombstone::kind).required(),
                                       core::field("deleted_at", &Tombstone::deleted_at).required(),
                                       core::field("by_user", &Tombstone::by_user).omit_empty())
      .array_form();
}

inline auto record_fields(core::RecordTag<NotesStore>) {
  using S = NotesStore;
  // A file needs only its notebooks and notes to be read; revisions and tombstones may be missing.
  // The last two fields do not appear in the file while they are empty.
  return core::record_table<S>("notes store", core::field("notebooks", &S::notebooks).required(),
                               core::field("notes", &S::notes).required(), core::field("revisions", &S::revisions),
                               core::field("tombstones", &S::tombstones),
                               core::field("sync_reset_at", &S::sync_reset_at).omit_empty(),
                               core::field("cloud_versions", &S::cloud_versions).omit_empty())
      .array_form();
}

inline auto record_fields(core::RecordTag<GraphNode>) {
  // No field is required in the graph's tables, as the graph is no part of the store's table and
  // so is not read from notes.json.
  return core::record_table<GraphNode>("graph node", core::field("id", &GraphNode::id),
                                       core::field("title", &GraphNode::title),
                                       core::field("notebook_id", &GraphNode::notebook_id),
                                       core::field("tag_count", &GraphNode::tag_count));
}

inline auto record_fields(core::RecordTag<GraphEdge>) {
  // `source` is one end of the link here, not the origin of a note, so it needs no
  // `NoteSourceName`.
  return core::record_table<GraphEdge>("graph edge", core::field("source", &GraphEdge::source),
                                       core::field("target", &GraphEdge::target));
}

inline auto record_fields(core::RecordTag<NoteGraph>) {
  // The two lists are made of the records above, each written by its own table.
  return core::record_table<NoteGraph>("graph", core::field("nodes", &NoteGraph::nodes),
                                       core::field("edges", &NoteGraph::edges));
}

}  // namespace quelby::notes
