// export_note_portable: one Markdown file, or a ZIP with the rewritten
// Markdown first and the attachments from the cache or the fake cloud.
#include "notes/import_export/portable_export.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/archive.h"
#include "core/fs.h"
#include "core/text.h"
#include "import_export_fixture.h"
#include "support/fixture_reader.h"

namespace quelby::notes {
namespace {

namespace fs = std::filesystem;
using test::FakeResponse;
using testing::attachment_record;
using testing::ImportExportCommandsTest;
using testing::note_record;

// The five ids share their first eight characters, the part a fallback name such as
// "attachment-0a1b2c3d" uses, and differ only in the last digit. Code that told attachments apart
// by that short part would mix them up.
const std::string kPhoto = "0a1b2c3d-0000-4000-8000-000000000001";
const std::string kPhoto2 = "0a1b2c3d-0000-4000-8000-000000000002";
const std::string kPhoto3 = "0a1b2c3d-0000-4000-8000-000000000003";
const std::string kRemote = "0a1b2c3d-0000-4000-8000-000000000004";
const std::string kWaiting = "0a1b2c3d-0000-4000-8000-000000000005";

// One entry of a zip's central directory, with its local header's fields.
struct ZipEntry {
  std::string name;
  std::uint16_t method = 0;
  // Bit 0 marks an encrypted entry.
  std::uint16_t flags = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  // For entries made on Unix the upper 16 bits hold the file mode, which is why the test shifts by
  // 16 before comparing.
  std::uint32_t external = 0;
};

// Reads a little-endian number of up to four bytes, from the highest byte down: 06 01 gives 0x01,
// then 0x0106. The cast keeps bytes from 0x80 up from being sign-extended, and at() throws on an
// offset past the end, so a truncated archive fails the test instead of yielding junk.
std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
  return v;
}

// Finds the end record, then walks the central directory it points to. A file that can't be read
// counts as empty and gives no entries, so callers must check the size before they index.
std::vector<ZipEntry> zip_entries(const fs::path& zip) {
  const std::string b = core::read_file(zip).value_or("");
  std::vector<ZipEntry> out;
  // Searched from the back, as the end record closes the archive and the same four bytes could
  // turn up in earlier data.
  const auto eocd = b.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) return out;
  // In the end record, offset 16 holds where the central directory starts and offset 10 how many
  // entries it has.
  std::size_t at = le(b, eocd + 16, 4);
  const std::size_t count = le(b, eocd + 10, 2);
  for (std::size_t i = 0; i < count; ++i) {
    ZipEntry e;
    e.flags = static_cast<std::uint16_t>(le(b, at + 8, 2));
    e.method = static_cast<std::uint16_t>(le(b, at + 10, 2));
    e.dos_time = static_cast<std::uint16_t>(le(b, at + 12, 2));
    e.dos_date = static_cast<std::uint16_t>(le(b, at + 14, 2));
    e.external = le(b, at + 38, 4);
    // The name follows the 46 fixed bytes of the header and has no terminator, so its length has
    // to be read first.
    const std::size_t name_len = le(b, at + 28, 2);
    e.name = b.substr(at + 46, name_len);
    // Offset 42 leads to the entry's local header. Time and date sit at 10 and 12 there, two bytes
    // earlier than in the central header, which has one more version field in front.
    const std::size_t local = le(b, at + 42, 4);
    // The local header says the same.
    EXPECT_EQ(le(b, local + 10, 2), e.dos_time) << e.name;
    EXPECT_EQ(le(b, local + 12, 2), e.dos_date) << e.name;
    // The next header starts after the name, the extra field and the comment. For "trip.md" with
    // neither of the last two, the step is 46 + 7 = 53 bytes.
    at += 46 + name_len + le(b, at + 30, 2) + le(b, at + 32, 2);
    out.push_back(std::move(e));
  }
  return out;
}

