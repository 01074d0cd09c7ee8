#pragma once
// A note's HTML printed to PDF by a renderer window: the page goes to a
// temporary "quelby-print-<uuid>.html", the renderer loads it and prints it
// to the destination, and the temporary file is gone on every path. The
// renderer (the web view's print to PDF) is handed in; this build has no
// web view of its own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::notes {

inline constexpr std::string_view kPdfNeedsPdfName = "The export file needs a .pdf name.";
inline constexpr std::string_view kPdfRenderFailed = "Couldn't render the PDF. Try HTML or Markdown export instead.";
inline constexpr std::string_view kPdfInterrupted = "PDF export was interrupted: ";

// The renderer window's print of one page: loads `page_url` and prints it
// to `destination`, answering `done(true)` once the PDF is written, or
// done(false); it may also never answer. An error: the page could not be
// handed to the window.
struct NotePdfRenderer {
  std::function<core::Status(const std::string& page_url, const std::filesystem::path& destination,
                             std::function<void(bool)> done)>
      print;
  std::chrono::milliseconds settle{2500};           // between loading and printing
  std::chrono::milliseconds print_timeout{30'000};  // for the print's answer
};

// Whether the last component of `destination` (after "/" or "\") has the
// extension "pdf" in any letter case (a name whose only dot is its first
// character has none).
bool note_pdf_destination_ok(std::string_view destination);

// Writes the PDF. Failures: "Couldn't prepare the PDF: <why>", "Couldn't
// prepare the PDF (bad temp path).", "Couldn't open the PDF renderer:
// <why>", "Couldn't access the PDF renderer: <why>", or the render failure
// (refused, failed or no answer in time).
core::Status note_pdf_render(const NotePdfRenderer& renderer, const std::filesystem::path& destination,
                             std::string_view html, const std::filesystem::path& temp_dir);

}  // namespace quelby::notes
