// Notes in and out as files, each against its bare baseline in the same run:
// the whole-store export of 1,000 notes of 2 KB against plain writes of the
// same files, the PDF import against poppler-cpp's text extraction alone,
// and the portable export of a note with 20 attachments of 1 MB against
// libarchive writing the same entries.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <unistd.h>

#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "notes/import_export/notes_export.h"
#include "notes/import_export/pdf_import.h"
#include "notes/import_export/portable_export.h"
#include "notes/store/notes_json.h"

namespace {

namespace fs = std::filesystem;
using namespace quelby::notes;

// Compares three ways of moving notes in or out of the store with the least work that yields the
// same kind of result. Each pair of benchmarks shares a fixture, built on first use in its own
// temporary folder and removed at normal exit. The fixture prepares the input and, where the
// baseline needs it, the expected output, so that both sides handle the same data. The export
// benchmarks delete their output with the timer paused, so each iteration starts without it. main
// then prints the ratio of the medians for each pair.
constexpr int kExportNotes = 1'000;
constexpr int kExportNotebooks = 10;
constexpr int kPdfPages = 150;
constexpr int kAttachments = 20;
constexpr std::size_t kAttachmentBytes = 1 << 20;

// The name has to end in six X characters, which mkdtemp replaces in place with a unique suffix;
// that is why it gets a writable string. The folder exists on return, and the caller has to remove
// it.
fs::path fresh_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / name).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// write may accept fewer bytes than asked, so the loop goes on from where it stopped: if 1500 of
// 2048 bytes are taken, the next call writes the other 548. A result of zero aborts as well, since
// it would otherwise loop without progress. Empty input still creates the file.
void write_or_die(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// ---- whole-store export ------------------------------------------------------

struct ExportFixture {
  // Declared first because the members and the constructor body below place their files under it.
  fs::path root = fresh_dir("quelby-bench-export-XXXXXX");
  NotesStore store;
  // What the export writes, relative to its folder, in its order.
  std::vector<std::pair<fs::path, std::string>> files;

  ExportFixture() {
    for (int b = 0; b < kExportNotebooks; ++b) {
      store.notebooks.push_back({fmt::format("nb-{}", b), fmt::format("Notebook {}", b), "1700000000", "1700000000",
                                 std::nullopt});
    }
    for (int i = 0; i < kExportNotes; ++i) {
      Note n;
      n.id = fmt::format("note-{:04}", i);
      // Spreads the notes evenly: 1,000 notes over 10 notebooks are 100 in each, and note 57 goes
      // to nb-7.
      n.notebook_id = fmt::format("nb-{}", i % kExportNotebooks);
      n.title = fmt::format("Note {}", i);
      n.created_at = n.updated_at = fmt::format("{}", 1700000000 + i);
      while (n.content.size() < 2048) n.content += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
      // The sentence is 57 bytes long, so 36 copies make 2052 bytes, and the cut brings each note
      // to exactly 2048.
      n.content.resize(2048);
      store.notes.push_back(std::move(n));
    }
    // One run lays out the files the baseline writes.
    const fs::path probe = root / "probe";
    // Taking the files from a real export keeps the baseline in step with it: if the export's
    // format changes, the plain writes change too.
    auto summary = notes_write_export(store, probe);
    if (!summary) std::abort();
    for (const auto& e : fs::recursive_directory_iterator(probe)) {
      // Folders are skipped because the baseline makes them again from each file's parent path.
      if (!e.is_regular_file()) continue;
      // The path is kept relative so that it can be placed under another folder, and the content
      // is held in memory so that the baseline reads nothing while it is timed.
      files.emplace_back(fs::relative(e.path(), probe), quelby::core::read_file(e.path()).value());
    }
    fs::remove_all(probe);
  }
  ~ExportFixture() {
    // The error_code overload is used because an exception leaving a destructor would end the
    // program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

ExportFixture& export_fixture() {
  static ExportFixture f;
  return f;
}

void BM_ExportNotesToFolder(benchmark::State& state) {
  // Fetched before the loop, so generating the notes and running the probe export are not timed.
  ExportFixture& f = export_fixture();
  const fs::path out = f.root / "out";
  for (auto _ : state) {
    auto summary = notes_write_export(f.store, out);
    if (!summary) state.SkipWithError(summary.error().message.c_str());
    state.PauseTiming();
    // The next export should meet no earlier output. The baseline uses the same path and clears it
    // in the same way.
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

void BM_PlainWritesOfTheSameFiles(benchmark::State& state) {
  ExportFixture& f = export_fixture();
  const fs::path out = f.root / "out";
  for (auto _ : state) {
    fs::create_directories(out);
    for (const auto& [rel, bytes] : f.files) {
      // Does nothing if the folder is already there, so it can be called for each file without
      // keeping track of the folders made.
      fs::create_directories(out / rel.parent_path());
      write_or_die(out / rel, bytes);
    }
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

// ---- PDF import -------------------------------------------------------------

struct PdfFixture {
  fs::path root = fresh_dir("quelby-bench-pdf-XXXXXX");
  fs::path pdf = root / "report.pdf";
  // The store lives beside the PDF in the same temporary folder, so both go when the folder is
  // removed.
  std::unique_ptr<NotesFile> file = std::make_unique<NotesFile>(root / "notes.json");
  std::size_t bytes = 0;

  PdfFixture() {
    // Cairo measures PDF pages in points of 1/72 inch, so this page is 8.5 by 11 inches.
    cairo_surface_t* surface = cairo_pdf_surface_create(pdf.c_str(), 612, 792);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 10);
    for (int p = 0; p < kPdfPages; ++p) {
      for (int line = 0; line < 50; ++line) {
        // Fifty lines at 14 points each: the last one sits at 54 + 49 * 14 = 740, still inside the
        // page height of 792.
        cairo_move_to(cr, 54, 54 + line * 14);
        const std::string text = fmt::format("Page {} line {}: the quarterly figures rose by {} per cent again.", p,
                                             line, (p * 7 + line) % 100);
        cairo_show_text(cr, text.c_str());
      }
      // Emits the finished page and starts a blank one for the next turn.
      cairo_show_page(cr);
    }
    cairo_destroy(cr);
    // Finishing writes out the rest of the PDF. The status is checked afterwards to catch errors
    // from that step as well, and the file size is read last, when the file is complete.
    cairo_surface_finish(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) std::abort();
    cairo_surface_destroy(surface);
    bytes = fs::file_size(pdf);
  }
  ~PdfFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

PdfFixture& pdf_fixture() {
  static PdfFixture f;
  return f;
}

void BM_PdfImport(benchmark::State& state) {
  PdfFixture& f = pdf_fixture();
  for (auto _ : state) {
    auto note = notes_import_pdf(*f.file, f.pdf.string(), "default");
    if (!note) state.SkipWithError(note.error().message.c_str());
    state.PauseTiming();
    std::error_code ec;
    fs::remove(f.file->path(), ec);  // each import into an empty store
    state.ResumeTiming();
  }
  // The rate is based on the size of the PDF file, not of the text taken from it. The baseline
  // uses the same figure, so the two rates can be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.bytes));
}

void BM_PopplerTextAlone(benchmark::State& state) {
  PdfFixture& f = pdf_fixture();
  for (auto _ : state) {
    // The file in memory, as the import reads it: the extraction alone.
    const std::string bytes = quelby::core::read_file(f.pdf).value();
    // Poppler reads from this buffer without copying it, so the buffer must outlive the document.
    // Locals are destroyed in reverse order, and bytes is declared first for that reason.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) std::abort();
    std::string text;
    for (int i = 0; i < doc->pages(); ++i) {
      // create_page hands over ownership; the smart pointer frees each page before the next one is
      // made and before the document goes.
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      const poppler::byte_array utf8 = page->text().to_utf8();
      text.append(utf8.data(), utf8.size());
    }
    // Keeps the compiler from dropping the work because the text is not used afterwards.
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.bytes));
}

// ---- portable export ----------------------------------------------------------

struct PortableFixture {
  fs::path root = fresh_dir("quelby-bench-portable-XXXXXX");
  std::unique_ptr<NotesFile> file = std::make_unique<NotesFile>(root / "notes.json");
  std::string note_id;
  std::vector<fs::path> attachments;
  std::string markdown;  // the rewritten note, as the export's first entry

  PortableFixture() {
    // Half words, half noise: Deflate does real work on each.
    std::mt19937 rng(42);
    fs::create_directories(root / "cache");
    NotesStore store;
    store.notebooks.push_back({"default", "Notes", "1700000000", "1700000000", std::nullopt});
    Note n;
    n.id = note_id = "portable-note";
    n.notebook_id = "default";
    n.title = "Trip";
    n.created_at = n.updated_at = "1700000000";
    for (int i = 0; i < kAttachments; ++i) {
      std::string bytes;
      bytes.reserve(kAttachmentBytes);
      while (bytes.size() < kAttachmentBytes) {
        // The position within each 8192-byte block picks the kind of data. The phrase has 36
        // bytes, so words run from 0 to 4104, the first multiple of 36 past 4096; noise then fills
        // the block byte by byte up to 8192. A file of 1,048,576 bytes holds 128 such blocks.
        if (bytes.size() % 8192 < 4096) {
          bytes += "photo metadata and notes of the day ";
        } else {
          bytes.push_back(static_cast<char>(rng() & 0xFF));
        }
      }
      bytes.resize(kAttachmentBytes);
      const fs::path path = root / "cache" / fmt::format("photo-{}.jpg", i);
      write_or_die(path, bytes);
      attachments.push_back(path);
      // The index is padded to eight digits to form the start of the attachment id: photo 7 gets
      // 00000007 followed by the fixed rest. BM_PortableExport reads it back from there.
      n.content += fmt::format("Day {}: [photo-{}.jpg](attachment:{:08}-0000-4000-8000-000000000000)\n", i, i, i);
      markdown += fmt::format("Day {}: [photo-{}.jpg](attachments/photo-{}.jpg)\n", i, i, i);
    }
    store.notes.push_back(std::move(n));
    // The export is given the file and a note id, so the note has to be in the saved store before
    // it runs.
    if (!file->save(store)) std::abort();
  }
  ~PortableFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

PortableFixture& portable_fixture() {
  static PortableFixture f;
  return f;
}

void BM_PortableExport(benchmark::State& state) {
  PortableFixture& f = portable_fixture();
  const fs::path out = f.root / "out";
  LocalAttachmentFile local = [&](std::string_view id) -> quelby::core::Result<fs::path> {
    // Turns an id back into a file: the first eight characters, such as 00000012, are read as the
    // decimal number 12, the index into attachments. This works only for ids made by the fixture,
    // as the index is not checked.
    return f.attachments[static_cast<std::size_t>(std::stoi(std::string(id.substr(0, 8))))];
  };
  for (auto _ : state) {
    auto result = export_note_portable(*f.file, f.note_id, out.string(), local);
    // The count is compared too, because an export that left attachments out would do less work
    // and look faster.
    if (!result || result->attachment_count != kAttachments) state.SkipWithError("the export failed");
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

// The same entries (Deflate level 6, the same names), each file read whole first.
void BM_LibarchiveSameEntries(benchmark::State& state) {
  PortableFixture& f = portable_fixture();
  const fs::path out = f.root / "out";
  // The size must be set on the entry before the header is written, and the data follows its
  // header. A short write aborts, so an incomplete archive is not timed.
  auto add = [](struct archive* a, const std::string& name, std::string_view bytes) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    if (archive_write_header(a, e) != ARCHIVE_OK) std::abort();
    if (archive_write_data(a, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size())) std::abort();
    archive_entry_free(e);
  };
  for (auto _ : state) {
    fs::create_directories(out);
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // The options belong to the zip format, so they are set after the format is chosen and before
    // the archive is opened.
    archive_write_set_format_option(a, "zip", "compression", "deflate");
    archive_write_set_format_option(a, "zip", "compression-level", "6");
    if (archive_write_open_filename(a, (out / "trip.zip").c_str()) != ARCHIVE_OK) std::abort();
    add(a, "trip.md", f.markdown);
    for (int i = 0; i < kAttachments; ++i) {
      const std::string bytes = quelby::core::read_file(f.attachments[static_cast<std::size_t>(i)]).value();
      // These names are the link targets in the fixture's Markdown.
      add(a, fmt::format("attachments/photo-{}.jpg", i), bytes);
    }
    // Closing writes the zip's central directory, so it is part of the timed work.
    archive_write_close(a);
    archive_write_free(a);
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

constexpr int kRepetitions = 5;
// Five repetitions give a median that a single slow run does not move much, and the console shows
// the aggregates instead of each run.
BENCHMARK(BM_ExportNotesToFolder)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainWritesOfTheSameFiles)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PdfImport)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PopplerTextAlone)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PortableExport)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_LibarchiveSameEntries)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// Converts nanoseconds to milliseconds and divides: 65,000,000 against 50,000,000 prints 65.0 ms,
// 50.0 ms and 1.30x. If either median is not above zero, nothing is printed and no division takes
// place.
void print_ratio(const quelby::bench::MedianReporter& r, const char* what, const char* subject, const char* baseline,
                 double target) {
  const double s = r.median_ns(subject);
  const double b = r.median_ns(baseline);
  if (s <= 0 || b <= 0) return;
  std::printf("%s: %.1f ms against %.1f ms, %.2fx (target <= %.1fx)\n", what, s / 1e6, b / 1e6, s / b, target);
}

}  // namespace

int main(int argc, char** argv) {
  quelby::bench::MedianReporter reporter;
  quelby::bench::run_with(reporter, argc, argv);
  std::printf("load average: %s\n", quelby::bench::load_average().c_str());
  print_ratio(reporter, "export of 1,000 notes of 2 KB to a folder vs plain writes", "BM_ExportNotesToFolder",
              "BM_PlainWritesOfTheSameFiles", 1.3);
  // The fixture is asked for its size only if the import has a result. Otherwise this call could
  // build the whole PDF just to print a line.
  if (double ns = reporter.median_ns("BM_PdfImport"); ns > 0) {
    // Megabytes are decimal here. A PDF of 0.75 MB imported in 0.05 s is shown as 15.0 MB/s;
    // without a baseline result its rate is printed as 0.0.
    const double mb = static_cast<double>(pdf_fixture().bytes) / 1e6;
    const double base = reporter.median_ns("BM_PopplerTextAlone");
    std::printf("PDF import of %.2f MB (%d pages): %.1f MB/s; poppler-cpp text alone %.1f MB/s\n", mb, kPdfPages,
                mb / (ns / 1e9), base > 0 ? mb / (base / 1e9) : 0.0);
  }
  print_ratio(reporter, "PDF import (time) vs poppler-cpp text extraction", "BM_PdfImport", "BM_PopplerTextAlone",
              1.1);
  print_ratio(reporter, "portable export with 20 attachments of 1 MB vs libarchive", "BM_PortableExport",
              "BM_LibarchiveSameEntries", 1.2);
  return 0;
}
