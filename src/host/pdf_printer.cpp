/*
 * Prints a window's page to a PDF file, either through a headless browser or by a scripted
 * outcome. The browser variant checks the window and the browser, makes a scratch profile, and
 * hands the rest to a worker thread that starts the process, polls it, cleans up and reports
 * through the completion. Failures found before the worker starts come back as the returned
 * status, and the completion is then not called. Each printer guards its own lists with its mutex,
 * and the scripted one calls the completion outside that lock.
 */
#include "host/pdf_printer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "core/environment.h"
#include "core/fs.h"
#include "core/http_server.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/process.h"
#include "core/worker.h"

namespace quelby::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPdfPrinterLog = "quelby_lib::host::pdf_printer";
constexpr std::chrono::milliseconds kPrintPoll{50};

// A missing, empty or unreadable file counts as not printed. On error file_size() returns the
// largest value of its type, which passes the > 0 test, so the !ec at the end is what rejects that
// case.
bool printed_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

std::vector<std::string> browser_argv(const std::string& browser, const fs::path& profile, const fs::path& destination,
                                      const std::string& url) {
  std::vector<std::string> argv = {browser,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-extensions",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.string(),
                                   "--no-pdf-header-footer",
                                   "--print-to-pdf=" + destination.string()};
  // Chromium refuses to start its sandbox as root.
  if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
  argv.push_back(url);
  return argv;
}

}  // namespace

// The two fixed paths win over PATH. Within one PATH folder the headless shell is preferred, but
// an earlier folder holding only chromium beats a later one holding the shell.
std::string find_headless_browser() {
  for (const char* candidate : {"/usr/bin/chromium-headless-shell", "/usr/bin/chromium"})
    if (core::regular_file_exists(candidate)) return candidate;
  if (const char* path = core::env_value("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      // Without a colon cut is npos, so substr() takes all that is left and the loop ends.
      // "/a::/b" yields "/a", an empty entry that is skipped, and "/b".
      const auto cut = rest.find(':');
      const fs::path dir(std::string(rest.substr(0, cut)));
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
      for (const char* name : {"chromium-headless-shell", "chromium"})
        if (!dir.empty() && ::access((dir / name).c_str(), X_OK) == 0) return (dir / name).string();
    }
  }
  return {};
}

// One print: the browser runs on the job's thread (so it ends with it) and
// is killed when its window goes or the printer is dropped.
struct HeadlessPdfPrinter::Job {
  core::Worker worker;
};

HeadlessPdfPrinter::HeadlessPdfPrinter(HeadlessPdfPrinterOptions options) : options_(std::move(options)) {}

// All workers are asked to stop before the first join, so the prints wind down side by side
// instead of one after another. The list is swapped out first so that no join happens with mutex_
// held.
HeadlessPdfPrinter::~HeadlessPdfPrinter() {
  std::vector<std::unique_ptr<Job>> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job->worker.request_stop();
  jobs.clear();  // joins
}

std::size_t HeadlessPdfPrinter::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(jobs_, [](const std::unique_ptr<Job>& j) { return !j->worker.finished(); }));
}