// Seeds attachments in each state an export can meet, runs the command and reads files back out of
// the archive it made.
class PortableExportTest : public ImportExportCommandsTest {
protected:
  // Records: three cached photos, one uploaded but not cached, one not yet
  // uploaded.
  void seed_attachments() {
    AttachmentStore s;
    for (const auto& [id, bytes] : std::vector<std::pair<std::string, std::string>>{
             {kPhoto, "PHOTO-1"}, {kPhoto2, "PHOTO-2"}, {kPhoto3, "PHOTO-3"}}) {
      s.attachments.push_back(attachment_record(id, "n1", "2025-03-01T09:00:00Z"));
      s.attachments.back().attachment_id = "att-" + id;
      s.attachments.back().local_cache_path = cache_file(id, "photo.png", bytes).string();
    }
    // This record has a cloud id but no cache path, so its bytes can come only from the fake
    // service. The size of 4 matches the "%PDF" stored there below.
    s.attachments.push_back(attachment_record(kRemote, "n1", "2025-03-01T09:00:00Z"));
    s.attachments.back().attachment_id = "att-remote";
    s.attachments.back().size_bytes = 4;
    // Neither a cloud id nor a cache path is set, so a link to this one has to count as missing.
    s.attachments.push_back(attachment_record(kWaiting, "n1", "2025-03-01T09:00:00Z"));
    seed(s);
    service.put_file("att-remote", "%PDF");
  }
  Json export_note(const std::string& id, const fs::path& dest) {
    return invoke_ok("export_note_portable", {{"noteId", id}, {"destDir", dest.string()}});
  }
  std::string unpacked(const fs::path& zip, const std::string& entry) {
    // Each call unpacks into a new folder, so files of an earlier call can't satisfy a later
    // check.
    const fs::path out = work / ("unpacked-" + std::to_string(unpack_count_++));
    EXPECT_TRUE(core::extract_archive(zip, out, core::ArchiveKind::Zip));
    // The placeholder makes an absent entry show up as a plain text mismatch in the caller's
    // comparison.
    return core::read_file(out / entry).value_or("<missing>");
  }
  int unpack_count_ = 0;
};

// Each disallowed character turns into one dash and runs aren't merged: in "My Photo (1).png" the
// space, "(" and ")" give "My-Photo--1-.png". The emoji in "a📎b.txt" is four bytes but also gives
// one dash. Dots, dashes and blanks at the ends go, and if nothing is left the name is
// "attachment-" plus the first eight characters of the id.
TEST(PortableAttachmentName, KeepsSafeCharactersOfTheLabelsLastPart) {
  const std::string id = "0a1b2c3d-0000-4000-8000-000000000001";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Photo (1).png", "My-Photo--1-.png"}, {"C:\\Users\\me\\scan.pdf", "scan.pdf"},
      {"dir/sub/a.tar.gz", "a.tar.gz"},        {"", "attachment-0a1b2c3d"},
      {"!!!", "attachment-0a1b2c3d"},          {"...", "attachment-0a1b2c3d"},
      {"..", "attachment-0a1b2c3d"},           {"/", "attachment-0a1b2c3d"},
      {" -.x.- ", "x"},                        {"Café.png", "Café.png"},
      // Names of other scripts stay, as note file names do; a stem that
      // leaves nothing keeps its extension on the fallback.
      {"日本.png", "日本.png"},                {"写真.jpeg", "写真.jpeg"},
      {"Ünï (draft).pdf", "Ünï--draft-.pdf"},  {"Cafe\u0301 №١.png", "Cafe\u0301--١.png"},
      {"📎.txt", "attachment-0a1b2c3d.txt"},   {"!!!.png", "attachment-0a1b2c3d.png"},
      {"📎", "attachment-0a1b2c3d"},           {"a📎b.txt", "a-b.txt"},
      // Names Windows opens as devices, in any case and with any extension.
      {"CON.png", "CON-1.png"},                {"nul", "nul-1"},
      {"Aux.tar.gz", "Aux-1.tar.gz"},          {"com1", "com1-1"},
      {"LPT9.txt", "LPT9-1.txt"},              {"prn.", "prn-1"},
      {"console.txt", "console.txt"},          {"com10", "com10"},
  };
  for (const auto& [label, name] : cases) EXPECT_EQ(portable_attachment_name(label, id), name) << label;
  // A label past a file name's room is cut, its extension kept.
  EXPECT_EQ(portable_attachment_name(std::string(300, 'r') + ".pdf", id), std::string(196, 'r') + ".pdf");
  // The room is 200 bytes, extension included: 196 + 4 with ".pdf", or all 200 without one.
  EXPECT_EQ(portable_attachment_name(std::string(300, 'r'), id), std::string(200, 'r'));
  // Cut at a character's end.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "日";
  const std::string cut = portable_attachment_name(wide + ".png", id);
  // At most, not exactly: each "日" takes three bytes, so 65 of them (195) plus ".png" make 199,
  // and a 66th would pass 200.
  EXPECT_LE(cut.size(), 200u);
  EXPECT_TRUE(cut.ends_with("日.png")) << cut;
  EXPECT_TRUE(core::text::is_valid_utf8(cut));
  // An id shorter than eight characters is used whole, as the next check shows.
  EXPECT_EQ(portable_attachment_name("ab", "ab"), "ab");
  EXPECT_EQ(portable_attachment_name("", "ab"), "attachment-ab");
  // The id is cleaned like a label: its slashes become dashes, so a fallback name can't point into
  // another folder.
  EXPECT_EQ(portable_attachment_name("", "../x/y"), "attachment-..-x-y");
  // A name ending in a dot loses it on Windows.
  EXPECT_EQ(portable_attachment_name("", "ab......"), "attachment-ab......-1");
}

