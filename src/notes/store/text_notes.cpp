/*
 * Turns free text into a stored note when the caller may have given neither a notebook nor a
 * title. notes_save_text_as_note settles both first, through notes_resolve_notebook_id and
 * text_note_title, then hands everything to notes_create_note and returns its result as it is.
 * Nothing is kept between calls.
 */
#include "notes/store/text_notes.h"

#include <fmt/format.h>

#include "core/text.h"
#include "notes/store/note_ops.h"

namespace quelby::notes {

std::string_view text_note_label(NoteSource source) {
  switch (source) {
    case NoteSource::Dictation:
      return "Dictation";
    case NoteSource::Agent:
      return "Assistant";
    case NoteSource::Meeting:
      return "Meeting";
    case NoteSource::Manual:
      // Manual leaves the switch and shares the fallback label with any value outside the enum.
      break;
  }
  return "Note";
}

std::string notes_resolve_notebook_id(const std::optional<std::string>& explicit_id, std::string_view default_id) {
  if (explicit_id && !core::text::is_blank(*explicit_id)) return std::string(core::text::trim(*explicit_id));
  if (!core::text::is_blank(default_id)) return std::string(core::text::trim(default_id));
  return "default";
}

std::string text_note_title(NoteSource source, std::string_view content) {
  const std::string_view label = text_note_label(source);
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // With no newline left, nl is npos and substr takes the whole remainder. For Dictation and "\n
    // Buy milk \nEggs" the first pass sees a blank line and the second returns "Dictation: Buy
    // milk".
    const auto line = core::text::trim(rest.substr(0, nl));
    if (!line.empty()) {
      const auto head = core::text::truncate_chars(line, kTextNoteTitleChars);
      // head is the start of line, so a smaller byte size means characters were cut.
      return fmt::format("{}: {}{}", label, head, head.size() < line.size() ? "..." : "");
    }
    // npos + 1 wraps to 0, so without this exit a blank last line would loop forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::string(label);
}

core::Result<Note> notes_save_text_as_note(const NotesFile& file, std::string_view default_notebook_id,
                                           std::optional<std::string> notebook_id, std::optional<std::string> title,
                                           std::string_view text, NoteSource source, std::vector<std::string> tags,
                                           std::optional<std::string> raw_transcription) {
  const std::string notebook = notes_resolve_notebook_id(notebook_id, default_notebook_id);
  const std::string name = title && !core::text::is_blank(*title) ? std::string(core::text::trim(*title))
                                                                   : text_note_title(source, text);
  return notes_create_note(file, notebook, name, text, source, std::move(tags), std::move(raw_transcription));
}

}  // namespace quelby::notes
