#pragma once
// Files the user picked becoming notes: the bounded read every import
// shares, the title an imported text gets, the Markdown and text import, the
// converted-Markdown import and the raw read the front end converts itself.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"
#include "core/result.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

// 10 MiB; a file of exactly this size is imported.
inline constexpr std::uint64_t kImportLimitBytes = 10ull * 1024 * 1024;
inline constexpr std::string_view kImportedNoteTitle = "Imported note";
inline constexpr std::string_view kCouldNotOpenFile = "Couldn't open the selected file: ";

enum class ImportReadFault {
  Open,      // no metadata (missing, no access)
  TooLarge,  // past the limit, by the metadata or by what could be read
  Read,      // not a regular file (a folder, a device, a pipe) or a read error
};

// The whole file, reading at most limit + 1 bytes, so a file that grows or
// lies about its size never gets past the limit.
std::expected<std::string, ImportReadFault> read_import_file(const std::filesystem::path& path,
                                                             std::uint64_t limit = kImportLimitBytes);

// read_import_file of the path as the front end gave it, each fault as its
// text: "Couldn't open the selected file: <path>", `too_large`, `unreadable`.
struct ImportReadTexts {
  std::string_view too_large;
  std::string_view unreadable;
};
core::Result<std::string> read_import_file_or(std::string_view path, const ImportReadTexts& texts);

// The last component of a path as the user's system wrote it ("\" and "/"
// both separate; trailing separators and "." parts do not count); none for a
// root, a bare drive or "..".
std::optional<std::string_view> import_path_file_name(std::string_view path);

// The title of a note made from a file's text: the first non-blank line when
// it is a "#" heading (the "#"s and white space removed), else the file's
// stem, else "Imported note"; at most 120 characters. One leading byte-order
// mark is not part of the text.
std::string note_title_for_import(std::string_view text, std::string_view path);

// `text` without one leading U+FEFF.
std::string_view strip_byte_order_mark(std::string_view text);

// A Markdown or text file as a new note of `notebook_id` (source Manual):
// "Couldn't open the selected file: <path>", "That file is too large to
// import (the limit is 10 MB of text).", "That file isn't plain text. Only
// Markdown and text files can be imported for now.", or the store's error.
core::Result<Note> import_note_from_file(const NotesFile& file, std::string_view path, std::string_view notebook_id);

// Markdown the front end converted, stored as given; a blank title is
// "Imported note".
core::Result<Note> import_converted_note(const NotesFile& file, std::string_view notebook_id, std::string_view title,
                                         std::string_view markdown);

struct ImportBytes {
  std::string base64;
  std::string filename;
  std::string ext;
};

inline auto record_fields(core::RecordTag<ImportBytes>) {
  return core::record_table<ImportBytes>("ImportBytes", core::field("base64", &ImportBytes::base64),
                                         core::field("filename", &ImportBytes::filename),
                                         core::field("ext", &ImportBytes::ext));
}

// The file's bytes (padded Base64), its name ("import" without one) and its
// lower-cased extension: "Couldn't open the selected file: <path>", "That
// file is too large to import (the limit is 10 MB).", "Couldn't read the
// selected file.".
core::Result<ImportBytes> read_import_bytes(std::string_view path);

}  // namespace quelby::notes
