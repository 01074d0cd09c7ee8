#pragma once
// A meeting's curated note: the one note in which the meeting's AI results
// are kept as marked sections (summary, action items, follow-up, protocol).
// Found through the meeting's link, else by the note's meeting id, else
// made from the meeting's skeleton; a section the user edited since the
// application last wrote it is only overwritten when asked to.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"
#include "core/result.h"
#include "meeting/record/meeting_record.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {
struct NotesState;
}

namespace quelby::meeting {

inline constexpr std::string_view kNoteListUpdatedEvent = "note-list-updated";

// "# <title>\n\n*<date> · <app> · <n> min*\n\n## Notes\n\n" (app and minutes
// only when there are some; minutes rounded half away from zero).
std::string meeting_note_skeleton(const Meeting& meeting);

class MeetingStore;

struct MeetingNoteOptions {
  notes::NotesFile notes = notes::notes_file();
  // The hook run on every note written; unset: none.
  notes::NotesState* index = nullptr;
};

// The meeting's note: its canonical note when live, else the meeting's plan
// note, else a new one in `notebook_id`; the meeting's link is set (and the
// meeting saved) when it named another note or none.
core::Result<notes::Note> meeting_note_find_or_make(const MeetingStore& store, Meeting& meeting,
                                                    std::string_view notebook_id, const MeetingNoteOptions& options);

struct CuratedNoteRequest {
  std::string meeting_id;
  std::string section_kind;  // "summary", "action-items", "follow-up", "protocol"
  std::string body;
  std::optional<std::string> target_note_id;
  bool force_overwrite = false;
  std::optional<std::string> target_notebook_id;
};

struct CuratedNoteResult {
  std::string note_id;
  std::string section_kind;
  std::string note_title;
  bool was_user_edited = false;
  bool saved = false;
};

inline auto record_fields(core::RecordTag<CuratedNoteResult>) {
  using R = CuratedNoteResult;
  return core::record_table<R>("CuratedNoteResult", core::field("note_id", &R::note_id),
                               core::field("section_kind", &R::section_kind),
                               core::field("note_title", &R::note_title),
                               core::field("was_user_edited", &R::was_user_edited), core::field("saved", &R::saved));
}

// Writes one AI section. `default_notebook` is the settings' notes_default_notebook.
core::Result<CuratedNoteResult> save_meeting_curated_note(const MeetingStore& store, const CuratedNoteRequest& request,
                                                          std::string_view default_notebook,
                                                          const MeetingNoteOptions& options);

}  // namespace quelby::meeting