core::Status HeadlessPdfPrinter::print_to_pdf(const Window& window, const fs::path& destination, PdfPrintDone done) {
  if (!window.exists()) return core::fail(core::ErrorKind::NotFound, "window " + window.label() + " no longer exists");
  const std::string browser = options_.browser.empty() ? find_headless_browser() : options_.browser;
  if (browser.empty()) {
    return core::fail(core::ErrorKind::Unavailable,
                      "no headless browser is installed (chromium-headless-shell or chromium; scripts/setup "
                      "installs it)");
  }
  std::error_code ec;
  fs::path scratch = options_.scratch_dir.empty() ? fs::temp_directory_path(ec) : options_.scratch_dir;
  if (ec) return core::fail(core::ErrorKind::Io, "no temporary folder: " + ec.message());
  // A fresh id per print keeps concurrent browsers from sharing a profile folder.
  const fs::path profile = scratch / ("quelby-pdf-profile-" + core::new_uuid_v4());
  if (!core::create_private_dirs(profile, ec) || ec) {
    return core::fail(core::ErrorKind::Io, "cannot create " + profile.string() + ": " + ec.message());
  }
  // Everything is captured by value, because the worker outlives this call and the references
  // passed to it.
  auto body = [window, destination, done = std::move(done), profile,
               argv = browser_argv(browser, profile, destination, window.config().url)](std::stop_token stop) {
    core::ProcessOptions po;
    po.argv = argv;
    po.env = {{"HOME", profile.string()}};
    po.stdout_mode = core::Stdio::Null;
    po.stderr_mode = core::Stdio::Null;
    po.end_with_parent = true;
    auto process = core::Process::spawn(po);
    // Three states: true or false is a result to report, while empty means the print was broken
    // off by a stop request or a destroyed window.
    std::optional<bool> printed;
    if (!process) {
      core::log::write(core::log::Level::Error, kPdfPrinterLog, "[pdf-export] the browser did not start",
                       {{"error", process.error().message}});
      printed = false;
    }
    // Tests whether a result is present, not its value, so a false result ends the loop too. Each
    // wait is bounded by kPrintPoll, so a stop or a destroyed window is noticed after about 50 ms.
    while (!printed) {
      if (stop.stop_requested() || !window.exists()) break;
      auto ended = process->wait_for(kPrintPoll);
      if (ended) {
        // A successful exit is not enough on its own; the file must also exist and hold something.
        printed = ended->success() && printed_file(destination);
      } else if (ended.error().kind != core::ErrorKind::Timeout) {
        printed = false;
      }
    }
    // The group is killed before the files are removed, so a browser process still running does
    // not write them again.
    if (process) (void)process->kill_group(std::chrono::milliseconds(0));
    if (!printed.value_or(false)) core::remove_quietly(destination);
    core::remove_quietly(profile);
    // Comes last, when the profile is already gone, and runs on the worker thread. A broken-off
    // print skips it, although its destination was removed above.
    if (printed) done(*printed);
  };
  std::lock_guard lock(mutex_);
  // Finished jobs are collected here, when the next print arrives, or else in the destructor.
  std::erase_if(jobs_, [](const std::unique_ptr<Job>& j) { return j->worker.finished(); });
  jobs_.push_back(std::make_unique<Job>(Job{core::Worker("pdf-print", std::move(body))}));
  return core::ok();
}

// ---- scripted ---------------------------------------------------------------

void ScriptedPdfPrinter::set_outcome(Outcome outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = outcome;
}

core::Status ScriptedPdfPrinter::print_to_pdf(const Window& window, const fs::path& destination, PdfPrintDone done) {
  Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    // Held completions whose window is gone are dropped uncalled, which is how a silent print
    // ends.
    std::erase_if(silent_, [](const auto& s) { return !s.first.exists(); });
    outcome = outcome_;
    if (outcome == Outcome::RefuseHandover) return core::fail(core::ErrorKind::Unavailable, refusal);
    if (!window.exists()) return core::fail(core::ErrorKind::NotFound, "window " + window.label() + " no longer exists");
    Print print{window.config().url, {}, destination};
    constexpr std::string_view kFileScheme = "file://";
    if (print.page_url.starts_with(kFileScheme)) {
      // The page is read now, because the file may change or vanish after the print. A path such
      // as /tmp/a%20b.html is decoded to "/tmp/a b.html"; an unreadable file leaves the text
      // empty.
      print.page_html = core::read_file(core::percent_decode(print.page_url.substr(kFileScheme.size()))).value_or("");
    }
    prints_.push_back(std::move(print));
    if (outcome == Outcome::Silent) {
      silent_.emplace_back(window, std::move(done));
      return core::ok();
    }
  }
  // The lock is released by now, so a completion may call prints() or start another print. Silent
  // and RefuseHandover have already returned.
  switch (outcome) {
    case Outcome::Write:
      done(static_cast<bool>(core::write_file_atomic(destination, pdf_bytes)));
      break;
    case Outcome::Fail:
      done(false);
      break;
    case Outcome::WriteNothing:
      done(true);
      break;
    default:  // Drop
      break;
  }
  return core::ok();
}

std::vector<ScriptedPdfPrinter::Print> ScriptedPdfPrinter::prints() const {
  std::lock_guard lock(mutex_);
  return prints_;
}

std::size_t ScriptedPdfPrinter::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(silent_, [](const auto& s) { return s.first.exists(); }));
}

}  // namespace quelby::host
