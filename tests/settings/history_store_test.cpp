/*
 * Runs the history store against real files in temporary folders and checks the entries it loads,
 * the exact bytes of history.json and the names of whatever else lies beside it. A test usually
 * puts a fixture or literal text in place, goes through load, save, update or clear, then reads
 * the folder again, because a copy kept aside or a leftover temporary shows up only there. The
 * helpers at the top supply the fixtures and the entries they must load as. Tests share no folder,
 * but they do share the process's counter for temporary names and the store's lock.
 */
#include "settings/history_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/fs.h"
#include "support/store_reports.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::settings {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The path starts from the source folder fixed at build time, so the tests find their fixtures
// whatever the working directory is.
fs::path fixture(const std::string& name) {
  return fs::path(QUELBY_SOURCE_DIR) / "tests" / "fixtures" / "history" / name;
}

// Copies the fixture under the one name the store reads, so the test may change or lose the copy
// while the fixture itself stays as it was.
void install_fixture(const TempDir& dir, const std::string& name) {
  test::write_file(dir / "history.json", test::read_file(fixture(name)));
}

// Names in the folder other than history.json.
std::vector<std::string> others_in(const fs::path& dir) {
  std::vector<std::string> names;
  // The iteration order of a folder is unspecified, so callers compare the result only when they
  // expect no name or a single one.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "history.json") names.push_back(e.path().filename().string());
  return names;
}

// The entries that current.json, older_bare_array.json and pair_array.json must all load as; a
// change here needs the same change in those three fixtures. Fields not set here are checked too:
// the first entry has no deleted_at, the second has neither base_text nor source_app.
std::vector<HistoryEntry> fixture_entries() {
  HistoryEntry a;
  a.id = "1765833600123";
  a.timestamp = "1765833600";
  a.raw_text = "hello world";
  a.processed_text = "Hello, world.";
  a.base_text = "Hello world.";
  a.mode = "dictation";
  a.model_name = "whisper-small";
  a.language = "en";
  a.source_app = "Notepad";
  a.llm_used = true;
  HistoryEntry b;
  b.id = "1765833700456";
  b.timestamp = "1765833700";
  b.raw_text = "second one";
  b.processed_text = "Second one.";
  b.mode = "dictation";
  b.model_name = "whisper-small";
  b.language = "en";
  b.deleted_at = "1765833800";
  return {a, b};
}

