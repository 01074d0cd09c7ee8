// export_note_pdf: the destination name, the renderer window and its print,
// and the clean-up on every path; once with the headless browser for real.
#include "notes/import_export/note_pdf_render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs.h"
#include "core/http_server.h"
#include "host/pdf_printer.h"
#include "import_export_fixture.h"
#include "notes/import_export/pdf_import.h"

namespace quelby::notes {
namespace {

namespace fs = std::filesystem;
using Outcome = host::ScriptedPdfPrinter::Outcome;
using testing::ImportExportCommandsTest;

// Points TMPDIR at a folder of its own, so that a test can prove the clean-up by finding that
// folder empty. temp_ must be declared before temp_env_, which reads its path when constructed.
class NotePdfExportTest : public ImportExportCommandsTest {
protected:
  core::Result<std::string> export_to(const std::string& dest, const std::string& html = "<h1>Note</h1>") {
    return invoke("export_note_pdf", {{"destPath", dest}, {"html", html}});
  }
  // Goes by the label prefix, so other windows of the app do not count.
  bool no_renderer_windows() {
    for (const auto& w : handle().windows())
      if (w.label().starts_with(kPdfWindowPrefix)) return false;
    return true;
  }
  bool no_temporary_files() const { return fs::is_empty(temp_.path()); }