// Neither a web link nor an attachment link with a space in its id counts as an attachment, so no
// archive is made.
TEST_F(PortableExportTest, ANoteWithoutAttachmentLinksIsOneMarkdownFile) {
  NotesStore store;
  store.notes = {note_record("n1", "default", "Trip", "no [links](https://x) here [a](attachment:has space)")};
  seed_notes(store);
  EXPECT_EQ(invoke_error("export_note_portable", {{"noteId", "n1"}, {"destDir", ""}}),
            "Choose a folder to export to first.");
  EXPECT_EQ(invoke_error("export_note_portable", {{"noteId", "nope"}, {"destDir", work.path().string()}}),
            "Note not found: nope");
  const fs::path dest = work / "out";
  auto raw = invoke("export_note_portable", {{"noteId", "n1"}, {"destDir", dest.string()}});
  ASSERT_TRUE(raw) << raw.error().message;
  // Compares the raw answer text, which also fixes the order of the keys and that the counts are
  // numbers. The test never creates "out", so the export has to.
  EXPECT_EQ(*raw, R"({"artifact_path":")" + (dest / "trip.md").string() +
                      R"(","is_zip":false,"attachment_count":0,"missing_count":0})");
  // With nothing to rewrite, the file is the note's content byte for byte.
  EXPECT_EQ(*core::read_file(dest / "trip.md"), store.notes[0].content);
}

