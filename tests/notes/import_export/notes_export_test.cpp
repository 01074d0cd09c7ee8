// The notes as plain files: the export folder, the mirror, one note, a
// note's HTML and the backups, through their commands.
#include "notes/import_export/notes_export.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs.h"
#include "import_export_fixture.h"
#include "notes/store/notes_json.h"
#include "settings/config_dir.h"

namespace quelby::notes {
namespace {

namespace fs = std::filesystem;
using testing::ImportExportCommandsTest;
using testing::note_record;
using testing::notebook_record;

// Every file under `dir`, relative, sorted.
std::vector<std::string> files_under(const fs::path& dir) {
  // A folder gets a trailing slash, so it can't pass for a file and an empty one still shows.
  // Sorting is needed because the iterator promises no order; it goes by bytes, which puts digits
  // before capitals and capitals before small letters.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
  std::ranges::sort(out);
  return out;
}

std::string readme(int notebooks, int notes, int files) {
  // Holds the README in full, so a test that compares with it fails on any change of wording as
  // well as of a count.
  return "# Quelby Notes Export\n\n- notebooks: " + std::to_string(notebooks) + "\n- notes: " +
         std::to_string(notes) + "\n- markdown files: " + std::to_string(files) +
         "\n\nThis export contains one folder per notebook plus a `notes-backup.json` file with the full store.\n";
}

TEST(Slugify, WorksPerCharacter) {
  const std::string long_ascii(300, 'a');
  std::string long_accents;
  // 150 characters make 300 bytes, and the cut at 200 bytes falls between two characters, leaving
  // 100 of them.
  for (int i = 0; i < 150; ++i) long_accents += "\xC3\xA9";  // é, two bytes each
  std::string long_cjk;
  // 100 characters make 300 bytes. Byte 200 falls inside the 67th character, so 66 characters
  // stay, which is the 198 bytes expected below.
  for (int i = 0; i < 100; ++i) long_cjk += "\xE6\x97\xA5";  // 日, three bytes each
  // Each character that is not a letter, mark or digit becomes one "-", without joining
  // neighbours: ": " gives two. Those at the ends are dropped, and an empty result becomes
  // "untitled". With 199 b and "-c" the cut leaves a "-" as byte 200, so the ends are trimmed
  // again. "con.md" needs no suffix because its dot has already become a "-".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Café menu", "café-menu"},
      {"Weekly Plan: Q3!", "weekly-plan--q3"},
      {"...", "untitled"},
      {"", "untitled"},
      {"日本語のメモ", "日本語のメモ"},
      {"ÄRGER Ünd Σ", "ärger-ünd-σ"},
      {"हिन्दी नोट", "हिन्दी-नोट"},  // the vowel signs and the virama stay with their letters
      {"a<b>c:d\"e/f\\g|h?i*j", "a-b-c-d-e-f-g-h-i-j"},
      {"\x01tab\there\x7f", "tab-here"},
      {"\xF0\x9F\x8E\x89 Party", "party"},
      {"\xFF\xFE", "untitled"},
      {"--Already--Slugged--", "already--slugged"},
      {"ABC_123", "abc-123"},
      // Cut to 200 bytes on a character boundary, then "-" cut again.
      {long_ascii, std::string(200, 'a')},
      {long_accents, long_accents.substr(0, 200)},
      {long_cjk, long_cjk.substr(0, 198)},
      {std::string(199, 'b') + "-c", std::string(199, 'b')},
      // What Windows opens as a device gets a suffix; names that only begin
      // like one stay.
      {"con", "con-1"},
      {"NUL", "nul-1"},
      {"Aux", "aux-1"},
      {"prn", "prn-1"},
      {"COM1", "com1-1"},
      {"lpt9", "lpt9-1"},
      {"com\xC2\xB9", "com\xC2\xB9-1"},
      {"con.md", "con-md"},
      {"console", "console"},
      {"com10", "com10"},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(slugify_file_name(text), slug) << text;
}

NotesStore sample_store() {
  NotesStore store;
  // Built to need each ordering rule: the notebooks are out of order, two names differ only in
  // case, and two notes of one notebook share a title. No notebook is listed for "default", and
  // "!!!" leaves nothing to make a file name from.
  store.notebooks = {notebook_record("nb-b", "beta"), notebook_record("nb-A", "Alpha"), notebook_record("nb-a", "alpha")};
  store.notebooks[2].deleted_at = "1700000100";  // trashed notebooks are exported too
  store.notes = {note_record("n1", "nb-b", "Plan", "first plan", "1700000005"),
                 note_record("n2", "nb-b", "Plan", "second plan", "1700000009"),
                 note_record("n3", "default", "Café menu", "soup", "1700000001"),
                 note_record("n4", "nb-a", "!!!", "", "1700000002"),
                 note_record("n5", "nb-A", "Old", "trashed", "1700000003")};
  // This note, "Old", is in the trash while its notebook is not, the reverse of "!!!" in the
  // trashed notebook nb-a.
  store.notes[4].deleted_at = "1700000200";
  return store;
}

TEST(NotesWriteExport, WritesTheLayoutInOrder) {
  test::TempDir dir;
  const NotesStore store = sample_store();
  // What the sync knows of the cloud stays out of the backup.
  NotesStore synced = store;
  // The export gets the store with cloud versions, and its backup must equal the JSON of the store
  // without them.
  synced.cloud_versions = {{"note", "n1", "f00d"}};
  auto summary = notes_write_export(synced, dir / "out");
  ASSERT_TRUE(summary) << summary.error().message;
  // The numbers keep equal names apart: "Alpha" and "alpha" both give "alpha" and become 01 and
  // 02, and the two plans 001 and 002. The note whose notebook is not in the store goes to a last
  // folder named "notes".
  EXPECT_EQ(files_under(dir / "out"),
            (std::vector<std::string>{"01-alpha/", "01-alpha/001-old.md", "02-alpha/", "02-alpha/001-untitled.md",
                                      "03-beta/", "03-beta/001-plan.md", "03-beta/002-plan.md", "04-notes/",
                                      "04-notes/001-café-menu.md", "README.md", "notes-backup.json"}));
  // Newest updated_at first; content byte for byte.
  EXPECT_EQ(*core::read_file(dir / "out" / "03-beta" / "001-plan.md"), "second plan");
  // 01 is the notebook nb-A and not nb-a, so the two names that differ only in case have a fixed
  // order. The trashed note is written like a live one.
  EXPECT_EQ(*core::read_file(dir / "out" / "01-alpha" / "001-old.md"), "trashed");
  EXPECT_EQ(*core::read_file(dir / "out" / "notes-backup.json"), notes_store_to_json(store));
  // Four notebooks, though the store lists three: the folder for notes without a listed notebook
  // is counted too.
  EXPECT_EQ(*core::read_file(dir / "out" / "README.md"), readme(4, 5, 5));
  EXPECT_EQ(summary->export_dir, (dir / "out").string());
  EXPECT_EQ(summary->backup_file, (dir / "out" / "notes-backup.json").string());
  EXPECT_EQ(summary->note_count, 5u);
  EXPECT_EQ(summary->notebook_count, 4u);
  EXPECT_EQ(summary->markdown_files, 5u);

  // An empty store is no error: the README with zeros and the backup are written, and no notebook
  // folder.
  auto empty = notes_write_export(NotesStore{}, dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(files_under(dir / "empty"), (std::vector<std::string>{"README.md", "notes-backup.json"}));
  EXPECT_EQ(*core::read_file(dir / "empty" / "README.md"), readme(0, 0, 0));

  // A folder that cannot be made is the error, and nothing follows it.
  ASSERT_TRUE(core::write_file_atomic(dir / "file", "x"));
  // The parent of this folder is a regular file, so the folder can't be made; the error has to
  // name the path that failed.
  auto blocked = notes_write_export(store, dir / "file" / "out");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find((dir / "file" / "out").string()), std::string::npos);
}

TEST_F(ImportExportCommandsTest, NoTitleStopsTheExportOrTheMirror) {
  // Nine notes, one of them trashed with a 300-character title, others with
  // titles of other scripts or none.
  NotesStore store;
  // The last one has 120 + 18 + 120 = 258 bytes, as its six Japanese characters take three bytes
  // each, so it needs the cut although it has fewer than 255 characters. The falling update times
  // fix the file numbers.
  store.notes = {note_record("n1", "default", std::string(300, 'x'), "long one", "1700000009"),
                 note_record("n2", "default", "日本語のメモ", "japanese", "1700000008"),
                 note_record("n3", "default", "", "empty", "1700000007"),
                 note_record("n4", "default", std::string(120, 'y') + "日本語のメモ" + std::string(120, 'z'), "mixed",
                             "1700000006")};
  // The last digit of the time is 10 - i: n5 gets 1700000005 and n9 gets 1700000001, so these five
  // follow the four notes above.
  for (int i = 5; i <= 9; ++i)
    store.notes.push_back(note_record("n" + std::to_string(i), "default", "Note " + std::to_string(i),
                                      "body " + std::to_string(i), "170000000" + std::to_string(10 - i)));
  store.notes[0].deleted_at = "1700000100";
  seed_notes(store);
  const Json to = invoke_ok("export_notes_markdown_to", {{"dir", work.path().string()}});
  EXPECT_EQ(to["markdown_files"], 9);
  change_settings([&](settings::AppSettings& s) {
    s.notes_markdown_mirror_enabled = true;
    s.notes_markdown_mirror_dir = (work / "mirror").string();
  });
  const Json mirrored = invoke_ok("mirror_notes_markdown_now", Json::object());
  // The export and the mirror go through the same checks, since a title that is too long for one
  // would be too long for the other.
  for (const fs::path& folder : {fs::path(std::string(to["export_dir"])), fs::path(std::string(mirrored["export_dir"]))}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(core::entry_exists(folder / "notes-backup.json"));
    std::vector<std::string> bodies;
    for (const auto& e : fs::directory_iterator(folder / "01-notes")) {
      // 255 bytes is the usual limit for a file name on Linux. The longest here is "001-", 200
      // bytes of title and ".md", together 207.
      EXPECT_LE(e.path().filename().string().size(), 255u) << e.path();
      bodies.push_back(core::read_file(e.path()).value_or("<unreadable>"));
    }
    // Comparing the contents and not the names shows that none of the nine notes was lost or
    // written over, whatever its file is called.
    std::ranges::sort(bodies);
    EXPECT_EQ(bodies, (std::vector<std::string>{"body 5", "body 6", "body 7", "body 8", "body 9", "empty",
                                                "japanese", "long one", "mixed"}));
    EXPECT_EQ(core::read_file(folder / "01-notes" / ("001-" + std::string(200, 'x') + ".md")).value_or("<missing>"), "long one");
    EXPECT_EQ(core::read_file(folder / "01-notes" / "002-日本語のメモ.md").value_or("<missing>"), "japanese");
  }
}

TEST_F(ImportExportCommandsTest, TheStoreExportsIntoATimeStampedFolder) {
  seed_notes(sample_store());
  const Json to = invoke_ok("export_notes_markdown_to", {{"dir", work.path().string()}});
  const std::string folder = to["export_dir"];
  EXPECT_TRUE(fs::path(folder).filename().string().starts_with("notes-export-")) << folder;
  // The files go into a new folder inside the chosen one and not straight into it, so what the
  // user keeps there is not mixed with them.
  EXPECT_EQ(fs::path(folder).parent_path(), work.path());
  // Called again for its raw text, because the order of the keys is lost in the parsed answer. An
  // export right after another one must succeed as well.
  auto raw = invoke("export_notes_markdown_to", {{"dir", work.path().string()}});
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->starts_with(R"({"export_dir":")")) << *raw;
  EXPECT_NE(raw->find(R"(","backup_file":")"), std::string::npos);
  EXPECT_TRUE(raw->ends_with(R"(,"note_count":5,"notebook_count":4,"markdown_files":5})")) << *raw;

  // Without a folder argument the export goes to "exports" in the configuration folder.
  const Json mine = invoke_ok("export_notes_markdown", Json::object());
  EXPECT_EQ(fs::path(std::string(mine["export_dir"])).parent_path(), dir.path() / "exports");
  EXPECT_EQ(invoke_error("export_notes_markdown_to", {{"dir", ""}}), "Choose a folder to export to first.");
}

TEST_F(ImportExportCommandsTest, TheMirrorKeepsToItsOwnFolder) {
  EXPECT_EQ(invoke_error("mirror_notes_markdown_now", Json::object()), "mirror_disabled");
  // A folder alone does not turn the mirror on; the switch is a setting of its own and is checked
  // before the folder.
  change_settings([&](settings::AppSettings& s) { s.notes_markdown_mirror_dir = work.path().string(); });
  EXPECT_EQ(invoke_error("mirror_notes_markdown_now", Json::object()), "mirror_disabled");
  change_settings([](settings::AppSettings& s) {
    s.notes_markdown_mirror_enabled = true;
    // A folder of blanks counts as none chosen, and with the mirror on the error now asks for a
    // folder.
    s.notes_markdown_mirror_dir = "   ";
  });
  EXPECT_EQ(invoke_error("mirror_notes_markdown_now", Json::object()), "Choose a Markdown mirror folder first.");

  // The user's own README and notes beside the mirror stay as they are.
  ASSERT_TRUE(core::write_file_atomic(work / "README.md", "my readme"));
  ASSERT_TRUE(core::write_file_atomic(work / "todo.md", "mine"));
  // The blanks around the path are trimmed; otherwise the mirror would go to a different folder
  // than the one checked below.
  change_settings([&](settings::AppSettings& s) { s.notes_markdown_mirror_dir = "  " + work.path().string() + " "; });
  seed_notes(sample_store());
  auto raw = invoke("mirror_notes_markdown_now", Json::object());
  ASSERT_TRUE(raw) << raw.error().message;
  const Json answer = Json::parse(*raw);
  const fs::path mirror = work / "quelby-notes";
  EXPECT_TRUE(raw->starts_with(R"({"export_dir":")" + mirror.string() + R"(","last_mirror_at":")")) << *raw;
  EXPECT_TRUE(raw->ends_with(R"(","markdown_files":5,"note_count":5,"notebook_count":4})")) << *raw;
  // The mirror does hold a notes-backup.json, but its answer does not name it, unlike the answer
  // of the export.
  EXPECT_FALSE(answer.contains("backup_file"));
  // The time in the answer is also saved in the settings store, as the same text.
  EXPECT_EQ(store_->settings_snapshot().notes_markdown_last_mirror_at, answer["last_mirror_at"]);
  EXPECT_EQ(*core::read_file(work / "README.md"), "my readme");
  EXPECT_EQ(*core::read_file(work / "todo.md"), "mine");
  EXPECT_TRUE(core::entry_exists(mirror / "03-beta" / "002-plan.md"));

  // A note gone since leaves no stale file; nothing of ours is left beside.
  NotesStore fewer = sample_store();
  // Only n1 is left, the older of the two plans, which was 002 before and is 001 now. The
  // notebooks all stay, so "beta" keeps the number 03 although those before it have no notes.
  fewer.notes.resize(1);
  seed_notes(fewer);
  ASSERT_TRUE(invoke("mirror_notes_markdown_now", Json::object()));
  EXPECT_FALSE(core::entry_exists(mirror / "03-beta" / "002-plan.md"));
  EXPECT_TRUE(core::entry_exists(mirror / "03-beta" / "001-plan.md"));
  // "." sorts before "R", so a leftover with a dot name at the top would come first here. The loop
  // below looks for one at any place in the list.
  EXPECT_EQ(files_under(work.path()).front(), "README.md");
  for (const auto& f : files_under(work.path())) EXPECT_FALSE(f.starts_with(".")) << f;

  // A folder of that name that is not a mirror is left alone.
  core::remove_quietly(mirror);
  // The same folder name, now with a file the mirror did not write. A run replaces what the folder
  // holds, as the vanished 002-plan.md shows, so going ahead here would cost the user the diary.
  fs::create_directories(mirror);
  ASSERT_TRUE(core::write_file_atomic(mirror / "diary.md", "private"));
  EXPECT_NE(invoke_error("mirror_notes_markdown_now", Json::object()).find("not a Markdown mirror"), std::string::npos);
  EXPECT_EQ(*core::read_file(mirror / "diary.md"), "private");
}

TEST_F(ImportExportCommandsTest, OneNoteBecomesOneMarkdownFile) {
  NotesStore store;
  store.notes = {note_record("n1", "default", "Weekly Plan: Q3!", "# Plan\n\nbody"),
                 note_record("n2", "default", "", "untitled body"), note_record("n3", "default", "Gone", "x")};
  // A trashed note is not found by the single-note export, while the export of the whole store
  // writes it.
  store.notes[2].deleted_at = "1700000100";
  seed_notes(store);
  EXPECT_EQ(invoke_error("export_single_note_markdown_to", {{"noteId", "n1"}, {"dir", ""}}),
            "Choose a folder to export to first.");
  // Neither level exists yet. A refused call must not make them; a successful one makes both.
  const fs::path out = work / "deep" / "er";
  EXPECT_EQ(invoke_error("export_single_note_markdown_to", {{"noteId", "n3"}, {"dir", out.string()}}),
            "Note not found: n3");
  EXPECT_FALSE(core::entry_exists(out));
  auto raw = invoke("export_single_note_markdown_to", {{"noteId", "n1"}, {"dir", out.string()}});
  ASSERT_TRUE(raw) << raw.error().message;
  const fs::path file = out / "weekly-plan--q3.md";
  // For a single note, export_dir holds the path of the file and not of its folder, and
  // backup_file is empty because no backup is written.
  EXPECT_EQ(*raw, R"({"export_dir":")" + file.string() +
                      R"(","backup_file":"","note_count":1,"notebook_count":1,"markdown_files":1})");
  EXPECT_EQ(*core::read_file(file), "# Plan\n\nbody");
  // Exporting the same note again replaces its file. With the untitled note that makes three
  // exports but two files.
  ASSERT_TRUE(invoke("export_single_note_markdown_to", {{"noteId", "n1"}, {"dir", out.string()}}));
  ASSERT_TRUE(invoke("export_single_note_markdown_to", {{"noteId", "n2"}, {"dir", out.string()}}));
  EXPECT_EQ(files_under(out), (std::vector<std::string>{"untitled.md", "weekly-plan--q3.md"}));
}

TEST_F(ImportExportCommandsTest, TwoNotesNeverShareAFile) {
  NotesStore store;
  // The titles are chosen to collide: "weekly plan  q3" has two blanks and so gives the two dashes
  // of "Weekly Plan: Q3!", and both the empty title and "!!!" give "untitled".
  store.notes = {note_record("n1", "default", "Weekly Plan: Q3!", "first"), note_record("n2", "default", "", "empty"),
                 note_record("n3", "default", "日本語のメモ", "japanese"), note_record("n4", "default", "!!!", "marks"),
                 note_record("n5", "default", "weekly plan  q3", "second")};
  seed_notes(store);
  // Takes the file name from export_dir, which for this command is the path of the written file.
  const auto exported = [&](const std::string& id) {
    return fs::path(std::string(invoke_ok("export_single_note_markdown_to", {{"noteId", id}, {"dir", work.path().string()}})["export_dir"]))
        .filename()
        .string();
  };
  // The order matters: the first note of a colliding pair gets the plain name and the later one
  // "-2". The repeated runs at the end must not move on to "-3" or take the other note's file.
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"n1", "weekly-plan--q3.md"}, {"n2", "untitled.md"},          {"n3", "日本語のメモ.md"},
      {"n4", "untitled-2.md"},      {"n5", "weekly-plan--q3-2.md"},
      // The same note again is the same file: it takes its own earlier copy.
      {"n5", "weekly-plan--q3-2.md"}, {"n1", "weekly-plan--q3.md"}, {"n4", "untitled-2.md"}};
  for (const auto& [id, name] : runs) EXPECT_EQ(exported(id), name) << id;
  const std::vector<std::pair<std::string, std::string>> held = {
      {"weekly-plan--q3.md", "first"}, {"weekly-plan--q3-2.md", "second"}, {"untitled.md", "empty"},
      {"untitled-2.md", "marks"},      {"日本語のメモ.md", "japanese"}};
  for (const auto& [name, content] : held) EXPECT_EQ(core::read_file(work / name).value_or("<missing>"), content) << name;
  // With each listed file checked above, an equal count shows that the repeated runs left no extra
  // file.
  EXPECT_EQ(files_under(work.path()).size(), held.size());
}

