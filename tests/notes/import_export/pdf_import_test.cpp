// PDF files becoming notes through import_pdf_as_note: real PDFs drawn with
// cairo, read back with poppler.
#include "notes/import_export/pdf_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs.h"
#include "import_export_fixture.h"
#include "notes/import_export/import_files.h"
#include "pdf_fixtures.h"

namespace quelby::notes {
namespace {

namespace fs = std::filesystem;
using testing::ImportExportCommandsTest;

// Both helpers send the same path and notebookId payload to one command. import goes through
// invoke_ok and hands back the note as Json, while import_error goes through invoke_error and
// hands back the message, so a test can compare it word for word.
class PdfImportTest : public ImportExportCommandsTest {
protected:
  Json import(const fs::path& path, const std::string& notebook = "default") {
    return invoke_ok("import_pdf_as_note", {{"path", path.string()}, {"notebookId", notebook}});
  }
  std::string import_error(const std::string& path, const std::string& notebook = "default") {
    return invoke_error("import_pdf_as_note", {{"path", path}, {"notebookId", notebook}});
  }
};

TEST_F(PdfImportTest, TheTextLayerBecomesTheNote) {
  const fs::path pdf = work / "Quarterly.v2.pdf";
  // The heading on the first line wins over the stem "Quarterly.v2". The title loses the "# "
  // marker while the content keeps it.
  testing::write_text_pdf(pdf, {"# Budget 2024\nRevenue grew", "Second page"});
  const Json note = import(pdf);
  EXPECT_EQ(note["title"], "Budget 2024");
  const std::string content = note["content"];
  EXPECT_TRUE(content.starts_with("# Budget 2024")) << content;
  EXPECT_NE(content.find("Revenue grew"), std::string::npos);
  // Pages in order; the ends trimmed.
  EXPECT_LT(content.find("Revenue grew"), content.find("Second page"));
  EXPECT_TRUE(content.ends_with("Second page")) << content;
  EXPECT_EQ(note["source"], "Manual");

  // Without a heading the file's stem names it; the extension plays no part.
  const fs::path renamed = work / "notes.txt";
  // Here the heading opens the second page, after plain words, and so isn't taken as the title.
  testing::write_text_pdf(renamed, {"Plain words first", "# not a title"});
  EXPECT_EQ(import(renamed, "unfiled")["title"], "notes");
  const NotesStore store = stored_notes();
  EXPECT_EQ(store.notes.size(), 2u);
  EXPECT_EQ(store.notebooks.size(), 2u);  // "Notes" and "Unfiled", made on demand
}

TEST_F(PdfImportTest, DocumentsWithoutTextOrUnreadableAreRefused) {
  testing::write_image_pdf(work / "scan.pdf");
  // A page of spaces and an empty page: a text layer that holds nothing but blanks gets the same
  // answer as a scan.
  testing::write_text_pdf(work / "blank.pdf", {"   ", ""});
  testing::write_text_pdf(work / "plain.pdf", {"Confidential text"});
  testing::encrypt_pdf(work / "plain.pdf", work / "locked.pdf");
  ASSERT_TRUE(core::write_file_atomic(work / "fake.pdf", "just some text, not a PDF"));
  ASSERT_TRUE(core::write_file_atomic(work / "empty.pdf", ""));
  auto whole = core::read_file(work / "plain.pdf");
  ASSERT_TRUE(whole);
  // Forty bytes keep the PDF header but drop the cross-reference table at the end. Unlike
  // fake.pdf, this file looks like a PDF until it is parsed.
  ASSERT_TRUE(core::write_file_atomic(work / "cut.pdf", whole->substr(0, 40)));
  // One byte over the limit, the smallest size refused. The content is only spaces, yet the
  // expected message is about size, not about an unreadable PDF.
  ASSERT_TRUE(core::write_file_atomic(work / "huge.pdf", std::string(kImportLimitBytes + 1, ' ')));

  // The three escapes are the UTF-8 bytes of an em dash. The space after \x94 matters, as a hex
  // escape runs on through any hex digits that follow it.
  const std::string scanned = "This looks like a scanned PDF \xE2\x80\x94 there's no selectable text to import.";
  const std::string unreadable = "Couldn't read that PDF. It may be encrypted or damaged.";
  const std::string missing = (work / "gone" / "x.pdf").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scan.pdf", scanned},
      {"blank.pdf", scanned},
      {"locked.pdf", unreadable},
      {"fake.pdf", unreadable},
      {"empty.pdf", unreadable},
      {"cut.pdf", unreadable},
      {"huge.pdf", "That PDF is too large to import (the limit is 10 MB)."},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(import_error((work / name).string()), text);
  }
  EXPECT_EQ(import_error(work.path().string()), unreadable);   // a folder
  // This device yields zeros without end, so reading it to the end would hang the test instead of
  // failing it.
  EXPECT_EQ(import_error("/dev/zero"), unreadable);            // a device, never read
  EXPECT_EQ(import_error(missing), "Couldn't open the selected file: " + missing);
  // A notebook that does not exist: after the whole document was read.
  EXPECT_EQ(import_error((work / "plain.pdf").string(), "nb-x"), "Notebook not found: nb-x");
  // Holds for each refusal above, the unknown notebook included: none may leave a note behind.
  EXPECT_TRUE(stored_notes().notes.empty());
}

TEST(PdfDocumentText, ReadsEveryPageOfAFileOfTheLimit) {
  test::TempDir dir;
  std::vector<std::string> pages;
  for (int i = 1; i <= 30; ++i) pages.push_back("page " + std::to_string(i));
  testing::write_text_pdf(dir / "long.pdf", pages);
  auto bytes = core::read_file(dir / "long.pdf");
  ASSERT_TRUE(bytes);
  // Padded with a comment to exactly the limit: still a PDF, still imported.
  std::string padded = *bytes + "%" + std::string(kImportLimitBytes - bytes->size() - 2, 'x') + "\n";
  // The 2 taken off above pays for "%" and the newline: size + 1 + (limit - size - 2) + 1 = limit.
  // Together with huge.pdf this pins the limit from both sides.
  ASSERT_EQ(padded.size(), kImportLimitBytes);
  ASSERT_TRUE(core::write_file_atomic(dir / "padded.pdf", padded));
  auto read = read_import_file(dir / "padded.pdf");
  ASSERT_TRUE(read);
  auto text = pdf_document_text(*read);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("page 1"), std::string::npos);
  // The last page, which shows that reading doesn't stop early.
  EXPECT_NE(text->find("page 30"), std::string::npos);
}

}  // namespace
}  // namespace quelby::notes