// The content holds seven well-formed attachment links to six ids, since kPhoto is linked twice,
// plus one whose label spans two lines.
TEST_F(PortableExportTest, LinkedAttachmentsGoIntoTheArchive) {
  sign_in();
  seed_attachments();
  NotesStore store;
  store.notes = {note_record("n1", "default", "Trip",
                             "See [photo.png](attachment:" + kPhoto + ") and [again](attachment:" + kPhoto + ")\n" +
                                 "[photo.png](attachment:" + kPhoto2 + ") [photo.png](attachment:" + kPhoto3 + ")\n" +
                                 "[scan.pdf](attachment:" + kRemote + ") [](attachment:" + kWaiting + ")\n" +
                                 "[gone](attachment:no-such-id) [two\nlines](attachment:" + kPhoto + ")")};
  seed_notes(store);
  const Json answer = export_note("n1", work.path());
  const fs::path zip = work / "trip.zip";
  EXPECT_EQ(answer["artifact_path"], zip.string());
  EXPECT_EQ(answer["is_zip"], true);
  // Four ids have bytes: three cached photos and the cloud file. The two missing are kWaiting,
  // which was never uploaded, and "no-such-id", which has no record.
  EXPECT_EQ(answer["attachment_count"], 4);
  EXPECT_EQ(answer["missing_count"], 2);

  const auto entries = zip_entries(zip);
  // One Markdown file and four attachments, as the second link to kPhoto reuses the first one's
  // file. The check is fatal because the loop below indexes names by entry.
  ASSERT_EQ(entries.size(), 5u);
  const std::vector<std::string> names = {"trip.md", "attachments/photo.png", "attachments/photo-2.png",
                                          "attachments/photo-3.png", "attachments/scan.pdf"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].method, 8);  // Deflate
    EXPECT_EQ(entries[i].flags & 1, 0);  // not encrypted
    // 0x0021 is 1 January 1980, the earliest date the format can hold: day 1 in the low five bits,
    // month 1 in the next four, year 0 counted from 1980. A fixed stamp keeps the export time out
    // of the archive.
    EXPECT_EQ(entries[i].dos_date, 0x0021);
    EXPECT_EQ(entries[i].dos_time, 0);
    // A regular file with mode rw-r--r--.
    EXPECT_EQ(entries[i].external >> 16, 0100644u);
  }
  // A missing attachment leaves its label and a marker. The label of kWaiting is empty, so the
  // space between the links and the marker's own space stand side by side. The link with a line
  // break in its label stays untouched.
  EXPECT_EQ(unpacked(zip, "trip.md"),
            "See [photo.png](attachments/photo.png) and [again](attachments/photo.png)\n"
            "[photo.png](attachments/photo-2.png) [photo.png](attachments/photo-3.png)\n"
            "[scan.pdf](attachments/scan.pdf)  (attachment unavailable)\n"
            "gone (attachment unavailable) [two\nlines](attachment:" + kPhoto + ")");
  // Three labels were equal, so this shows that the suffixed name holds the bytes of the photo its
  // link meant.
  EXPECT_EQ(unpacked(zip, "attachments/photo-3.png"), "PHOTO-3");
  EXPECT_EQ(unpacked(zip, "attachments/scan.pdf"), "%PDF");
  EXPECT_EQ(service.calls("url").at(0).raw.header("Authorization"), "Bearer tok-1");
}

// Without sign_in the cached photo is still packed, while the uploaded but uncached file counts as
// missing and doesn't fail the export.
TEST_F(PortableExportTest, SignedOutTheCacheStillExports) {
  seed_attachments();
  NotesStore store;
  store.notes = {note_record("n1", "default", "", "[p](attachment:" + kPhoto + ") [scan.pdf](attachment:" + kRemote +
                                                       ")")};
  seed_notes(store);
  const Json answer = export_note("n1", work.path());
  EXPECT_EQ(answer["attachment_count"], 1);
  EXPECT_EQ(answer["missing_count"], 1);
  // An empty title gives "untitled". The entry is named from the label "p" alone and doesn't
  // borrow ".png" from the cached file.
  EXPECT_EQ(unpacked(work / "untitled.zip", "untitled.md"),
            "[p](attachments/p) scan.pdf (attachment unavailable)");
}

// The four titles share the slug "trip". Archives and Markdown files are numbered apart, because
// trip.zip and trip.md don't clash.
TEST_F(PortableExportTest, NotesOfOneSlugGetFilesOfTheirOwn) {
  NotesStore store;
  store.notes = {note_record("n1", "default", "Trip", "[a](attachment:x1)"),
                 note_record("n2", "default", "trip", "[b](attachment:x1) other"),
                 note_record("n3", "default", "TRIP", "plain"), note_record("n4", "default", "Trip!", "plain too")};
  seed_notes(store);
  ASSERT_TRUE(core::write_file_atomic(work / "a.bin", "bytes"));
  // Stands in for the cache and the cloud: it answers every id with the same file, so x1 needs no
  // attachment record.
  const LocalAttachmentFile source = [&](std::string_view) -> core::Result<fs::path> { return work / "a.bin"; };
  const fs::path out = work / "out";
  const auto name_of = [&](const std::string& id) {
    auto r = export_note_portable(notes(), id, out.string(), source);
    EXPECT_TRUE(r) << r.error().message;
    return r ? fs::path(r->artifact_path).filename().string() : std::string();
  };
  // The order matters: n1 and n3 are exported again after another note took the "-2" name, and
  // must get their first name back, not a new number.
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"n1", "trip.zip"}, {"n2", "trip-2.zip"}, {"n1", "trip.zip"}, {"n3", "trip.md"}, {"n4", "trip-2.md"},
           {"n3", "trip.md"}})
    EXPECT_EQ(name_of(id), name) << id;
  // The suffix belongs to the archive alone, as the Markdown inside is trip.md in both. The labels
  // a and b tell which note each archive holds.
  EXPECT_EQ(unpacked(out / "trip.zip", "trip.md"), "[a](attachments/a)");
  EXPECT_EQ(unpacked(out / "trip-2.zip", "trip.md"), "[b](attachments/b) other");
  EXPECT_EQ(core::read_file(out / "trip.md").value_or("<missing>"), "plain");
  EXPECT_EQ(core::read_file(out / "trip-2.md").value_or("<missing>"), "plain too");
}