// Titles Windows takes as devices give files it can create, in the whole
// export and the single-note one alike.
TEST_F(ImportExportCommandsTest, DeviceNamesGetASuffixInEveryExport) {
  NotesStore store;
  store.notebooks = {notebook_record("nb-1", "AUX")};
  store.notes = {note_record("n1", "nb-1", "CON", "one", "1700000003"),
                 note_record("n2", "nb-1", "nul", "two", "1700000002"),
                 note_record("n3", "nb-1", "Lpt1", "three", "1700000001")};
  seed_notes(store);
  const fs::path whole = std::string(invoke_ok("export_notes_markdown_to", {{"dir", (work / "all").string()}})["export_dir"]);
  // The suffix is part of the slug, so it is there even behind a number, where "01-aux" would not
  // be a device name.
  EXPECT_EQ(files_under(whole), (std::vector<std::string>{"01-aux-1/", "01-aux-1/001-con-1.md", "01-aux-1/002-nul-1.md",
                                                          "01-aux-1/003-lpt1-1.md", "README.md", "notes-backup.json"}));
  const fs::path one = work / "one";
  // Here the file name has no number in front, so only the suffix keeps "con.md" from being
  // written.
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"n1", "con-1.md"}, {"n2", "nul-1.md"}, {"n3", "lpt1-1.md"}}) {
    const Json answer = invoke_ok("export_single_note_markdown_to", {{"noteId", id}, {"dir", one.string()}});
    EXPECT_EQ(answer["export_dir"], (one / name).string()) << id;
  }
  EXPECT_EQ(core::read_file(one / "con-1.md").value_or("<missing>"), "one");
}