// Comparing whole entries, not just their number, proves that no accepted form drops or shifts a
// field. A new folder per form keeps one form's file from being read for the next.
TEST(HistoryStore, LoadsEveryAcceptedForm) {
  for (const char* name : {"current.json", "older_bare_array.json", "pair_array.json"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    install_fixture(dir, name);
    EXPECT_EQ(history_store_load(dir.path()), fixture_entries());
  }
}

TEST(HistoryStore, OlderFormIsRewrittenInTheCurrentForm) {
  TempDir dir;
  install_fixture(dir, "older_bare_array.json");
  // Loading alone is not expected to convert the file; the save is what writes the version 2
  // object in place of the bare array.
  ASSERT_TRUE(history_store_save(dir.path(), history_store_load(dir.path())));
  const std::string text = test::read_file(dir / "history.json");
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with this prefix.
  EXPECT_EQ(text.rfind("{\n  \"version\": 2,\n  \"entries\": [\n", 0), 0u) << text;
  EXPECT_EQ(history_store_load(dir.path()), fixture_entries());
}

TEST(HistoryStore, MissingFileLoadsEmptyAndClearCreatesIt) {
  TempDir dir;
  // Two missing levels, so that clearing has to create the parent folder as well as the folder
  // itself.
  const fs::path config = dir / "a" / "b";
  EXPECT_TRUE(history_store_load(config).empty());
  // Reading must leave no trace: a load that made the folder would already have changed the disk
  // before anything was saved.
  EXPECT_FALSE(fs::exists(config));
  ASSERT_TRUE(clear_history(config));
  EXPECT_EQ(test::read_file(config / "history.json"), "{\n  \"version\": 2,\n  \"entries\": []\n}");
}

TEST(HistoryStore, TheFileIsTheOwnersOnly) {
  TempDir dir;
  test::write_file(dir / "history.json", "{\n  \"version\": 2,\n  \"entries\": []\n}");
  // Starts from a file that others may read, so the test shows that a save narrows an existing
  // file to 0600 and does not carry the old mode over.
  fs::permissions(dir / "history.json", fs::perms(0644));
  ASSERT_TRUE(history_store_save(dir.path(), {}));
  EXPECT_EQ(fs::status(dir / "history.json").permissions(), fs::perms(0600));
}

// Pins the written bytes. An unset base_text or source_app is written as null, an unset deleted_at
// is left out altogether, and unset plain strings become empty ones. Quotes and the newline are
// escaped, while the non-ASCII letters stay as UTF-8.
TEST(HistoryStore, WrittenFormNullsAndOmissions) {
  HistoryEntry e;
  e.id = "1";
  e.timestamp = "2";
  e.raw_text = "say \"hi\"\n";
  e.processed_text = "Grüße";
  e.mode = "dictation";
  HistoryEntry deleted = e;
  deleted.id = "3";
  deleted.deleted_at = "4";
  deleted.llm_used = true;
  const std::string expected =
      "{\n"
      "  \"version\": 2,\n"
      "  \"entries\": [\n"
      "    {\n"
      "      \"id\": \"1\",\n"
      "      \"timestamp\": \"2\",\n"
      "      \"raw_text\": \"say \\\"hi\\\"\\n\",\n"
      "      \"processed_text\": \"Grüße\",\n"
      "      \"base_text\": null,\n"
      "      \"mode\": \"dictation\",\n"
      "      \"model_name\": \"\",\n"
      "      \"language\": \"\",\n"
      "      \"source_app\": null,\n"
      "      \"llm_used\": false\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"3\",\n"
      "      \"timestamp\": \"2\",\n"
      "      \"raw_text\": \"say \\\"hi\\\"\\n\",\n"
      "      \"processed_text\": \"Grüße\",\n"
      "      \"base_text\": null,\n"
      "      \"mode\": \"dictation\",\n"
      "      \"model_name\": \"\",\n"
      "      \"language\": \"\",\n"
      "      \"source_app\": null,\n"
      "      \"llm_used\": true,\n"
      "      \"deleted_at\": \"4\"\n"
      "    }\n"
      "  ]\n"
      "}";
  TempDir dir;
  ASSERT_TRUE(history_store_save(dir.path(), {e, deleted}));
  EXPECT_EQ(test::read_file(dir / "history.json"), expected);
}

TEST(HistoryStore, RoundTripKeepsEveryField) {
  auto entries = fixture_entries();
  HistoryEntry odd;
  odd.id = "x";
  // The zero byte is appended as a single character because a plain literal would end there when
  // turned into a string. The text after it shows that neither writing nor reading stops at the
  // zero.
  odd.raw_text = std::string("tab\t nul") + '\0' + " emoji 😀 \\ /";
  // An optional that holds an empty string differs from one that is unset, and the round trip has
  // to keep them apart: writing these as null or leaving them out would fail the comparison.
  odd.base_text = "";
  odd.source_app = "";
  odd.deleted_at = "";
  entries.push_back(odd);
  TempDir dir;
  ASSERT_TRUE(history_store_save(dir.path(), entries));
  EXPECT_EQ(history_store_load(dir.path()), entries);
}

TEST(HistoryStore, IllFormedUtf8IsRepairedSoTheFileStillLoads) {
  HistoryEntry e;
  e.id = "1";
  // C3 opens a two-byte sequence, but a space follows instead of a continuation byte. Only the C3
  // is replaced, by the three bytes of U+FFFD, and the space survives.
  e.raw_text = "bad \xC3 byte";
  TempDir dir;
  ASSERT_TRUE(history_store_save(dir.path(), {e}));
  auto loaded = history_store_load(dir.path());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].raw_text, "bad \xEF\xBF\xBD byte");
}

TEST(HistoryStore, BlankIdsAreFilledFromTimestampAndPosition) {
  TempDir dir;
  install_fixture(dir, "older_blank_ids.json");
  auto loaded = history_store_load(dir.path());
  std::vector<std::string> ids;
  for (const auto& e : loaded) ids.push_back(e.id);
  // A filled id is the timestamp, a dash and the zero-based position, so the second entry gets
  // 1765833601-1 and an entry without timestamp at position 4 gets -4. Ids already present stay
  // untouched, even the two equal ones.
  EXPECT_EQ(ids, (std::vector<std::string>{"1765833600-0", "1765833601-1", "kept", "kept", "-4"}));

  // The filled ids reach the file with the next save and then stay.
  ASSERT_TRUE(history_store_save(dir.path(), loaded));
  EXPECT_NE(test::read_file(dir / "history.json").find("\"id\": \"1765833600-0\""), std::string::npos);
  EXPECT_EQ(history_store_load(dir.path()), loaded);
}

