#pragma once
// A PDF's text layer as a new note: no text recognition in images, no
// rebuilt structure, no copy of the file kept.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "notes/store/notes_records.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

inline constexpr std::string_view kPdfTooLarge = "That PDF is too large to import (the limit is 10 MB).";
inline constexpr std::string_view kPdfUnreadable = "Couldn't read that PDF. It may be encrypted or damaged.";
inline constexpr std::string_view kPdfScanned =
    "This looks like a scanned PDF \xE2\x80\x94 there's no selectable text to import.";

// The text of every page, in page order, one line feed between pages. An
// error (its text is the extractor's, never shown) for anything that is no
// readable PDF, or one locked by a password.
core::Result<std::string> pdf_document_text(std::string_view bytes);

// Reads the file (bounded like every import), extracts its text, trims it
// and creates the note (source Manual, no tags) titled by
// note_title_for_import: "Couldn't open the selected file: <path>", the size,
// unreadable and scanned texts above, or the store's error.
core::Result<Note> notes_import_pdf(const NotesFile& file, std::string_view path, std::string_view notebook_id);

}  // namespace quelby::notes
