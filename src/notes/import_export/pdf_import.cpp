/*
 * Extracts a PDF's text with poppler and stores it as a new note. Reading, extraction and trimming
 * come before notes_create_note, so a failure in any of them returns before the store is asked for
 * a note.
 */
#include "notes/import_export/pdf_import.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include "core/text.h"
#include "notes/import_export/import_files.h"
#include "notes/store/note_ops.h"

namespace quelby::notes {

namespace {

// The extractor's own complaints are neither shown nor logged.
void pdf_quiet(const std::string&, void*) {}

core::Error pdf_import_error(std::string_view text) {
  return core::Error(core::ErrorKind::Invalid, std::string(text));
}

}  // namespace

core::Result<std::string> pdf_document_text(std::string_view bytes) {
  static std::once_flag quiet;
  // The error function is global to poppler, so it is set once, before the first load; concurrent
  // first callers wait for it.
  std::call_once(quiet, [] { poppler::set_debug_error_function(&pdf_quiet, nullptr); });
  // The loader takes its length as an int, so a larger size would not survive the cast below.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX))
    return core::fail(core::ErrorKind::Parse, "not a PDF");
  // Poppler does not copy raw data: `bytes` must stay valid as long as `doc` lives.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return core::fail(core::ErrorKind::Parse, "not a readable PDF");
  // A document that needs a password still loads as non-null, so it takes its own check before its
  // pages are used.
  if (doc->is_locked()) return core::fail(core::ErrorKind::Parse, "the PDF needs a password");
  std::string out;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) return core::fail(core::ErrorKind::Parse, "a page cannot be read");
    // An empty page keeps its separator: "A", "" and "B" give "A\n\nB".
    if (i > 0) out.push_back('\n');
    const poppler::byte_array utf8 = page->text().to_utf8();
    out.append(utf8.data(), utf8.size());
  }
  return core::text::to_valid_utf8(out);
}

core::Result<Note> notes_import_pdf(const NotesFile& file, std::string_view path, std::string_view notebook_id) {
  auto bytes = read_import_file_or(path, {kPdfTooLarge, kPdfUnreadable});
  if (!bytes) return std::unexpected(bytes.error());
  auto text = pdf_document_text(*bytes);
  if (!text) return std::unexpected(pdf_import_error(kPdfUnreadable));
  // A view into *text, which must therefore outlive the create call below. Blank pages still leave
  // line feeds, so emptiness is tested after the trim.
  const std::string_view trimmed = core::text::trim(*text);
  if (trimmed.empty()) return std::unexpected(pdf_import_error(kPdfScanned));
  return notes_create_note(file, notebook_id, note_title_for_import(trimmed, path), trimmed, NoteSource::Manual, {});
}

}  // namespace quelby::notes
