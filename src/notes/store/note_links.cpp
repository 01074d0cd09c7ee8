/*
 * Answers questions about how notes link to each other and moves a note along its revision
 * history. The queries gather their results inside the file's read callback or from a list it
 * returns. Undo, redo and restore run inside an update: they copy a stored revision's title,
 * content and tags into the note and point current_revision at it, adding no revision. That
 * pointer is what ties them together: undo follows it to the parent, redo looks for a child of it.
 * With r1, r2 and r3 in a chain and r3 current, undo gives r2 and redo then finds r3.
 */
#include "notes/store/note_links.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"

namespace quelby::notes {

namespace {

// A note with no title or the placeholder title counts as blank only if its content, transcription
// and tags are empty too; a single tag is enough to keep it in the graph.
bool blank_note(const Note& n) {
  std::string_view title = core::text::trim(n.title);
  bool untitled = title.empty() || core::text::ascii_iequals(title, "untitled note");
  return untitled && core::text::trim(n.content).empty() &&
         (!n.raw_transcription || core::text::trim(*n.raw_transcription).empty()) && n.tags.empty();
}

}  // namespace

NoteGraph notes_build_graph(const NotesFile& file, std::optional<std::string_view> notebook_id) {
  NoteGraph graph;
  file.read([&](const NotesStore& store) {
    std::vector<const Note*> included;
    // These views and the pointers above refer to the store's own notes, so the edges are built
    // before the callback ends.
    std::unordered_set<std::string_view> ids;
    for (const auto& n : store.notes) {
      if (!n.live() || blank_note(n)) continue;
      if (notebook_id && n.notebook_id != *notebook_id) continue;
      included.push_back(&n);
      ids.insert(n.id);
      graph.nodes.push_back(GraphNode{n.id, n.title, n.notebook_id, n.tags.size()});
    }
    // A second pass is needed because a note may link to one stored after it. Links to notes left
    // out, such as those of another notebook when a filter is given, make no edge.
    for (const Note* n : included)
      for (const auto& target : n->outgoing_links)
        if (ids.contains(target)) graph.edges.push_back(GraphEdge{n->id, target});
  });
  return graph;
}

std::vector<Note> notes_backlinks(const NotesFile& file, std::string_view note_id) {
  std::vector<Note> out = file.live_notes_linking_to(note_id);
  // A note that links to itself is not its own backlink.
  std::erase_if(out, [&](const Note& n) { return n.id == note_id; });
  std::stable_sort(out.begin(), out.end(), [](const Note& a, const Note& b) { return a.updated_at > b.updated_at; });
  return out;
}

// Newest first, with equal timestamps kept in store order. The note itself is not looked up, so an
// id without revisions gives an empty list rather than an error.
std::vector<NoteRevision> notes_list_revisions(const NotesFile& file, std::string_view note_id) {
  std::vector<NoteRevision> out;
  file.read([&](const NotesStore& store) {
    for (const auto& r : store.revisions)
      if (r.note_id == note_id) out.push_back(r);
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const NoteRevision& a, const NoteRevision& b) { return a.timestamp > b.timestamp; });
  return out;
}

core::Result<Note> notes_undo_last_change(const NotesFile& file, std::string_view note_id) {
  Note result;
  auto st = file.update([&](NotesStore& store) -> core::Result<bool> {
    auto note = std::find_if(store.notes.begin(), store.notes.end(), [&](const Note& n) { return n.id == note_id; });
    if (note == store.notes.end()) return core::fail(core::ErrorKind::NotFound, note_not_found_error(note_id));
    auto nothing = [] { return core::fail(core::ErrorKind::NotFound, "Nothing to undo"); };
    std::optional<std::string> start = note->current_revision;
    // A note without a current revision starts from its newest one; among equal timestamps the
    // first stored wins.
    if (!start) {
      const NoteRevision* newest = nullptr;
      for (const auto& r : store.revisions)
        if (r.note_id == note_id && (!newest || r.timestamp > newest->timestamp)) newest = &r;
      if (!newest) return nothing();
      start = newest->revision_id;
    }
    auto find_rev = [&](std::string_view id) -> const NoteRevision* {
      for (const auto& r : store.revisions)
        if (r.revision_id == id) return &r;
      return nullptr;
    };
    const NoteRevision* current = find_rev(*start);
    // The first revision of a chain has no parent, so undo ends there. All the failures return
    // before the note is touched.
    if (!current || !current->parent_revision_id) return nothing();
    const NoteRevision* parent = find_rev(*current->parent_revision_id);
    if (!parent) return nothing();
    note->title = parent->title;
    note->content = parent->content;
    note->tags = parent->tags;
    note->current_revision = parent->revision_id;
    note->updated_at = file.change_stamp(note->updated_at);
    // The position is kept as an index and the note copied only after the reindex, so the result
    // shows the note as the reindex left it.
    const std::size_t at = static_cast<std::size_t>(note - store.notes.begin());
    // The title or text changed, so the links of every note may have too.
    notes_store_reindex_titles(store.notes);
    result = store.notes[at];
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return result;
}

namespace {

// Sets the note's text to the revision's, without recording a revision.
core::Result<Note> notes_step_to_revision(
    const NotesFile& file, std::string_view note_id,
    const std::function<core::Result<const NoteRevision*>(const NotesStore&, const Note*)>& pick) {
  Note result;
  auto st = file.update([&](NotesStore& store) -> core::Result<bool> {
    auto note = std::find_if(store.notes.begin(), store.notes.end(), [&](const Note& n) { return n.id == note_id; });
    // `pick` is given null when the note does not exist and must fail in that case, because the
    // note is dereferenced right after. The revision it returns has to belong to the store, which
    // stays in place while the note is changed.
    auto revision = pick(store, note == store.notes.end() ? nullptr : &*note);
    if (!revision) return core::fail(revision.error());
    note->title = (*revision)->title;
    note->content = (*revision)->content;
    note->tags = (*revision)->tags;
    note->current_revision = (*revision)->revision_id;
    note->updated_at = file.change_stamp(note->updated_at);
    const std::size_t at = static_cast<std::size_t>(note - store.notes.begin());
    notes_store_reindex_titles(store.notes);
    result = store.notes[at];
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return result;
}

}  // namespace

core::Result<Note> notes_redo_change(const NotesFile& file, std::string_view note_id) {
  return notes_step_to_revision(
      file, note_id, [&](const NotesStore& store, const Note* note) -> core::Result<const NoteRevision*> {
        if (!note) return core::fail(core::ErrorKind::NotFound, note_not_found_error(note_id));
        auto nothing = [] { return core::fail(core::ErrorKind::NotFound, "Nothing to redo"); };
        // Without this check an empty current_revision would compare equal to the empty parent of
        // a first revision, and redo would step to that.
        if (!note->current_revision) return nothing();
        // The store prunes the other branches when a new edit follows an
        // undo, so the first child is the one undone.
        for (const auto& r : store.revisions)
          if (r.note_id == note_id && r.parent_revision_id == note->current_revision) return &r;
        return nothing();
      });
}

// Makes any revision of the note the current one. A later undo goes to the restored revision's
// parent, not back to the text before the restore: after restoring r1, the first in its chain,
// there is nothing to undo.
core::Result<Note> notes_restore_revision(const NotesFile& file, std::string_view note_id,
                                          std::string_view revision_id) {
  return notes_step_to_revision(
      file, note_id, [&](const NotesStore& store, const Note* note) -> core::Result<const NoteRevision*> {
        const NoteRevision* found = nullptr;
        // The note id is compared as well, so a revision of another note is reported as not found.
        for (const auto& r : store.revisions)
          if (r.revision_id == revision_id && r.note_id == note_id) {
            found = &r;
            break;
          }
        if (!found) return core::fail(core::ErrorKind::NotFound, "Revision not found");
        if (!note) return core::fail(core::ErrorKind::NotFound, note_not_found_error(note_id));
        return found;
      });
}

}  // namespace quelby::notes