TEST_F(ImportExportCommandsTest, HtmlGoesOnlyToAnHtmlName) {
  // Both .html and .htm are accepted, in any case, and only the last extension counts.
  for (const std::string& name : std::vector<std::string>{"page.HTML", "page.htm", "a.b.html"}) {
    SCOPED_TRACE(name);
    const Json answer = invoke_ok("export_note_html_file", {{"destPath", (work / name).string()}, {"html", "<p>é</p>"}});
    EXPECT_TRUE(answer.is_null());
    EXPECT_EQ(*core::read_file(work / name), "<p>é</p>");
  }
  // Asked of the function directly: the command would go on to write, and on Linux this path is a
  // plain file name in the working directory.
  EXPECT_TRUE(html_destination_ok("C:\\Docs\\page.htm"));
  // "x.html/" is refused because the last part of the path is empty, and ".html" because no name
  // stands before the extension. These are relative paths, which is harmless as the refusal comes
  // before any write.
  for (const std::string& dest : std::vector<std::string>{"page", ".html", "page.html.txt", "x/..", "x.html/", ""}) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(invoke_error("export_note_html_file", {{"destPath", dest}, {"html", "x"}}),
              "The export file needs a .html name.");
  }
  const fs::path missing = work / "no-such" / "page.html";
  const std::string error = invoke_error("export_note_html_file", {{"destPath", missing.string()}, {"html", "x"}});
  EXPECT_TRUE(error.starts_with("Couldn't save the file: ")) << error;
  // The missing folder is not made, unlike in the single-note Markdown export, which makes the
  // folders it needs.
  EXPECT_FALSE(core::entry_exists(work / "no-such"));
}

