#pragma once
// A note's HTML printed to PDF by a renderer window of its own: the page
// goes to a temporary "quelby-print-<uuid>.html" with a policy that lets no
// script run, an off-screen window shows it, the web view prints it once it
// has loaded, and the PDF then replaces the destination. The window and the
// temporary files are gone on every path.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "host/shell.h"

namespace quelby::host {
class PdfPrinter;
}

namespace quelby::notes {

inline constexpr std::string_view kPdfNeedsPdfName = "The export file needs a .pdf name.";
inline constexpr std::string_view kPdfRenderFailed = "Couldn't render the PDF. Try HTML or Markdown export instead.";
inline constexpr std::string_view kPdfInterrupted = "PDF export was interrupted: ";
inline constexpr std::string_view kPdfWindowPrefix = "quelby-pdf-renderer-";

struct NotePdfRenderer {
  // Makes the renderer window (the shell's create_window).
  std::function<core::Result<host::Window>(host::WindowConfig)> open_window;
  std::shared_ptr<host::PdfPrinter> printer;
  std::filesystem::path temp_dir;
  // For the load and the print together.
  std::chrono::milliseconds print_timeout{30'000};
};

// Whether the last component of `destination` (after "/" or "\") has the
// extension "pdf" in any letter case (a name whose only dot is its first
// character has none).
bool note_pdf_destination_ok(std::string_view destination);

// `html` with a Content-Security-Policy that allows no script, placed after
// a leading doctype so the page keeps its rendering mode.
std::string note_pdf_page(std::string_view html);

// Writes the PDF. Failures: "Couldn't prepare the PDF: <why>", "Couldn't
// prepare the PDF (bad temp path).", "Couldn't open the PDF renderer:
// <why>", "Couldn't access the PDF renderer: <why>", the render failure
// (refused, failed, nothing written or no answer in time), or "Couldn't
// save the file: <why>" when the destination cannot be written.
core::Status note_pdf_render(const NotePdfRenderer& renderer, const std::filesystem::path& destination,
                             std::string_view html);

}  // namespace quelby::notes
