/*
 * Prints HTML to a PDF through a hidden window. note_pdf_render writes the page to the temp
 * folder, opens a window on it, hands the printer a callback and blocks its thread until an answer
 * or the timeout, then copies the result to the destination. PrintAnswer is shared by the waiting
 * thread and the callback, so a late answer still finds it alive. The destination's name is not
 * checked on this path; note_pdf_destination_ok is there for the caller to ask first.
 */
#include "notes/import_export/note_pdf_render.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/fs.h"
#include "core/http.h"
#include "core/ids.h"
#include "core/text.h"
#include "host/pdf_printer.h"

namespace quelby::notes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPdfNoScripts =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'none'; object-src 'none'; frame-src "
    "'none'\">";

// The print's one answer; a renderer that drops `done` unanswered counts as
// a failed print.
struct PrintAnswer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> printed;

  // The first answer wins: after give(true), the give(false) from ~PrintReply changes nothing.
  void give(bool ok) {
    {
      std::lock_guard lock(mu);
      if (printed) return;
      printed = ok;
    }
    cv.notify_all();
  }
};

// The callback holds this through a shared_ptr, so when its last copy goes the destructor answers
// false and the wait ends at once. It can't be copied, as a dying copy would answer too early.
struct PrintReply {
  std::shared_ptr<PrintAnswer> answer;
  explicit PrintReply(std::shared_ptr<PrintAnswer> a) : answer(std::move(a)) {}
  PrintReply(const PrintReply&) = delete;
  PrintReply& operator=(const PrintReply&) = delete;
  ~PrintReply() { answer->give(false); }
};

// What one export leaves behind, removed on every path: the window first
// (which ends a print still running), then the files.
struct PdfExportLeftovers {
  std::optional<host::Window> window;
  fs::path page;
  fs::path printed;
  ~PdfExportLeftovers() {
    if (window) (void)window->destroy();
    core::remove_quietly(page);
    core::remove_quietly(printed);
  }
};

// file:///a/b%20c.html
std::string file_url(const fs::path& path) {
  // relative_path drops the root, so each part brings its own "/", and encoding part by part keeps
  // the separators unescaped. A relative path would come out looking rooted, hence the is_absolute
  // check in note_pdf_render.
  std::string url = "file://";
  for (const auto& part : path.relative_path()) url += "/" + core::url_encode_component(part.string());
  return url;
}

core::Error pdf_error(std::string text) { return core::Error(core::ErrorKind::Io, std::move(text)); }

}  // namespace

bool note_pdf_destination_ok(std::string_view destination) {
  const auto cut = destination.find_last_of("/\\");
  // The folders are cut off first, so the dot in "/a.pdf/x" does not count.
  const std::string_view name = cut == std::string_view::npos ? destination : destination.substr(cut + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return core::text::ascii_lower(name.substr(dot + 1)) == "pdf";
}

std::string note_pdf_page(std::string_view html) {
  std::size_t at = 0;
  const std::string_view lead = core::text::trim_start(html);
  if (core::text::ascii_lower(lead.substr(0, 9)) == "<!doctype") {
    const auto end = lead.find('>');
    // `lead` points into `html`, so the pointer difference is the white space skipped. In
    // "\n<!doctype html><p>" that is 1 and ">" is at 14, so `at` is 16, right before "<p>".
    // Without a doctype, or without its ">", the policy goes to the very front.
    if (end != std::string_view::npos) at = static_cast<std::size_t>(lead.data() - html.data()) + end + 1;
  }
  std::string page;
  page.reserve(html.size() + kPdfNoScripts.size());
  page.append(html.substr(0, at)).append(kPdfNoScripts).append(html.substr(at));
  return page;
}

core::Status note_pdf_render(const NotePdfRenderer& renderer, const fs::path& destination, std::string_view html) {
  // One id names both files and the window, which keeps exports running side by side apart.
  const std::string id = core::new_uuid_v4();
  PdfExportLeftovers leftovers;
  leftovers.page = renderer.temp_dir / ("quelby-print-" + id + ".html");
  leftovers.printed = renderer.temp_dir / ("quelby-print-" + id + ".pdf");
  if (auto st = core::write_file_atomic(leftovers.page, note_pdf_page(html)); !st) {
    return std::unexpected(pdf_error("Couldn't prepare the PDF: " + st.error().message));
  }
  if (!leftovers.page.is_absolute()) return std::unexpected(pdf_error("Couldn't prepare the PDF (bad temp path)."));
  if (!renderer.open_window || !renderer.printer) {
    return std::unexpected(pdf_error("Couldn't open the PDF renderer: no web view renderer is available"));
  }

  host::WindowConfig config;
  config.label = std::string(kPdfWindowPrefix) + id;
  config.title = "PDF export";
  config.url = file_url(leftovers.page);
  config.size = {816, 1056};
  config.position = host::Position{-32000, -32000};
  config.visible = false;
  config.focus = false;
  config.focusable = false;
  config.skip_taskbar = true;
  config.decorations = false;
  auto window = renderer.open_window(config);
  if (!window) return std::unexpected(pdf_error("Couldn't open the PDF renderer: " + window.error().message));
  // From here on the destructor of `leftovers` destroys the window on each return.
  leftovers.window = *window;

  auto answer = std::make_shared<PrintAnswer>();
  auto reply = std::make_shared<PrintReply>(answer);
  auto handed = renderer.printer->print_to_pdf(*window, leftovers.printed,
                                               [reply](bool ok) { reply->answer->give(ok); });
  // Leaves the callback as the only holder. With this copy still alive, a callback dropped
  // unanswered would go unnoticed until the timeout.
  reply.reset();
  if (!handed) return std::unexpected(pdf_error("Couldn't access the PDF renderer: " + handed.error().message));
  bool printed = false;
  {
    std::unique_lock lock(answer->mu);
    // The predicate covers an answer given before the wait began as well as spurious wake-ups. On
    // a timeout `printed` is still empty and reads as false.
    answer->cv.wait_for(lock, renderer.print_timeout, [&] { return answer->printed.has_value(); });
    printed = answer->printed.value_or(false);
  }
  // A renderer that claims success without a PDF did not print.
  auto pdf = printed ? core::read_file(leftovers.printed) : core::Result<std::string>(std::string());
  if (!pdf || pdf->empty()) return std::unexpected(pdf_error(std::string(kPdfRenderFailed)));
  // The destination is first touched here, with the whole PDF in memory, so a failed print leaves
  // an earlier file as it was.
  if (auto st = core::write_file_atomic(destination, *pdf, core::FileAccess::KeepTarget); !st) {
    return std::unexpected(pdf_error("Couldn't save the file: " + st.error().message));
  }
  return {};
}

}  // namespace quelby::notes
