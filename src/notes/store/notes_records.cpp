/*
 * Gives the enumerations their stored names and builds the error texts of the note operations.
 * Note sources use one table for both directions; revision kinds have only the forward switch,
 * which the JSON reader searches by trying kinds in turn.
 */
#include "notes/store/notes_records.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace quelby::notes {

namespace {
constexpr std::array<std::pair<NoteSource, std::string_view>, 4> kNoteSources{{
    {NoteSource::Dictation, "Dictation"},
    {NoteSource::Agent, "Agent"},
    {NoteSource::Meeting, "Meeting"},
    {NoteSource::Manual, "Manual"},
}};
}  // namespace

std::string_view note_source_name(NoteSource source) {
  for (const auto& [s, name] : kNoteSources)
    if (s == source) return name;
  // Only a value outside the table gets here; it is named like the default of a new Note.
  return "Manual";
}

// Matches exactly, so "manual" gives nullopt; unlike the other direction, nothing falls back to
// Manual.
std::optional<NoteSource> note_source_from_name(std::string_view name) {
  for (const auto& [s, n] : kNoteSources)
    if (n == name) return s;
  return std::nullopt;
}

std::string_view revision_source_name(RevisionSource::Kind kind) {
  using K = RevisionSource::Kind;
  // With no default label, compilers can warn about a kind that lacks a name.
  switch (kind) {
    case K::UserEdit: return "UserEdit";
    case K::AiAction: return "AiAction";
    case K::VoiceDictation: return "VoiceDictation";
    case K::VoiceInstruction: return "VoiceInstruction";
    case K::SyncMerge: return "SyncMerge";
    case K::Restored: return "Restored";
  }
  return "UserEdit";
}

std::string note_not_found_error(std::string_view id) { return fmt::format("Note not found: {}", id); }
std::string note_not_in_trash_error(std::string_view id) { return fmt::format("Note not found in trash: {}", id); }
std::string note_vanished_error(std::string_view id) { return fmt::format("Note vanished after restore: {}", id); }
std::string notebook_not_found_error(std::string_view id) { return fmt::format("Notebook not found: {}", id); }

}  // namespace quelby::notes
