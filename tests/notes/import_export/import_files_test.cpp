// Files becoming notes: the bounded read, the title rule, and the text,
// converted and raw-bytes imports through the commands.
#include "notes/import_export/import_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/fs.h"
#include "import_export_fixture.h"
#include "notes/search/fts_index.h"
#include "notes/search/search_db.h"

namespace quelby::notes {
namespace {

namespace fs = std::filesystem;
using testing::ImportExportCommandsTest;

// A heading on the first non-blank line gives the title. Without one, or when nothing but marks
// and blanks follows its first #, the file name without its last extension is used, and "Imported
// note" when that is blank too.
TEST(ImportTitle, FollowsTheFirstNonBlankLineOrTheFileName) {
  // Two-byte characters: the cut counts characters, not bytes.
  std::string accented_130;
  // 130 characters make 260 bytes. The title keeps 120 characters, so the expected text is the
  // first 240 bytes; a cut at 120 bytes would leave 60 characters.
  for (int i = 0; i < 130; ++i) accented_130 += "\xC3\xA9";
  struct Case {
    std::string text;
    std::string path;
    std::string title;
  };
  // "#Minutes" shows that no space is needed after the mark, and "q3.final" that a backslash
  // separates folders and just the last extension goes. A name such as ".pdf" has no extension to
  // lose and stays whole.
  const std::vector<Case> cases = {
      {"## Quarterly report\nbody", "/x/a.md", "Quarterly report"},
      {"#Minutes", "/x/a.md", "Minutes"},
      {"\n  \r\n  ##   Plan   for  Q3  \r\nmore", "/x/a.md", "Plan   for  Q3"},
      {"plain first line\n# Later heading", "/x/notes.md", "notes"},
      {"###\nbody", "C:\\Docs\\q3.final.pdf", "q3.final"},
      {"# \t #\nbody", "/x/report.pdf", "report"},
      {"####\nbody", "/x/report.pdf", "report"},
      {"", "/x/archive.old.pdf", "archive.old"},
      {"", "/x/.pdf", ".pdf"},
      {"", "/x/   .pdf", "Imported note"},
      {"", "/x/..", "Imported note"},
      {"", "C:", "Imported note"},
      {"", "/", "Imported note"},
      {"", "/x/folder/", "folder"},
      {"# " + std::string(200, 'h'), "/x/a.md", std::string(120, 'h')},
      {"# " + accented_130, "/x/a.md", accented_130.substr(0, 240)},
      {"\xEF\xBB\xBF# Budget 2024\n", "/x/a.md", "Budget 2024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " | " + c.text.substr(0, 40));
    EXPECT_EQ(note_title_for_import(c.text, c.path), c.title);
  }
}

TEST(ImportRead, HoldsTheLimitWhateverTheFileClaims) {
  test::TempDir dir;
  const fs::path exact = dir / "exact.txt";
  // The limit is inclusive: a file of exactly this many bytes is read in full, and one byte more
  // is TooLarge.
  ASSERT_TRUE(core::write_file_atomic(exact, std::string(kImportLimitBytes, 'a')));
  auto read = read_import_file(exact);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), kImportLimitBytes);
  ASSERT_TRUE(core::write_file_atomic(dir / "over.txt", std::string(kImportLimitBytes + 1, 'a')));
  EXPECT_EQ(read_import_file(dir / "over.txt").error(), ImportReadFault::TooLarge);
  // A file whose size says 0 but that reads longer (as one still growing).
  EXPECT_EQ(read_import_file("/proc/self/maps", 16).error(), ImportReadFault::TooLarge);
  // Not regular files: refused without reading (a pipe would block the read).
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_import_file(dir / "pipe").error(), ImportReadFault::Read);
  // This device yields bytes without end. It answers Read and not Open, like the pipe and the
  // folder: they exist but are not regular files.
  EXPECT_EQ(read_import_file("/dev/zero").error(), ImportReadFault::Read);
  EXPECT_EQ(read_import_file(dir.path()).error(), ImportReadFault::Read);
  EXPECT_EQ(read_import_file(dir / "missing.txt").error(), ImportReadFault::Open);
  // The length 18 keeps the zero byte and what follows it: 13 for the path, 1 for the zero, 4 for
  // ".txt". A C call that opens files would stop at the zero and open /etc/hostname instead, so
  // such a path must be refused.
  EXPECT_EQ(read_import_file(std::string("/etc/hostname\0.txt", 18)).error(), ImportReadFault::Open);
}

