/*
 * Finds or creates the note that belongs to a meeting and writes generated sections into it. The
 * meeting record and the note refer to each other: the record holds the note's id, and for each
 * section the text last written, its baseline. Comparing the section with its baseline shows
 * whether someone edited it since, and such a section is replaced only on request. Changes to the
 * note come first and the meeting record is saved after them.
 */
#include "meeting/record/meeting_note.h"

#include <fmt/format.h>

#include <array>

#include "core/text.h"
#include "meeting/record/meeting_history.h"
#include "notes/jobs/note_hook.h"
#include "notes/notes_state.h"
#include "notes/search/live_queries.h"
#include "notes/store/meeting_sections.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/text_notes.h"

namespace quelby::meeting {
namespace {

// The accepted section kinds; each also serves as the section's key in the note and in
// ai_section_baselines.
constexpr std::array<std::string_view, 4> kCuratedSections{"summary", "action-items", "follow-up", "protocol"};

// The index is optional: without one the note is stored but not indexed.
void index_note(const MeetingNoteOptions& options, const notes::Note& note) {
  if (options.index) notes::notes_index_note(*options.index, note);
}

}  // namespace

std::string meeting_note_skeleton(const Meeting& meeting) {
  const std::string date(core::text::truncate_chars(meeting.started_at, 10));
  // Rounds to the nearest minute: 90000 ms gives 2, 30000 ms gives 1, and 29999 ms gives 0, which
  // leaves the length out of the line.
  const std::uint64_t minutes = (meeting.duration_ms + 30000) / 60000;
  std::string line = date;
  if (meeting.detected_app) line += " \xC2\xB7 " + *meeting.detected_app;
  if (minutes > 0) line += fmt::format(" \xC2\xB7 {} min", minutes);
  return fmt::format("# {}\n\n*{}*\n\n## Notes\n\n", meeting.title, line);
}

// Tries the recorded note id, then a search by meeting id, then creates a note. `meeting` is
// edited in place and saved when its note id changes, so the caller's copy stays current.
core::Result<notes::Note> meeting_note_find_or_make(const MeetingStore& store, Meeting& meeting,
                                                    std::string_view notebook_id, const MeetingNoteOptions& options) {
  std::optional<notes::Note> found;
  if (meeting.canonical_note_id) found = notes::notes_get_live_note(options.notes, *meeting.canonical_note_id);
  if (!found) found = notes::notes_find_plan_note(options.notes, meeting.id);
  if (!found) {
    auto made = notes::notes_create_note_for_meeting(options.notes, notebook_id, meeting.title,
                                                     meeting_note_skeleton(meeting), meeting.id);
    if (!made) return made;
    index_note(options, *made);
    meeting.canonical_note_id = made->id;
    if (auto saved = store.save(meeting); !saved) return core::fail(saved.error());
    return made;
  }
  if (meeting.canonical_note_id != found->id) {
    meeting.canonical_note_id = found->id;
    if (auto saved = store.save(meeting); !saved) return core::fail(saved.error());
  }
  return std::move(*found);
}

core::Result<CuratedNoteResult> save_meeting_curated_note(const MeetingStore& store, const CuratedNoteRequest& request,
                                                          std::string_view default_notebook,
                                                          const MeetingNoteOptions& options) {
  if (std::find(kCuratedSections.begin(), kCuratedSections.end(), request.section_kind) == kCuratedSections.end()) {
    return core::fail(core::ErrorKind::Invalid, "Unknown section kind: " + request.section_kind);
  }
  auto meeting = store.load(request.meeting_id);
  if (!meeting) return core::fail(meeting.error());
  const std::string notebook = notes::notes_resolve_notebook_id(request.target_notebook_id, default_notebook);

  notes::Note note;
  bool was_user_edited = false;
  // A note named by the request is written directly: no edit check, no move and no baseline.
  if (request.target_note_id) {
    auto target = notes::notes_get_live_note(options.notes, *request.target_note_id);
    if (!target) return core::fail(core::ErrorKind::NotFound, "Note not found: " + *request.target_note_id);
    note = std::move(*target);
  } else {
    auto found = meeting_note_find_or_make(store, *meeting, notebook, options);
    if (!found) return core::fail(found.error());
    note = std::move(*found);
    // Only a notebook named in the request moves the note; the default notebook does not pull an
    // existing note back.
    const bool move = request.target_notebook_id && !core::text::is_blank(*request.target_notebook_id) &&
                      note.notebook_id != notebook;
    if (move) {
      auto moved = notes::notes_move_note(options.notes, note.id, notebook);
      if (!moved) return core::fail(moved.error());
      note = std::move(*moved);
    }
    const auto current = notes::notes_extract_section(note.content, request.section_kind);
    const auto baseline = meeting->ai_section_baselines.find(request.section_kind);
    // Without a section or a baseline there is nothing to compare, and the write goes ahead. Outer
    // white space is ignored: baseline "A" matches "A\n" but not "A b".
    if (current && baseline != meeting->ai_section_baselines.end() &&
        core::text::trim(*current) != core::text::trim(baseline->second)) {
      // Reports the edit and that nothing was written; a move made above still stands.
      if (!request.force_overwrite) return CuratedNoteResult{note.id, request.section_kind, note.title, true, false};
      was_user_edited = true;
    }
  }

  auto updated = notes::notes_update_note(options.notes, note.id, std::nullopt,
                                          notes::notes_upsert_section(note.content, request.section_kind, request.body),
                                          std::nullopt, notes::RevisionSource::user_edit());
  if (!updated) return core::fail(updated.error());
  index_note(options, *updated);
  // Recorded after the note was updated: a baseline saved before a failed update would make the
  // untouched old section look edited.
  if (!request.target_note_id) {
    meeting->ai_section_baselines[request.section_kind] = std::string(core::text::trim(request.body));
    if (auto saved = store.save(*meeting); !saved) return core::fail(saved.error());
  }
  return CuratedNoteResult{updated->id, request.section_kind, updated->title, was_user_edited, true};
}

}  // namespace quelby::meeting