  test::TempDir temp_;
  test::ScopedEnvVar temp_env_{"TMPDIR", temp_.path().string()};
};

TEST_F(NotePdfExportTest, TheNameIsCheckedBeforeAnything) {
  // The name is the last part of the path: "dir.pdf/.." ends in ".." and is refused although a
  // folder on the way ends in .pdf. A bare ".pdf" is refused too, as nothing stands before the
  // extension.
  for (const std::string& name :
       std::vector<std::string>{"report.pdf.txt", ".pdf", "report", "", "dir.pdf/..", "a.pdf\\b.txt"}) {
    SCOPED_TRACE(name);
    // An empty destination is sent as it is, because joining it to the folder would give the
    // folder's own path and test something else.
    auto r = export_to(name.empty() ? name : (work / name).string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The export file needs a .pdf name.");
  }
  // None of the refused names got as far as a print, so the two prints counted further down belong
  // to the two accepted names.
  EXPECT_TRUE(printer_->prints().empty());
  for (const std::string& name : std::vector<std::string>{"REPORT.PDF", "x.y.pdf"}) {
    SCOPED_TRACE(name);
    auto r = export_to((work / name).string());
    ASSERT_TRUE(r) << r.error().message;
    // Success has no value to give, so the answer is the JSON text null.
    EXPECT_EQ(*r, "null");
    EXPECT_EQ(*core::read_file(work / name), printer_->pdf_bytes);
  }
  ASSERT_EQ(printer_->prints().size(), 2u);
  EXPECT_TRUE(no_renderer_windows());
  EXPECT_TRUE(no_temporary_files());
}

TEST_F(NotePdfExportTest, ThePageRunsNoScriptAndTheWindowStaysOutOfSight) {
  ASSERT_TRUE(export_to((work / "a.pdf").string(), "<!DOCTYPE html><html><body><script>x()</script>Hi</body></html>"));
  const auto print = printer_->prints().at(0);
  EXPECT_TRUE(print.page_url.starts_with("file:///")) << print.page_url;
  EXPECT_NE(print.page_url.find("quelby-print-"), std::string::npos);
  // The policy comes right after the doctype, before the front end's page.
  EXPECT_TRUE(print.page_html.starts_with("<!DOCTYPE html><meta http-equiv=\"Content-Security-Policy\" "
                                          "content=\"script-src 'none';"))
      << print.page_html;
  // The script element is still in the page: it is the policy that stops it, not a change to the
  // note's HTML.
  EXPECT_TRUE(print.page_html.ends_with("<html><body><script>x()</script>Hi</body></html>"));
  // A page without a doctype gets the policy as its very first text, so there too it comes before
  // anything the note brings.
  EXPECT_EQ(note_pdf_page("<p>x</p>").find("<meta http-equiv=\"Content-Security-Policy\""), 0u);
  // The print goes to a temporary file, not straight over the destination.
  EXPECT_NE(print.destination, work / "a.pdf");
}

TEST_F(NotePdfExportTest, RendererFailuresAnswerTheirTextsAndKeepTheEarlierFile) {
  const fs::path dest = work / "out.pdf";
  ASSERT_TRUE(core::write_file_atomic(dest, "earlier export"));
  const std::string render = "Couldn't render the PDF. Try HTML or Markdown export instead.";
  // A print that fails, one that leaves no file and one that is dropped share one text. Only a
  // refused handover has its own, with the printer's reason after the colon.
  const std::vector<std::pair<Outcome, std::string>> cases = {
      {Outcome::Fail, render},
      {Outcome::WriteNothing, render},
      {Outcome::Drop, render},
      {Outcome::RefuseHandover, "Couldn't access the PDF renderer: the window is gone"},
  };
  for (const auto& [outcome, text] : cases) {
    SCOPED_TRACE(text);
    printer_->set_outcome(outcome);
    auto r = export_to(dest.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, text);
    EXPECT_TRUE(no_renderer_windows());
    EXPECT_TRUE(no_temporary_files());
    // The earlier file survives because the print goes to a temporary file first, and the
    // destination is touched only after it succeeded.
    EXPECT_EQ(*core::read_file(dest), "earlier export");
  }

  // The printer works again, so the failure below can only come from saving. The missing folder is
  // not made for the user.
  printer_->set_outcome(Outcome::Write);
  auto missing_folder = export_to((work / "no-such-folder" / "a.pdf").string());
  ASSERT_FALSE(missing_folder);
  EXPECT_TRUE(missing_folder.error().message.starts_with("Couldn't save the file: ")) << missing_folder.error().message;
}

TEST_F(NotePdfExportTest, APrintThatNeverAnswersIsAbandonedAtTheTimeOut) {
  printer_->set_outcome(Outcome::Silent);
  // The renderer is built by hand here because the test needs a short time-out, and the command's
  // arguments carry none.
  NotePdfRenderer renderer;
  renderer.open_window = [app = handle()](host::WindowConfig c) { return app.create_window(std::move(c)); };
  renderer.printer = printer_;
  renderer.temp_dir = temp_.path();
  // The printer stays silent, so the render call waits out these 200 ms and then answers with the
  // same text as a failed print.
  renderer.print_timeout = std::chrono::milliseconds(200);
  auto r = note_pdf_render(renderer, work / "a.pdf", "<p>x</p>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Couldn't render the PDF. Try HTML or Markdown export instead.");
  // The print was let go with its window.
  EXPECT_EQ(printer_->waiting(), 0u);
  EXPECT_TRUE(no_renderer_windows());
  EXPECT_TRUE(no_temporary_files());
  EXPECT_FALSE(core::entry_exists(work / "a.pdf"));
}

TEST(NotePdfRender, FailsBeforeAWindowWhenThePageCannotBePrepared) {
  host::ScriptedPdfPrinter printer;
  int windows = 0;
  NotePdfRenderer renderer;
  // The printer lives on the stack, so the pointer gets a deleter that does nothing; the usual one
  // would call delete on a local variable.
  renderer.printer = std::shared_ptr<host::PdfPrinter>(&printer, [](host::PdfPrinter*) {});
  // Counts the attempts and refuses each, so the test can tell a failure before the window from
  // one at the window.
  renderer.open_window = [&](host::WindowConfig) -> core::Result<host::Window> {
    ++windows;
    return core::fail(core::ErrorKind::Unavailable, "no desktop");
  };
  test::TempDir dir;
  renderer.temp_dir = dir / "missing";
  auto r = note_pdf_render(renderer, dir / "a.pdf", "<p>x</p>");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Couldn't prepare the PDF: ")) << r.error().message;
  // A page can be written to a relative folder, but a file URL needs an absolute path, so this has
  // an error text of its own.
  renderer.temp_dir = "relative";
  std::error_code ec;
  // Made in the working directory. A folder left from an earlier run is no error here, and the
  // page check below needs it to be empty.
  fs::create_directory("relative", ec);
  r = note_pdf_render(renderer, dir / "a.pdf", "<p>x</p>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Couldn't prepare the PDF (bad temp path).");
  EXPECT_TRUE(fs::is_empty("relative"));  // its page did not stay behind
  fs::remove("relative", ec);
  renderer.temp_dir = dir.path();
  r = note_pdf_render(renderer, dir / "a.pdf", "<p>x</p>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Couldn't open the PDF renderer: no desktop");
  // Three renders but one attempt at a window: the first two gave up while preparing the page.
  EXPECT_EQ(windows, 1);
  EXPECT_TRUE(printer.prints().empty());
}

TEST_F(NotePdfExportTest, WithoutAPrinterTheExportSaysSo) {
  handle().manage(std::shared_ptr<host::PdfPrinter>());  // (already managed: stays)
  // Neither the window opener nor the printer is set, and both are empty by default. The render
  // must answer with an error instead of calling through them, and still remove its page.
  NotePdfRenderer renderer;
  renderer.temp_dir = temp_.path();
  auto r = note_pdf_render(renderer, work / "a.pdf", "<p>x</p>");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Couldn't open the PDF renderer: ")) << r.error().message;
  EXPECT_TRUE(no_temporary_files());
}

// The headless browser prints the page: its text is in the PDF, scripts did
// not run, and a stylesheet that takes longer than a fixed wait would have
// allowed was waited for.
TEST_F(NotePdfExportTest, TheHeadlessBrowserPrintsTheLoadedPage) {
  if (host::find_headless_browser().empty()) GTEST_SKIP() << "no headless browser (scripts/setup installs one)";
  auto printer = std::make_shared<host::HeadlessPdfPrinter>(host::HeadlessPdfPrinterOptions{"", temp_.path()});
  // The stylesheet arrives after 3.5 seconds and adds its word through generated content. That
  // word is in the PDF only if the print waited for the sheet and applied it.
  core::HttpServer::Handler slow_css = [](const core::ServerRequest& req) {
    if (req.path != "/slow.css") return core::ServerResponse::text(404, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    return core::ServerResponse::text(200, "#late::after { content: 'StyleArrived'; }", "text/css");
  };
  auto server = core::HttpServer::start(core::HttpServerOptions{}, slow_css);
  ASSERT_TRUE(server) << server.error().message;
  // Two ways for a script to run are tried: an inline script, and the error handler of an image
  // that cannot load. Each would leave its own word in the PDF.
  const std::string html = "<!DOCTYPE html><html><head><link rel=stylesheet href=\"http://127.0.0.1:" +
                           std::to_string((*server)->port()) +
                           "/slow.css\"></head><body><h1>Weekly Plan</h1><p id=late></p><p id=s></p>"
                           "<script>document.getElementById('s').textContent='ScriptRan'</script>"
                           "<img src=none onerror=\"document.body.append('HandlerRan')\"></body></html>";
  NotePdfRenderer renderer;
  renderer.open_window = [app = handle()](host::WindowConfig c) { return app.create_window(std::move(c)); };
  renderer.printer = printer;
  renderer.temp_dir = temp_.path();
  const fs::path dest = work / "plan.pdf";
  auto r = note_pdf_render(renderer, dest, html);
  ASSERT_TRUE(r) << r.error().message;
  auto bytes = core::read_file(dest);
  ASSERT_TRUE(bytes);
  auto text = pdf_document_text(*bytes);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("Weekly Plan"), std::string::npos) << *text;
  EXPECT_NE(text->find("StyleArrived"), std::string::npos) << *text;
  EXPECT_EQ(text->find("ScriptRan"), std::string::npos) << *text;
  EXPECT_EQ(text->find("HandlerRan"), std::string::npos) << *text;
  EXPECT_TRUE(no_renderer_windows());
  // The browser process and its files may go a moment after the render has returned, so this waits
  // for them instead of checking once.
  EXPECT_TRUE(test::eventually([&] { return printer->running() == 0 && no_temporary_files(); }));
}

}  // namespace
}  // namespace quelby::notes
