#include "notes/store/text_notes.h"

#include <fmt/format.h>

#include "core/log_safety.h"
#include "core/text.h"
#include "notes/store/note_ops.h"

namespace quelby::notes {

std::string text_note_title(NoteSource source, std::string_view content) {
  const std::string_view label = note_source_name(source);
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = core::text::trim(rest.substr(0, nl));
    if (!line.empty()) return fmt::format("{}: {}", label, core::truncate_with_ellipsis(line, 60));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::string(label);
}

core::Result<Note> notes_save_text_as_note(const NotesFile& file, std::string_view notebook,
                                           std::optional<std::string> notebook_override,
                                           std::optional<std::string> title, std::string_view content,
                                           NoteSource source, std::vector<std::string> tags,
                                           std::optional<std::string> source_text) {
  std::string target(core::text::trim(notebook));
  if (notebook_override && !core::text::trim(*notebook_override).empty()) {
    target = std::string(core::text::trim(*notebook_override));
  }
  if (target.empty()) target = "default";
  const std::string name =
      title && !core::text::trim(*title).empty() ? std::string(core::text::trim(*title)) : text_note_title(source, content);
  return notes_create_note(file, target, name, content, source, std::move(tags), std::move(source_text));
}

}  // namespace quelby::notes
