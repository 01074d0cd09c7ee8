/*
 * Writes the HTML to a temporary page, hands its file URL to the renderer and blocks the calling
 * thread until an answer or the timeout. The callback and the waiting thread share one PrintAnswer
 * through shared pointers, so an answer that arrives after the timeout still finds valid memory.
 */
#include "notes/attachments/note_pdf_render.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fs.h"
#include "core/http.h"
#include "core/ids.h"
#include "core/text.h"

namespace quelby::notes {

namespace fs = std::filesystem;

namespace {

// The print's one answer; a renderer that drops `done` unanswered counts as
// a failed print.
struct PrintAnswer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> printed;

  void give(bool ok) {
    {
      std::lock_guard lock(mu);
      // The first answer stands: after done(true), the false given when the callback is destroyed
      // changes nothing.
      if (printed) return;
      printed = ok;
    }
    cv.notify_all();
  }
};

// Its destructor turns a dropped callback into a failed print. Copies of the callback share one
// PrintReply, so that happens when the last copy goes; copying is deleted because a copy's end
// would answer too early.
struct PrintReply {
  std::shared_ptr<PrintAnswer> answer;
  explicit PrintReply(std::shared_ptr<PrintAnswer> a) : answer(std::move(a)) {}
  PrintReply(const PrintReply&) = delete;
  PrintReply& operator=(const PrintReply&) = delete;
  ~PrintReply() { answer->give(false); }
};

// file:///a/b%20c.html
std::string file_url(const fs::path& path) {
  std::string url = "file://";
  // Each component is encoded by itself, so the separators stay plain slashes.
  for (const auto& part : path.relative_path()) url += "/" + core::url_encode_component(part.string());
  return url;
}

core::Error pdf_error(std::string text) { return core::Error(core::ErrorKind::Io, std::move(text)); }

}  // namespace

bool note_pdf_destination_ok(std::string_view destination) {
  const auto cut = destination.find_last_of("/\\");
  // "out/report.PDF" is cut to "report.PDF" and passes; the dot in "v1.pdf/report" belongs to a
  // folder and does not count.
  const std::string_view name = cut == std::string_view::npos ? destination : destination.substr(cut + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return core::text::ascii_lower(name.substr(dot + 1)) == "pdf";
}

core::Status note_pdf_render(const NotePdfRenderer& renderer, const fs::path& destination, std::string_view html,
                             const fs::path& temp_dir) {
  const fs::path page = temp_dir / ("quelby-print-" + core::new_uuid_v4() + ".html");
  if (auto st = core::write_file_atomic(page, html); !st) {
    return std::unexpected(pdf_error("Couldn't prepare the PDF: " + st.error().message));
  }
  // Declared after the write succeeded, so each return from here on removes the page.
  struct RemovePage {
    const fs::path& page;
    ~RemovePage() { core::remove_quietly(page); }
  } remove_page{page};
  if (!page.is_absolute()) return std::unexpected(pdf_error("Couldn't prepare the PDF (bad temp path)."));
  if (!renderer.print) {
    return std::unexpected(pdf_error("Couldn't open the PDF renderer: no web view renderer is available"));
  }
  std::this_thread::sleep_for(renderer.settle);
  auto answer = std::make_shared<PrintAnswer>();
  auto reply = std::make_shared<PrintReply>(answer);
  auto handed = renderer.print(file_url(page), destination, [reply](bool ok) { reply->answer->give(ok); });
  // Drops this function's own hold on the reply. While it was kept, a renderer that discarded the
  // callback would go unnoticed until the timeout.
  reply.reset();
  if (!handed) return std::unexpected(pdf_error("Couldn't access the PDF renderer: " + handed.error().message));
  std::unique_lock lock(answer->mu);
  // The predicate covers an answer given before the wait began and spurious wakeups. On a timeout
  // printed is still empty, which the next line reads as a failure.
  answer->cv.wait_for(lock, renderer.print_timeout, [&] { return answer->printed.has_value(); });
  if (answer->printed.value_or(false)) return {};
  return std::unexpected(pdf_error(std::string(kPdfRenderFailed)));
}

}  // namespace quelby::notes
