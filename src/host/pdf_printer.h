#pragma once
// The web view's print to PDF (PrintToPdf of the renderer window's web view
// on Windows), for a window of the shell: the page the window shows (its
// url) is loaded, waited for until it has finished loading (stylesheets,
// images and fonts included) and printed with the default settings (Letter,
// no header or footer) to a file.
//
// The stand-in prints with a headless Chromium: one browser process per
// print, with a fresh profile of its own and nothing of the program's (no
// bridge, no token). Whether the page runs scripts is the page's own policy
// (a Content-Security-Policy it carries). ScriptedPdfPrinter answers as a
// test tells it: it writes, fails, claims success without writing, or never
// answers.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "host/shell.h"

namespace quelby::host {

using PdfPrintDone = std::function<void(bool printed)>;

class PdfPrinter {
public:
  virtual ~PdfPrinter() = default;
  // Hands the print of `window`'s page to its web view and returns. `done`
  // is called at most once, on any thread: true once the PDF is written to
  // `destination`, false when the load or the print failed. A print whose
  // window is destroyed first ends there: `done` is dropped uncalled and a
  // partly written `destination` is removed. Error: the print could not be
  // handed over (the window is gone, there is no renderer).
  virtual core::Status print_to_pdf(const Window& window, const std::filesystem::path& destination,
                                    PdfPrintDone done) = 0;
};

struct HeadlessPdfPrinterOptions {
  // The browser program; empty: chromium-headless-shell or chromium, in
  // /usr/bin or else on PATH.
  std::string browser;
  // Where the per-print profiles go; empty: the temporary folder.
  std::filesystem::path scratch_dir;
};

class HeadlessPdfPrinter final : public PdfPrinter {
public:
  explicit HeadlessPdfPrinter(HeadlessPdfPrinterOptions options = {});
  ~HeadlessPdfPrinter() override;  // ends every print still running
  HeadlessPdfPrinter(const HeadlessPdfPrinter&) = delete;
  HeadlessPdfPrinter& operator=(const HeadlessPdfPrinter&) = delete;

  core::Status print_to_pdf(const Window& window, const std::filesystem::path& destination,
                            PdfPrintDone done) override;

  // Browser processes still running.
  std::size_t running() const;

  struct Job;

private:
  HeadlessPdfPrinterOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Job>> jobs_;
};

// The browser HeadlessPdfPrinter would start, or empty when none is found.
std::string find_headless_browser();

class ScriptedPdfPrinter final : public PdfPrinter {
public:
  enum class Outcome {
    Write,           // writes `pdf_bytes`, then done(true)
    Fail,            // done(false)
    WriteNothing,    // done(true) without writing anything
    Silent,          // keeps `done` until the window is destroyed
    Drop,            // drops `done` uncalled
    RefuseHandover,  // the hand-over fails with `refusal`
  };
  struct Print {
    std::string page_url;
    std::string page_html;  // the page file's content at the print
    std::filesystem::path destination;
  };

  void set_outcome(Outcome outcome);
  std::string pdf_bytes = "%PDF-1.7\n%%EOF\n";
  std::string refusal = "the window is gone";

  core::Status print_to_pdf(const Window& window, const std::filesystem::path& destination,
                            PdfPrintDone done) override;
  std::vector<Print> prints() const;
  // Silent prints whose window still exists.
  std::size_t waiting() const;

private:
  mutable std::mutex mutex_;
  Outcome outcome_ = Outcome::Write;
  std::vector<Print> prints_;
  std::vector<std::pair<Window, PdfPrintDone>> silent_;
};

}  // namespace quelby::host
