#pragma once
// One note to be opened without the program: its Markdown alone, or, when it
// links attachments ("[label](attachment:id)"), a ZIP with the Markdown
// (links pointing into attachments/) first and the files after it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/record.h"
#include "core/result.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

struct PortableExportResult {
  std::string artifact_path;
  bool is_zip = false;
  std::uint64_t attachment_count = 0;
  std::uint64_t missing_count = 0;
};

inline auto record_fields(core::RecordTag<PortableExportResult>) {
  return core::record_table<PortableExportResult>(
      "PortableExportResult", core::field("artifact_path", &PortableExportResult::artifact_path),
      core::field("is_zip", &PortableExportResult::is_zip),
      core::field("attachment_count", &PortableExportResult::attachment_count),
      core::field("missing_count", &PortableExportResult::missing_count));
}

// A local copy of an attachment (cached, or fetched into the cache), or why
// there is none.
using LocalAttachmentFile = std::function<core::Result<std::filesystem::path>(std::string_view client_id)>;

// The name an attachment gets inside attachments/: the label's last
// component with its letters and digits of any script (and "." "_" "-")
// kept in their case and every other character made "-", as note file
// names are made; " -." cut from both ends, a name past kSlugMaxBytes cut
// (its short extension kept); "attachment-" and the id's first 8
// characters when nothing is left, with the label's extension when only
// that was left ("📎.txt"); then made a name Windows can create
// (core::windows_safe_file_name). In one archive a name that another one
// matches but for letter case gets "-N" too.
std::string portable_attachment_name(std::string_view label, std::string_view client_id);

// `dest_dir`/<slug>.md, or `dest_dir`/<slug>.zip made whole first and then
// written beside its place and put in it (an earlier export stays until
// then); a name another file holds gets a "-N" (export_write_unshared).
// Attachments that cannot be had are counted in missing_count and their
// links become "<label> (attachment unavailable)". Errors: "Choose a folder
// to export to first.", "Note not found: <id>", "Couldn't read attachment
// bytes for <name>", or the system's or the archive's error.
core::Result<PortableExportResult> export_note_portable(const NotesFile& file, std::string_view note_id,
                                                        std::string_view dest_dir,
                                                        const LocalAttachmentFile& local_file);

}  // namespace quelby::notes