TEST_F(ImportExportCommandsTest, ATextFileBecomesANoteOfItsNotebook) {
  const fs::path md = work / "Meeting notes.md";
  // The byte-order mark goes but the blank line after it stays in the content; the title rule
  // skips that line and finds the heading.
  ASSERT_TRUE(core::write_file_atomic(md, "\xEF\xBB\xBF\n# Standup\n\n- item\n"));
  const Json note = invoke_ok("import_note_from_file", {{"path", md.string()}, {"notebookId", "unfiled"}});
  EXPECT_EQ(note["title"], "Standup");
  // The content is the file's, without its byte-order mark.
  EXPECT_EQ(note["content"], "\n# Standup\n\n- item\n");
  EXPECT_EQ(note["source"], "Manual");
  EXPECT_EQ(note["notebook_id"], "unfiled");
  EXPECT_EQ(note["tags"], Json::array());
  const NotesStore store = stored_notes();
  ASSERT_EQ(store.notes.size(), 1u);
  EXPECT_EQ(store.notes[0].id, note["id"]);
  // No notebook was seeded, so the note's notebook "unfiled" came into the store along with the
  // note.
  ASSERT_EQ(store.notebooks.size(), 1u);
  EXPECT_EQ(store.notebooks[0].name, "Unfiled");

  const fs::path exact = work / "exact.txt";
  ASSERT_TRUE(core::write_file_atomic(exact, std::string(kImportLimitBytes, 'x')));
  // A file right at the limit passes through the command too. Its single line of x is no heading,
  // so the title is the file name.
  EXPECT_EQ(invoke_ok("import_note_from_file", {{"path", exact.string()}, {"notebookId", "default"}})["title"], "exact");
}

// The imports hand the new note to the note-change hook: it is searchable
// at once.
TEST_F(ImportExportCommandsTest, AnImportedNoteIsInTheSearchIndex) {
  auto opened = SearchDb::open(work / "quelby_notes.db");
  ASSERT_TRUE(opened) << opened.error().message;
  auto db = std::make_shared<SearchDb>(std::move(*opened));
  ASSERT_TRUE(fts_create_schema(*db));
  // The app shares this state object, so an index put in after the start is the one the import
  // commands meet.
  notes_->search_db.put(db);
  auto indexed = [&](const std::string& id) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db->handle(), "SELECT count(*) FROM fts_notes WHERE note_id = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // -1 stands for a query that gave no row, so a broken statement is not mistaken for 0, a note
    // that is not indexed. The expected 1 also rules out a note indexed twice.
    const std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  };
  const fs::path md = work / "plan.md";
  ASSERT_TRUE(core::write_file_atomic(md, "# Plan\nbuy milk\n"));
  const Json from_file = invoke_ok("import_note_from_file", {{"path", md.string()}, {"notebookId", "default"}});
  EXPECT_EQ(indexed(from_file["id"]), 1);
  const Json converted =
      invoke_ok("import_converted_note", {{"notebookId", "default"}, {"title", "Slides"}, {"markdown", "deck"}});
  EXPECT_EQ(indexed(converted["id"]), 1);
}

TEST_F(ImportExportCommandsTest, TextImportFailuresStoreNothing) {
  ASSERT_TRUE(core::write_file_atomic(work / "over.md", std::string(kImportLimitBytes + 1, 'x')));
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the content shows this is not text although
  // the name ends in .md.
  ASSERT_TRUE(core::write_file_atomic(work / "doc.md", std::string("PK\x03\x04\xff\xfe binary", 14)));
  ASSERT_TRUE(core::write_file_atomic(work / "fine.md", "text"));
  const std::string missing = (work / "nope" / "gone.md").string();
  // A folder gets the plain-text message here, while read_import_bytes answers "Couldn't read the
  // selected file." for one. In the last case the file is fine and the notebook is what is
  // missing.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"path", missing}, {"notebookId", "default"}}, "Couldn't open the selected file: " + missing},
      {{{"path", (work / "over.md").string()}, {"notebookId", "default"}},
       "That file is too large to import (the limit is 10 MB of text)."},
      {{{"path", (work / "doc.md").string()}, {"notebookId", "default"}},
       "That file isn't plain text. Only Markdown and text files can be imported for now."},
      {{{"path", work.path().string()}, {"notebookId", "default"}},
       "That file isn't plain text. Only Markdown and text files can be imported for now."},
      {{{"path", (work / "fine.md").string()}, {"notebookId", "nb-x"}}, "Notebook not found: nb-x"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(invoke_error("import_note_from_file", args), text);
  }
  EXPECT_TRUE(stored_notes().notes.empty());
  // A path that is a number is refused as well; the test does not fix the text of that error.
  EXPECT_FALSE(invoke("import_note_from_file", {{"path", 7}, {"notebookId", "default"}}));
}