// What an unpacking program reads (Python's zipfile, which reads names as
// the ZIP format defines them): a name of another script is the name written,
// and a title or label Windows takes as a device unpacks as a file there.
TEST_F(PortableExportTest, AnUnpackingProgramReadsEveryNameAsWritten) {
  NotesStore store;
  store.notes = {note_record("n1", "default", "日本語のメモ", "[photo.png](attachment:p1) [CON.txt](attachment:p2)"),
                 note_record("n2", "default", "Con", "[nul](attachment:p1) [lpt9.tar.gz](attachment:p2) "
                                                     "[](attachment:x.......)")};
  seed_notes(store);
  ASSERT_TRUE(core::write_file_atomic(work / "a.bin", "bytes"));
  const LocalAttachmentFile source = [&](std::string_view) -> core::Result<fs::path> { return work / "a.bin"; };
  const fs::path out = work / "out";
  const auto exported = [&](const std::string& id) {
    auto r = export_note_portable(notes(), id, out.string(), source);
    EXPECT_TRUE(r) << r.error().message;
    // A failed export yields an empty Json, so the comparison fails without touching a missing
    // result.
    return r ? test::read_with_fixture("read_zip.py", r->artifact_path) : Json();
  };
  // The flag is the ZIP header bit that declares a name to be UTF-8. It is expected only for the
  // Japanese name, as plain ASCII reads the same without it.
  const auto entry = [](const std::string& name, bool utf8, const std::string& text) {
    return Json{{"name", name}, {"utf8_flag", utf8}, {"text", text}};
  };
  EXPECT_EQ(exported("n1"),
            (Json{entry("日本語のメモ.md", true,
                        "[photo.png](attachments/photo.png) [CON.txt](attachments/CON-1.txt)"),
                  entry("attachments/photo.png", false, "bytes"), entry("attachments/CON-1.txt", false, "bytes")}));
  // Windows judges a device name by the part before the first dot, so the suffix goes there:
  // lpt9-1.tar.gz, not lpt9.tar-1.gz. Link text keeps the written label and only the target
  // changes. The last id is eight characters ending in dots, which brings the "-1" at the end.
  EXPECT_EQ(exported("n2"),
            (Json{entry("con-1.md", false,
                        "[nul](attachments/nul-1) [lpt9.tar.gz](attachments/lpt9-1.tar.gz) "
                        "[](attachments/attachment-x.......-1)"),
                  entry("attachments/nul-1", false, "bytes"), entry("attachments/lpt9-1.tar.gz", false, "bytes"),
                  entry("attachments/attachment-x.......-1", false, "bytes")}));
  EXPECT_TRUE(core::entry_exists(out / "日本語のメモ.zip"));
  EXPECT_TRUE(core::entry_exists(out / "con-1.zip"));
}