TEST_F(ImportExportCommandsTest, ABackupIsAFullCopyOfTheStore) {
  seed_notes(sample_store());
  auto raw = invoke("create_notes_backup", Json::object());
  ASSERT_TRUE(raw) << raw.error().message;
  const Json answer = Json::parse(*raw);
  const fs::path file = std::string(answer["backup_file"]);
  // Backups have their own folder in the configuration folder, apart from "exports".
  EXPECT_EQ(file.parent_path(), dir.path() / "backups");
  EXPECT_TRUE(file.filename().string().starts_with("notes-"));
  EXPECT_EQ(file.extension(), ".json");
  // (Loading gave the live note of the missing "default" notebook its notebook.)
  EXPECT_TRUE(raw->ends_with(R"(","note_count":5,"notebook_count":4})")) << *raw;
  // Compared with the store as loaded and not with the seeded one, since loading has added a
  // notebook: four, where three were seeded.
  EXPECT_EQ(*core::read_file(file), notes_store_to_json(stored_notes()));

  // No configuration folder: no backup in whatever folder this runs in.
  test::ScopedEnvVar no_config("QUELBY_CONFIG_DIR", "");
  // A configuration folder can also be derived from these two, so they have to go as well.
  test::ScopedEnvVar no_home("HOME", std::nullopt);
  test::ScopedEnvVar no_xdg("XDG_CONFIG_HOME", std::nullopt);
  // Makes sure of the premise first, so that the error below is known to come from the missing
  // configuration folder.
  ASSERT_FALSE(settings::app_config_dir());
  EXPECT_EQ(invoke_error("create_notes_backup", Json::object()), "There is no configuration folder to keep backups in.");
}

}  // namespace
}  // namespace quelby::notes