TEST(HistoryStore, SaveFillsBlankIdsInItsOwnCopy) {
  std::vector<HistoryEntry> entries(2);
  // The blanks around the timestamp must not reach the id: position 1 yields 99-1. The first entry
  // has no timestamp at all and yields -0.
  entries[1].timestamp = "\t99 ";
  const auto before = entries;
  TempDir dir;
  ASSERT_TRUE(history_store_save(dir.path(), entries));
  EXPECT_EQ(entries, before);
  auto loaded = history_store_load(dir.path());
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].id, "-0");
  EXPECT_EQ(loaded[1].id, "99-1");
}

TEST(HistoryStore, AcceptedVariants) {
  // Unknown members are skipped at any depth shown here, the version may have another type or be
  // missing, and JSON whitespace around the document is fine. In the pair form the number comes
  // first and the list of entries second, so the 7 is not counted as an entry.
  const struct {
    const char* text;
    std::size_t count;
  } cases[] = {
      {R"({"entries": []})", 0},
      {R"({"entries": [{"id": "a"}], "extra": {"x": [1, 2]}, "version": "whatever"})", 1},
      {R"([{"id": "a", "unknown": {"deep": [null]}, "llm_used": true}])", 1},
      {" \t\r\n[{\"id\": \"a\"}, {\"id\": \"b\"}] \n\r\t", 2},
      {R"([7, [{"id": "a"}]])", 1},
      {R"([])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    test::write_file(dir / "history.json", c.text);
    EXPECT_EQ(history_store_load(dir.path()).size(), c.count);
  }
}

// The read that finds the file unusable keeps it aside and tells it; the
// history starts empty, and nothing is told twice.
TEST(HistoryStore, UnusableFileLoadsEmptyAndIsKeptAsideAndToldByThatLoad) {
  // Each text breaks one rule: no content, no entries, a wrong type, a repeated key, trailing
  // text, a byte order mark, ill-formed UTF-8, a cut end, or a cloud version without its third
  // part. A single bad value makes the whole file unusable; the good part is not loaded on its
  // own.
  const std::string cases[] = {
      "",
      "   ",
      R"({"version": 2})",
      R"([{"id": "a", "llm_used": "true"}])",
      R"([{"id": null}])",
      R"([{"id": 5}])",
      R"([{"id": "a", "id": "b"}])",
      R"({"version": 2, "entries": []} x)",
      R"([{"id": "a"}],)",
      R"({"version": 2, "entries": {}})",
      R"("just text")",
      "\xEF\xBB\xBF[]",
      "[{\"id\": \"\xC3\"}]",
      R"([{"id": "a")",
      R"([2])",
      R"({"entries": [], "cloud_versions": [["transcription", "a"]]})",
      R"({"entries": [], "cloud_versions": [{"kind": "transcription", "id": "a"}]})",
      R"({"entries": [], "cloud_versions": [], "cloud_versions": []})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    TempDir dir;
    // The recorder has to exist before the first load, since that load is the one expected to
    // report.
    test::SetAsideRecorder told(dir.path());
    test::write_file(dir / "history.json", text);
    EXPECT_TRUE(history_store_load(dir.path()).empty());
    EXPECT_FALSE(fs::exists(dir / "history.json"));
    const auto copies = test::aside_files(dir.path(), "history.json");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::read_file(copies[0]), text);
    // With the bad file moved away, this second load finds no file at all, which is normal and
    // must add no second report.
    EXPECT_TRUE(history_store_load(dir.path()).empty());
    const auto reports = told.got();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].copy, copies[0]);
    EXPECT_EQ(reports[0].outcome, core::StoreSetAside::Outcome::StartedEmpty);
  }
}