// Non-Latin labels keep their names, and labels that a case-insensitive
// file system (Windows, macOS) takes as one name get a suffix, read back
// with Python's zipfile; an extension alone never becomes the name.
TEST_F(PortableExportTest, EveryAttachmentUnpacksAsAFileOfItsOwnName) {
  // The pairs meet under case folding, not just lowercasing: "ß" folds to "ss", and the final "ς"
  // folds to the same letter as "σ". Numbers count within a group, so the third photo gets "-3",
  // and each name keeps the case it was written in.
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"日本.png", "日本.png"},         {"写真.jpeg", "写真.jpeg"},     {"📎.txt", "attachment-p3.txt"},
      {"Photo.png", "Photo.png"},       {"photo.png", "photo-2.png"}, {"PHOTO.PNG", "PHOTO-3.PNG"},
      {"Café.png", "Café.png"},         {"Cafe\u0301.png", "Cafe\u0301-2.png"},  // the same name, decomposed
      {"STRASSE.txt", "STRASSE.txt"},   {"straße.txt", "straße-2.txt"},
      {"ΣΊΣΥΦΟΣ.md", "ΣΊΣΥΦΟΣ.md"},     {"σίσυφος.md", "σίσυφος-2.md"}};
  std::string content;
  // Ids count from p1, so the emoji label at index 2 becomes "attachment-p3.txt".
  for (std::size_t i = 0; i < labels.size(); ++i)
    content += "[" + labels[i].first + "](attachment:p" + std::to_string(i + 1) + ") ";
  NotesStore store;
  store.notes = {note_record("n1", "default", "Album", content)};
  seed_notes(store);
  ASSERT_TRUE(core::write_file_atomic(work / "a.bin", "bytes"));
  const LocalAttachmentFile source = [&](std::string_view) -> core::Result<fs::path> { return work / "a.bin"; };
  auto r = export_note_portable(notes(), "n1", (work / "out").string(), source);
  ASSERT_TRUE(r) << r.error().message;
  // All links resolve to the same file on disk, yet each id gets an entry of its own: equal bytes
  // are not merged.
  EXPECT_EQ(r->attachment_count, labels.size());
  const Json read = test::read_with_fixture("read_zip.py", r->artifact_path);
  // The extra entry is the Markdown at index 0, hence the i + 1 below.
  ASSERT_EQ(read.size(), labels.size() + 1);
  std::string links;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string name = read[i + 1]["name"].get<std::string>();
    EXPECT_EQ(name, "attachments/" + labels[i].second) << labels[i].first;
    EXPECT_EQ(read[i + 1]["text"], "bytes") << labels[i].first;
    // Rebuilds the expected text with the labels as written and the new targets, including the
    // space that ends each link.
    links += "[" + labels[i].first + "](attachments/" + labels[i].second + ") ";
  }
  EXPECT_EQ(read[0]["text"], links);
  // No two unpack onto one file where case and composition do not count.
  std::set<std::string> keys;
  // Names that fold to one key collapse in the set, so an equal size means no clash.
  for (const auto& e : read) keys.insert(core::text::caseless_name_key(e["name"].get<std::string>()));
  EXPECT_EQ(keys.size(), read.size());
}

TEST_F(PortableExportTest, AFailedExportLeavesTheEarlierArchive) {
  NotesStore store;
  store.notes = {note_record("n1", "default", "Trip", "[a](attachment:x1)")};
  seed_notes(store);
  ASSERT_TRUE(core::write_file_atomic(work / "a.bin", "bytes"));
  fs::path local = work / "a.bin";
  // Captures local by reference, so assigning it later changes what the next export receives.
  const LocalAttachmentFile source = [&](std::string_view) -> core::Result<fs::path> { return local; };
  auto first = export_note_portable(notes(), "n1", work.path().string(), source);
  ASSERT_TRUE(first) << first.error().message;
  const std::string earlier = *core::read_file(work / "trip.zip");
  // The attachment is there, but cannot be read whole.
  local = work / "a-folder";
  // The folder exists and the source still succeeds, so the failure comes only when the bytes are
  // read. That fails the whole export, unlike a missing attachment, which is just counted.
  fs::create_directories(local);
  auto failed = export_note_portable(notes(), "n1", work.path().string(), source);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Couldn't read attachment bytes for a");
  // The new archive would have the same name, so equal bytes show that the old one was neither
  // replaced nor cut short.
  EXPECT_EQ(*core::read_file(work / "trip.zip"), earlier);
  // A failed export must not leave a half-written temporary file beside it either.
  for (const auto& e : fs::directory_iterator(work.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace quelby::notes
