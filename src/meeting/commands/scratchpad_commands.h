#pragma once
// The scratch pad's commands: its window, the hand-over to the notes page,
// and saving its text into the running meeting's note or a note of its own.
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "meeting/record/meeting_note.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::meeting {

struct ScratchpadSaveOptions {
  // The meetings a save into a meeting's note reads; none: no meeting is found.
  std::shared_ptr<const MeetingStore> meetings;
  MeetingNoteOptions notes;
  std::string default_notebook = "default";
  // The meeting session as it stands: its active flag and current meeting.
  bool meeting_active = false;
  std::optional<std::string> current_meeting_id;
  // Unset: now_utc_iso8601.
  std::function<std::string()> now_iso;
};

struct ScratchpadSaved {
  std::string note_id;
  std::string notebook_id;
  std::string title;
  std::optional<std::string> meeting_id;  // set: saved into that meeting's note
};

// "**<YYYY-MM-DD HH:MM>**\n\n<text trimmed>".
std::string scratchpad_entry(std::string_view now_iso, std::string_view text);

// Into the meeting's note (`meeting_id` trimmed when not blank, else the
// running meeting), else a new note in "Unfiled" or, with a meeting active
// but no id known, "Meeting notes". A meeting id must have the meeting id
// form.
core::Result<ScratchpadSaved> scratchpad_save_text(std::string_view text, const std::optional<std::string>& meeting_id,
                                                   const ScratchpadSaveOptions& options);

void register_scratchpad_commands(commands::ArmRegistry& registry);

}  // namespace quelby::meeting