// What the sync noted of the cloud is part of the file: every other writer
// (an append, a removal, a save of the list) keeps it as it was.
TEST(HistoryStore, TheCloudVersionsOutliveEveryOtherWriter) {
  TempDir dir;
  test::write_file(dir / "history.json",
                   R"({"version": 2, "entries": [{"id": "a"}, {"id": "b"}], "cloud_versions": [)"
                   R"(["transcription", "a", "va"], {"version": "vb", "id": "b", "kind": "transcription"}]})");
  const std::vector<core::CloudVersion> noted = {{"transcription", "a", "va"}, {"transcription", "b", "vb"}};
  // Parses the file text directly because history_store_load hands back the entries alone, without
  // cloud versions or tombstones. On a parse error it returns an empty HistoryFile, so the checks
  // that follow fail without dereferencing an error.
  const auto on_disk = [&] {
    auto file = history_file_from_text(test::read_file(dir / "history.json"));
    EXPECT_TRUE(file) << file.error().message;
    return file ? *file : HistoryFile{};
  };
  ASSERT_TRUE(history_store_update(dir.path(), [](std::vector<HistoryEntry>& entries) {
    HistoryEntry c;
    c.id = "c";
    entries.push_back(c);
    return core::ok();
  }));
  EXPECT_EQ(on_disk().cloud_versions, noted);
  ASSERT_TRUE(history_remove_entries(dir.path(), [](const HistoryEntry& e) { return e.id == "c"; }));
  // The list passed in carries neither cloud versions nor tombstones, so the save has to take both
  // over from the file on disk. The one tombstone expected below is that of the removed c.
  ASSERT_TRUE(history_store_save(dir.path(), history_store_load(dir.path())));
  const HistoryFile file = on_disk();
  EXPECT_EQ(file.cloud_versions, noted);
  EXPECT_EQ(file.tombstones.size(), 1u);
  // Written as [kind, id, version], after the tombstones.
  const std::string text = test::read_file(dir / "history.json");
  // A missing tombstones key would give npos, the largest value, and so fail this comparison as
  // well.
  EXPECT_LT(text.find("\"tombstones\""), text.find("\"cloud_versions\""));
  EXPECT_NE(text.find("[\n      \"transcription\",\n      \"b\",\n      \"vb\"\n    ]"), std::string::npos) << text;
}

TEST(HistoryStore, CorruptFileIsKeptAsideBeforeAnAppend) {
  TempDir dir;
  install_fixture(dir, "one_bad_entry.json");
  const std::string original = test::read_file(dir / "history.json");
  HistoryEntry fresh;
  fresh.id = "new";
  ASSERT_TRUE(history_store_update(dir.path(), [&](std::vector<HistoryEntry>& entries) {
    // The callback sees an empty list, not the readable part of the bad file. The append then
    // starts a new history while the old bytes live on in the copy.
    EXPECT_TRUE(entries.empty());
    entries.push_back(fresh);
    return core::ok();
  }));
  EXPECT_EQ(history_store_load(dir.path()), std::vector<HistoryEntry>{fresh});

  const auto others = others_in(dir.path());
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].rfind("history.json.corrupt-", 0), 0u) << others[0];
  EXPECT_EQ(test::read_file(dir / others[0]), original);
  // Makes sure the fixture really holds user text, so that the comparison above stands for words
  // that were kept.
  EXPECT_NE(original.find("precious words"), std::string::npos);
}

TEST(HistoryStore, FolderWhereTheFileShouldBeIsKeptAside) {
  TempDir dir;
  fs::create_directory(dir / "history.json");
  // The file inside shows that the folder is moved aside whole, with its content, and not emptied
  // to make room.
  test::write_file(dir / "history.json" / "inside", "keep me");
  EXPECT_TRUE(history_store_load(dir.path()).empty());
  ASSERT_TRUE(clear_history(dir.path()));
  const auto others = others_in(dir.path());
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(test::read_file(dir / others[0] / "inside"), "keep me");
  EXPECT_TRUE(fs::is_regular_file(dir / "history.json"));
}