TEST_F(ImportExportCommandsTest, ConvertedMarkdownIsStoredAsGiven) {
  // The heading in this text is not used for the title: a blank title becomes "Imported note", not
  // "Slides". Blank lines and the \r\n are stored unchanged.
  const std::string markdown = "\n\n# Slides\r\n\n";
  const Json note =
      invoke_ok("import_converted_note", {{"notebookId", "default"}, {"title", "  \t "}, {"markdown", markdown}});
  EXPECT_EQ(note["title"], "Imported note");
  EXPECT_EQ(note["content"], markdown);
  // The blanks around the title are trimmed, and empty markdown is still stored as a note.
  const Json titled =
      invoke_ok("import_converted_note", {{"notebookId", "default"}, {"title", " Slides "}, {"markdown", ""}});
  EXPECT_EQ(titled["title"], "Slides");
  EXPECT_EQ(stored_notes().notes.size(), 2u);
}

TEST_F(ImportExportCommandsTest, RawBytesOnlyForPathsTheDialogAnswered) {
  const fs::path pdf = work / "Report.PDF";
  ASSERT_TRUE(core::write_file_atomic(pdf, std::string("%PDF\x00\xff", 6)));
  // Not picked: as if it could not be opened, and nothing is read.
  EXPECT_EQ(invoke_error("read_import_bytes", {{"path", pdf.string()}}),
            "Couldn't open the selected file: " + pdf.string());

  // The extension is what follows the last dot, in lower case, so "archive.tar.GZ" gives "gz". A
  // dot at the start of the name does not begin an extension.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Report.PDF", "pdf"}, {"archive.tar.GZ", "gz"}, {".bashrc", ""}, {"README", ""}, {"Été.MD", "md"}};
  for (const auto& [name, ext] : names) {
    SCOPED_TRACE(name);
    const fs::path path = work / name;
    // Report.PDF keeps the six bytes written above; the other files are made empty, which is why
    // their expected base64 is empty.
    if (!core::entry_exists(path)) {
      ASSERT_TRUE(core::write_file_atomic(path, ""));
    }
    picked_->add({path.string()});
    auto answer = invoke("read_import_bytes", {{"path", path.string()}});
    ASSERT_TRUE(answer) << answer.error().message;
    const std::string b64 = name == "Report.PDF" ? core::base64_encode(std::string("%PDF\x00\xff", 6)) : "";
    // Comparing the raw text fixes the order of the keys and that "Été.MD" comes back as plain
    // UTF-8, in the case the file has.
    EXPECT_EQ(*answer, R"({"base64":")" + b64 + R"(","filename":")" + name + R"(","ext":")" + ext + R"("})");
  }

  const fs::path over = work / "over.bin";
  ASSERT_TRUE(core::write_file_atomic(over, std::string(kImportLimitBytes + 1, 'a')));
  const std::string missing = (work / "missing.bin").string();
  // The three paths are picked first so that the errors below come from reading. An unpicked path
  // would answer "Couldn't open the selected file" whatever is wrong with it.
  picked_->add({over.string(), work.path().string(), missing});
  EXPECT_EQ(invoke_error("read_import_bytes", {{"path", over.string()}}),
            "That file is too large to import (the limit is 10 MB).");
  EXPECT_EQ(invoke_error("read_import_bytes", {{"path", work.path().string()}}), "Couldn't read the selected file.");
  EXPECT_EQ(invoke_error("read_import_bytes", {{"path", missing}}), "Couldn't open the selected file: " + missing);
}

}  // namespace
}  // namespace quelby::notes
