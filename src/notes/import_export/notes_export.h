#pragma once
// The notes as plain files: the whole store into a folder (one folder per
// notebook of Markdown files, notes-backup.json, README.md), the Markdown
// mirror, one note as Markdown, a note's HTML, and the backup copies of
// notes.json.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/record.h"
#include "core/result.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

inline constexpr std::string_view kChooseExportFolder = "Choose a folder to export to first.";
inline constexpr std::string_view kChooseMirrorFolder = "Choose a Markdown mirror folder first.";
inline constexpr std::string_view kMirrorDisabled = "mirror_disabled";
inline constexpr std::string_view kHtmlNeedsHtmlName = "The export file needs a .html name.";
inline constexpr std::string_view kExportBackupFile = "notes-backup.json";
// The mirror's own folder inside the folder the user chose: rewritten whole
// on each mirror, so notes removed since leave nothing behind, and nothing
// of the user's beside it is touched.
inline constexpr std::string_view kMirrorFolderName = "quelby-notes";

struct NotesExportSummary {
  std::string export_dir;
  std::string backup_file;
  std::uint64_t note_count = 0;
  std::uint64_t notebook_count = 0;
  std::uint64_t markdown_files = 0;
};

inline auto record_fields(core::RecordTag<NotesExportSummary>) {
  return core::record_table<NotesExportSummary>(
      "NotesExportSummary", core::field("export_dir", &NotesExportSummary::export_dir),
      core::field("backup_file", &NotesExportSummary::backup_file),
      core::field("note_count", &NotesExportSummary::note_count),
      core::field("notebook_count", &NotesExportSummary::notebook_count),
      core::field("markdown_files", &NotesExportSummary::markdown_files));
}

// `dir` with its missing parents: "cannot create <dir>: <why>".
core::Status export_make_folder(const std::filesystem::path& dir);

// File names are at most 255 bytes (and 255 UTF-16 units on Windows): a slug
// of at most this many bytes leaves room for a position prefix or a "-N"
// suffix, the extension and the temporary name an atomic write puts beside
// its target.
inline constexpr std::size_t kSlugMaxBytes = 200;

// Every letter and digit kept (any script, with its combining marks; letters
// lower-cased), every other character (punctuation, spaces, symbols, what
// Windows forbids in a name) one "-", runs kept, "-" cut from both ends; cut
// to kSlugMaxBytes on a character boundary; "untitled" for nothing left; a
// Windows device name ("con", "lpt1") with "-1" after it.
std::string slugify_file_name(std::string_view text);

// Writes `bytes` atomically as `folder`/<stem><ext>, or as the first of
// <stem>-2<ext>, <stem>-3<ext>, ... whose name is free: a file of another
// note is never replaced. A file that already holds exactly these bytes (the
// same export made before) is taken as this one's. Answers the path written.
core::Result<std::filesystem::path> export_write_unshared(const std::filesystem::path& folder, std::string_view stem,
                                                          std::string_view ext, std::string_view bytes);

// Fills `folder` (made with its parents): NN-slug/MMM-slug.md per notebook
// and note, then notes-backup.json, then README.md. Notebooks sorted by
// lower-cased name (notes' unknown notebook ids added, "default" as
// "Notes"), notes by updated_at text, newest first; trashed ones included.
// The first failed folder or file is the error; what was written stays.
core::Result<NotesExportSummary> notes_write_export(const NotesStore& store, const std::filesystem::path& folder);

// The whole store into the new folder "notes-export-<epoch seconds>" of
// `parent`; "Choose a folder to export to first." for an empty parent.
core::Result<NotesExportSummary> notes_export_to_folder(const NotesFile& file, std::string_view parent);

// The store into `mirror_dir`/quelby-notes: written beside it first and then
// put in the place of the earlier mirror, which goes. A folder of that name
// that is not a mirror (or a file) is refused and left alone.
core::Result<NotesExportSummary> notes_write_mirror(const NotesStore& store, const std::filesystem::path& mirror_dir);

// The live note's content as `dir`/<slug of its title>.md (dir made with its
// parents; a name another file holds gets a "-N", export_write_unshared):
// "Choose a folder to export to first.", "Note not found: <id>", or the
// system's error.
core::Result<NotesExportSummary> export_single_note_markdown(const NotesFile& file, std::string_view note_id,
                                                             std::string_view dir);

// Whether the last component of `dest` ("\" or "/") has the extension html
// or htm in any case (".html" alone has none; ".." is no name).
bool html_destination_ok(std::string_view dest);

// `html` as the file `dest`, its folder not created: "The export file needs
// a .html name." or "Couldn't save the file: <why>".
core::Status export_note_html_file(std::string_view dest, std::string_view html);

struct NotesBackup {
  std::string backup_file;
  std::uint64_t note_count = 0;
  std::uint64_t notebook_count = 0;
};

inline auto record_fields(core::RecordTag<NotesBackup>) {
  return core::record_table<NotesBackup>("NotesBackup", core::field("backup_file", &NotesBackup::backup_file),
                                         core::field("note_count", &NotesBackup::note_count),
                                         core::field("notebook_count", &NotesBackup::notebook_count));
}

// A copy of the whole store as notes.json holds it, as
// `config_dir`/backups/notes-<epoch seconds>.json.
core::Result<NotesBackup> create_notes_backup(const NotesFile& file, const std::filesystem::path& config_dir);

}  // namespace quelby::notes