TEST(HistoryStore, AFileThatCannotBeReadIsNeitherKeptAsideNorReplaced) {
  TempDir dir;
  HistoryEntry kept;
  kept.id = "kept";
  ASSERT_TRUE(history_store_save(dir.path(), {kept}));
  const std::string original = test::read_file(dir / "history.json");
  // The returned number tells which check failed: 1 if the update succeeded or its callback ran, 2
  // if the error does not name the denied permission, 3 if a plain save went through. An
  // unreadable file may still hold a good history, so nothing may be written over it.
  const int result = test::run_where_unreadable(dir.path(), dir / "history.json", [&] {
    HistoryEntry fresh;
    fresh.id = "new";
    bool ran = false;
    auto updated = history_store_update(dir.path(), [&](std::vector<HistoryEntry>& entries) {
      ran = true;
      entries.push_back(fresh);
      return core::ok();
    });
    if (updated || ran) return 1;
    if (updated.error().message.find("Permission denied") == std::string::npos) return 2;
    if (history_store_save(dir.path(), {fresh})) return 3;
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(test::read_file(dir / "history.json"), original);
  EXPECT_TRUE(others_in(dir.path()).empty());
  EXPECT_EQ(history_store_load(dir.path()), std::vector<HistoryEntry>{kept});
}

TEST(HistoryStore, TheFirstReadRemovesTemporariesOfAKilledRun) {
  TempDir dir;
  // The name has the pid of a process that no longer runs, which marks the temporary as abandoned.
  const auto stale = dir / ("history.tmp." + std::to_string(test::dead_pid()) + ".3");
  test::write_file(stale, "[");
  EXPECT_TRUE(history_store_load(dir.path()).empty());
  EXPECT_FALSE(fs::exists(stale));
}

TEST(HistoryStore, FolderThatCannotBeCreatedFailsWithoutWriting) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the config folder below it
  // must fail.
  test::write_file(dir / "plain", "x");
  auto saved = history_store_save(dir / "plain" / "config", fixture_entries());
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().message.empty());
  EXPECT_EQ(test::read_file(dir / "plain"), "x");
}

// The temporary name replaces the extension and takes the next value of the
// shared counter; when it cannot be created the save fails and the old file
// stays.
TEST(HistoryStore, BlockedTemporaryFileFailsTheSaveAndKeepsTheOldFile) {
  TempDir dir;
  install_fixture(dir, "current.json");
  const std::string before = test::read_file(dir / "history.json");
  // The names count from 0, one below the shared counter's next value.
  const auto next = core::next_temp_counter();
  const fs::path blocker = dir / ("history.tmp." + std::to_string(::getpid()) + "." + std::to_string(next));
  // A folder already bearing the exact temporary name makes creating that file fail. Nothing
  // between drawing the counter and the save may draw from it again, or the save would pick a
  // different, free name and succeed.
  fs::create_directory(blocker);
  auto saved = history_store_save(dir.path(), {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(test::read_file(dir / "history.json"), before);
  EXPECT_EQ(others_in(dir.path()), std::vector<std::string>{blocker.filename().string()});
}

TEST(HistoryStore, FailedChangeLeavesTheFileAlone) {
  TempDir dir;
  install_fixture(dir, "current.json");
  const std::string before = test::read_file(dir / "history.json");
  auto result = history_store_update(dir.path(), [](std::vector<HistoryEntry>& entries) {
    // The list is emptied before the error is returned, so a store that wrote the list regardless
    // of the result would lose the fixture's entries and be caught.
    entries.clear();
    return core::Status(core::fail(core::ErrorKind::Invalid, "no such entry"));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no such entry");
  EXPECT_EQ(test::read_file(dir / "history.json"), before);
}

// Half the threads use the update function, half hold the lock themselves
// around their own load and save; no append may be lost either way.
TEST(HistoryStore, ConcurrentAppendsLoseNothing) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  {
    // The inner scope joins the threads: each jthread joins in its destructor, so every append has
    // finished before the file is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&dir, t] {
        for (int i = 0; i < kEach; ++i) {
          HistoryEntry e;
          // Thread and round make the id unique, as in 3:17, so the set of ids reaches 8 times 25,
          // or 200, only if no append was overwritten.
          e.id = std::to_string(t) + ":" + std::to_string(i);
          if (t % 2 == 0) {
            auto s = history_store_update(dir.path(), [&](std::vector<HistoryEntry>& entries) {
              entries.push_back(e);
              return core::ok();
            });
            EXPECT_TRUE(s);
          } else {
            // The lock must span both load and save; an append by another thread between the two
            // would otherwise be overwritten. Load and save run while this thread holds it, so
            // they must not block on their own thread's lock.
            auto lock = history_store_lock();
            auto entries = history_store_load(dir.path());
            entries.push_back(e);
            EXPECT_TRUE(history_store_save(dir.path(), entries));
          }
        }
      });
    }
  }
  std::set<std::string> ids;
  for (const auto& e : history_store_load(dir.path())) ids.insert(e.id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_TRUE(others_in(dir.path()).empty());
}

TEST(HistoryStore, NoTemporaryFileIsLeftBehind) {
  TempDir dir;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(history_store_save(dir.path(), fixture_entries()));
  ASSERT_TRUE(clear_history(dir.path()));
  EXPECT_TRUE(others_in(dir.path()).empty());
}

}  // namespace
}  // namespace quelby::settings
