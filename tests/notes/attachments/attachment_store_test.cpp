// attachments.json and the attachment cache: the written form, unusable
// files, listing, tombstones and ids that must not reach outside the cache.
#include "notes/attachments/attachment_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "attachments_fixture.h"
#include "core/json_io.h"

namespace quelby::notes {
namespace {

namespace fs = std::filesystem;
using testing::attachment_record;

// Checks how attachments.json is written and read, and how records, tombstones and cached files
// change together. Tests put a store on disk with seed, run an operation, then look at stored()
// for the records, disk() for the raw text and the cache folder for the files. Where an operation
// should change nothing, the raw text is compared before and after, which also catches a needless
// save that alters it. The parallel test relies on one lock being held from load to save.
class AttachmentStoreTest : public testing::AttachmentsFixture {};

// Lower-case UUIDs, because an id in any other form gets no cache folder.
const std::string kIdA = "0b9c2f7e-1a2b-4c3d-8e9f-000000000001";
const std::string kIdB = "0b9c2f7e-1a2b-4c3d-8e9f-000000000002";
const std::string kIdC = "0b9c2f7e-1a2b-4c3d-8e9f-000000000003";

// Gives the keys in the order the object iterates them. The callers compare that with the written
// order, so core::Json has to keep insertion order: sorted keys would put "attachment_id" before
// "client_id".
std::vector<std::string> keys_of(const core::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(AttachmentStoreTest, WritesRecordsAndTombstonesInTheirOrderAndForm) {
  AttachmentStore s;
  s.attachments.push_back(attachment_record(kIdA, "n1", "2025-03-01T09:30:00Z"));
  s.attachments.back().r2_key = "attachments/a";
  s.tombstones.push_back({kIdB, "2025-03-02T00:00:00Z"});
  seed(s);
  const std::string text = disk();
  // Pins the layout as well as the content: two-space indentation, with the attachments list
  // first.
  EXPECT_TRUE(text.starts_with("{\n  \"attachments\": [\n    {\n      \"client_id\": ")) << text;
  auto parsed = core::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(keys_of(*parsed), (std::vector<std::string>{"attachments", "tombstones"}));
  // No deleted_at key for a live record; the other optional values are null.
  EXPECT_EQ(keys_of((*parsed)["attachments"][0]),
            (std::vector<std::string>{"client_id", "owner_type", "owner_client_id", "filename", "mime", "size_bytes",
                                      "sha256", "status", "enc_algo", "attachment_id", "r2_key", "created_at",
                                      "updated_at", "local_cache_path"}));
  EXPECT_TRUE((*parsed)["attachments"][0]["attachment_id"].is_null());
  EXPECT_TRUE((*parsed)["attachments"][0]["local_cache_path"].is_null());
  EXPECT_EQ((*parsed)["tombstones"][0].dump(), R"({"client_id":")" + kIdB + R"(","deleted_at":"2025-03-02T00:00:00Z"})");
  // The save goes through this temporary file, which must be gone once it has succeeded.
  EXPECT_FALSE(fs::exists(folder.dir / "attachments.json.tmp"));

  // A deleted record carries its key, in the answer form too.
  s.attachments.back().deleted_at = "2025-03-03T00:00:00Z";
  const std::string answer = attachments_to_json(s.attachments.back());
  // The key sits between updated_at and local_cache_path, not at the end, and this form is compact
  // where the file is indented.
  EXPECT_NE(answer.find(R"("updated_at":"2025-03-01T09:30:00Z","deleted_at":"2025-03-03T00:00:00Z","local_cache_path":null})"),
            std::string::npos)
      << answer;
}

// The read that finds the file unusable keeps it aside and tells it; the
// store reads as empty and the next save writes a fresh file.
TEST_F(AttachmentStoreTest, AnUnusableFileLoadsEmptyAndIsKeptAsideAndToldByThatRead) {
  auto good = attachment_record(kIdA, "n1", "2025-03-01T09:30:00Z");
  // Starting from the record's own written form means that the missing sha256 is the only thing
  // wrong with the first case.
  core::Json record = core::write_record(good);
  core::Json no_sha = record;
  no_sha.erase("sha256");
  // In order: a record without a required key, a repeated key, text after the document, no JSON at
  // all, a tombstone without deleted_at, and nesting deep enough to threaten a recursive parser.
  // One bad entry makes the whole file unusable; the entry is not skipped.
  const std::vector<std::string> unusable = {
      "{\"attachments\": [" + no_sha.dump() + "]}",
      "{\"attachments\": [], \"attachments\": []}",
      "{\"attachments\": [" + record.dump() + "]} trailing",
      "not json",
      "{\"tombstones\": [{\"client_id\": \"x\"}]}",
      "{\"attachments\": " + test::nested_arrays(test::kCrashDepth) + "}",
  };
  for (const auto& text : unusable) {
    SCOPED_TRACE(text.substr(0, 60));
    fs::remove_all(folder.dir);
    fs::create_directories(folder.dir);
    // Must exist before the list call below, since the notice is given during that read.
    test::SetAsideRecorder told(folder.dir);
    ASSERT_TRUE(core::write_file_atomic(folder.store_path(), text));
    EXPECT_EQ(attachments_to_json(attachments_list_for_owner(folder, "note", "n1")), "[]");
    EXPECT_FALSE(fs::exists(folder.store_path()));
    const auto kept = test::aside_files(folder.dir, "attachments.json");
    ASSERT_EQ(kept.size(), 1u);
    // The copy holds the same bytes, so nothing the user had is lost even though the store now
    // reads as empty.
    EXPECT_EQ(*core::read_file(kept[0]), text);
    ASSERT_EQ(told.got().size(), 1u);
    EXPECT_EQ(told.got()[0].copy, kept[0]);
    AttachmentStore s;
    s.attachments.push_back(good);
    seed(s);
    // Neither the fresh save nor the reads after it set anything aside or give notice again.
    EXPECT_EQ(test::aside_files(folder.dir, "attachments.json").size(), 1u);
    EXPECT_EQ(told.got().size(), 1u);
    EXPECT_EQ(attachments_list_for_owner(folder, "note", "n1").size(), 1u);
  }
}

TEST_F(AttachmentStoreTest, ListsAnOwnersLiveRecordsNewestFirst) {
  AttachmentStore s;
  s.attachments = {attachment_record(kIdA, "n1", "2025-03-01T09:00:00Z"),
                   attachment_record(kIdB, "n1", "2025-03-01T11:00:00Z"),
                   attachment_record(kIdC, "n1", "2025-03-01T10:00:00Z"),
                   attachment_record("same-1", "n1", "2025-03-01T10:00:00Z"),
                   attachment_record("gone", "n1", "2025-03-02T00:00:00Z"),
                   attachment_record("card-one", "n1", "2025-03-03T00:00:00Z"),
                   attachment_record("other", "n2", "2025-03-03T00:00:00Z")};
  // This record is newer than the other note records of n1, so a missing filter would put it at
  // the front of the list.
  s.attachments[4].deleted_at = "2025-03-02T01:00:00Z";
  s.attachments[5].owner_type = "card";
  seed(s);
  std::vector<std::string> ids;
  for (const auto& a : attachments_list_for_owner(folder, "note", "n1")) ids.push_back(a.client_id);
  // kIdB is from 11:00, kIdC and "same-1" tie at 10:00 and keep their stored order, and kIdA is
  // from 09:00. The others are left out for being deleted, owned by a card, or owned by n2.
  EXPECT_EQ(ids, (std::vector<std::string>{kIdB, kIdC, "same-1", kIdA}));
  EXPECT_EQ(attachments_to_json(attachments_list_for_owner(folder, "note", "nobody")), "[]");
}

TEST_F(AttachmentStoreTest, TombstoningDeletesOnceAndRemovesTheCache) {
  AttachmentStore s;
  s.attachments = {attachment_record(kIdA, "n1", "2025-03-01T09:00:00Z")};
  seed(s);
  const fs::path cached = cache_file(kIdA, "report.pdf", "bytes");
  ASSERT_TRUE(attachment_tombstone(folder, kIdA));
  AttachmentStore after = stored();
  ASSERT_EQ(after.tombstones.size(), 1u);
  ASSERT_TRUE(after.attachments[0].deleted_at);
  // One timestamp serves the record's deleted_at, its updated_at and the tombstone, so the three
  // cannot disagree.
  EXPECT_EQ(*after.attachments[0].deleted_at, after.attachments[0].updated_at);
  EXPECT_EQ(after.tombstones[0].deleted_at, after.attachments[0].updated_at);
  EXPECT_EQ(after.tombstones[0].client_id, kIdA);
  EXPECT_FALSE(fs::exists(cached.parent_path()));

  // Again, or for an id no record has: nothing is saved.
  const std::string before = disk();
  // Puts a file back for a record that is already deleted, to show that the cache is cleared even
  // when there is nothing to save.
  cache_file(kIdA, "report.pdf", "stray");
  ASSERT_TRUE(attachment_tombstone(folder, kIdA));
  EXPECT_EQ(disk(), before);
  EXPECT_FALSE(fs::exists(cached.parent_path()));  // a deleted record's cache still goes
  // No record has this id, so there is no ground for removing its folder and no tombstone to
  // write.
  const fs::path unknown = cache_file(kIdC, "x.txt", "not ours to judge");
  ASSERT_TRUE(attachment_tombstone(folder, kIdC));
  EXPECT_EQ(disk(), before);
  EXPECT_TRUE(fs::exists(unknown));
}

TEST_F(AttachmentStoreTest, AFailedSaveKeepsRecordAndCache) {
  AttachmentStore s;
  s.attachments = {attachment_record(kIdA, "n1", "2025-03-01T09:00:00Z")};
  seed(s);
  const fs::path cached = cache_file(kIdA, "report.pdf", "bytes");
  // A folder where the temporary file must go makes every save fail.
  fs::create_directories(folder.dir / "attachments.json.tmp");
  const std::string before = disk();
  EXPECT_FALSE(attachment_tombstone(folder, kIdA));
  EXPECT_EQ(disk(), before);
  // The cache may go only after the save has succeeded. Removed first, it would leave a live
  // record whose file is gone.
  EXPECT_TRUE(fs::exists(cached));
}

TEST_F(AttachmentStoreTest, DeletesEveryLiveAttachmentOfAnOwner) {
  AttachmentStore s;
  s.attachments = {attachment_record(kIdA, "n1", "2025-03-01T09:00:00Z"),
                   attachment_record(kIdB, "n1", "2025-03-01T10:00:00Z"),
                   attachment_record(kIdC, "n2", "2025-03-01T10:00:00Z")};
  seed(s);
  const std::string before = disk();
  // An owner with nothing to delete causes no change to the file.
  attachments_delete_for_owner(folder, "note", "n-without-any");
  EXPECT_EQ(disk(), before);
  const fs::path a = cache_file(kIdA, "a.pdf", "a");
  attachments_delete_for_owner(folder, "note", "n1");
  AttachmentStore after = stored();
  ASSERT_EQ(after.tombstones.size(), 2u);
  // Both records carry the same time because the deletion is one sweep with one timestamp.
  EXPECT_EQ(after.attachments[0].deleted_at, after.attachments[1].deleted_at);
  EXPECT_EQ(after.attachments[0].updated_at, *after.attachments[0].deleted_at);
  EXPECT_EQ(after.tombstones[0].deleted_at, after.tombstones[1].deleted_at);
  // The record of n2 lies in the same file and must come through untouched.
  EXPECT_TRUE(after.attachments[2].live());
  EXPECT_FALSE(fs::exists(a));
}

TEST_F(AttachmentStoreTest, OnlyALowerCaseUuidNamesACacheFolder) {
  // Sentinels beside and above the cache that a joined id could reach.
  fs::create_directories(folder.cache_root());
  ASSERT_TRUE(core::write_file_atomic(folder.dir / "settings.json", "{}"));
  ASSERT_TRUE(core::write_file_atomic(folder.cache_root() / "keep", "x"));
  // Joined to the cache root, ".." would name its parent and an empty id the root itself. An
  // absolute path replaces the root altogether in std::filesystem, so the settings.json entry
  // would name that very file. The upper-case id is kIdA in other letters, which is the same
  // folder on a file system that ignores case.
  const std::vector<std::string> refused = {"..", "", "/", "\\", ".", (folder.dir / "settings.json").string(),
                                            "a:b", "0B9C2F7E-1A2B-4C3D-8E9F-000000000001",
                                            "../0b9c2f7e-1a2b-4c3d-8e9f-00000000000", "0b9c2f7e1a2b4c3d8e9f000000000001"};
  AttachmentStore s;
  for (const auto& id : refused) s.attachments.push_back(attachment_record(id, "n1", "2025-03-01T09:00:00Z"));
  seed(s);
  for (const auto& id : refused) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(attachment_cache_dir(folder, id));
    EXPECT_FALSE(attachment_cache_write(folder, id, "x.txt", "x"));
    attachment_cache_file_remove(folder, id);
    // Such a record can still be deleted; only its cache folder is denied.
    EXPECT_TRUE(attachment_tombstone(folder, id));
  }
  attachments_delete_for_owner(folder, "note", "n1");
  EXPECT_TRUE(fs::exists(folder.dir / "settings.json"));
  EXPECT_TRUE(fs::exists(folder.cache_root() / "keep"));
  // No record or file exists for this id either, so the refusals above come from the form of the
  // id and nothing else.
  EXPECT_TRUE(attachment_cache_dir(folder, kIdA));
}

TEST_F(AttachmentStoreTest, SafeFileNames) {
  // The name is what follows the last slash of either kind, without surrounding blanks. Device
  // names are matched in any letter case on the part before the extension, so "NUL .md" is
  // refused, while "console.txt" and "COM10.txt" only begin like one. The file's type plays no
  // part: "a&calc.exe" passes here. The last entry gives its length because a plain C string would
  // end at the NUL and become "a".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b\\c.pdf", "c.pdf"},
      {"  report.pdf \t", "report.pdf"},
      {"..\\..\\x", "x"},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"dir/", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a&calc.exe", "a&calc.exe"},
      {"x.lnk", "x.lnk"},
      {"notes.txt:hidden", std::nullopt},
      {"C:evil.txt", std::nullopt},
      {"CON", std::nullopt},
      {"con.txt", std::nullopt},
      {"Lpt1.pdf", std::nullopt},
      {"COM9", std::nullopt},
      {"NUL .md", std::nullopt},
      {"console.txt", "console.txt"},
      {"COM10.txt", "COM10.txt"},
      {std::string("a\0.pdf", 6), std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(attachment_safe_file_name(name), expected);
  }
}

TEST_F(AttachmentStoreTest, CacheWritesReplaceAndCachedPathsStayInTheirFolder) {
  const fs::path first = cache_file(kIdA, "a.txt", "old");
  const fs::path second = cache_file(kIdA, "a.txt", "new contents");
  // Same id and same name give the same path, so the second write replaces the first file instead
  // of adding another.
  EXPECT_EQ(first, second);
  EXPECT_EQ(*core::read_file(second), "new contents");
  EXPECT_FALSE(fs::exists(second.parent_path() / ".a.txt.tmp"));

  LocalAttachment r = attachment_record(kIdA, "n1", "t");
  r.local_cache_path = second.string();
  EXPECT_EQ(attachment_cached_file(folder, r), second);
  ASSERT_TRUE(core::write_file_atomic(folder.dir / "outside.txt", "x"));
  // The second path begins with the record's own folder and then climbs out, so comparing prefixes
  // without resolving ".." would accept it. The third lies in the cache but in another record's
  // folder, and the last is relative.
  for (const std::string& path : {(folder.dir / "outside.txt").string(),
                                  (second.parent_path() / ".." / ".." / "outside.txt").string(),
                                  (folder.cache_root() / kIdB / "a.txt").string(), std::string("a.txt")}) {
    SCOPED_TRACE(path);
    r.local_cache_path = path;
    EXPECT_FALSE(attachment_cached_file(folder, r));
  }
}

// A kill during a cache write leaves the file's temporary; the first load
// of the store in the next run clears it, and never one this run is writing.
TEST_F(AttachmentStoreTest, CacheTemporariesAKilledRunLeftGoAtTheFirstLoad) {
  const fs::path cached = cache_file(kIdA, "a.txt", "kept");
  const fs::path left = cached.parent_path() / ".b.txt.tmp";
  const fs::path writing = cache_file(kIdB, "c.txt", "x").parent_path() / ".d.txt.tmp";
  for (const auto& temp : {left, writing}) test::write_file(temp, "half");
  // Both temporaries were written a moment ago by this test; the earlier time is what makes this
  // one look like a leftover.
  fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(1));
  (void)stored();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_EQ(*core::read_file(cached), "kept");
}

// Uploads record new attachments while a deleted note takes its own away,
// each on its thread under the one lock: nothing either did is lost.
TEST_F(AttachmentStoreTest, ParallelAddsAndDeletesAreAllKept) {
  AttachmentStore s;
  std::vector<std::string> doomed;
  for (int i = 0; i < 6; ++i) {
    doomed.push_back(core::new_uuid_v4());
    s.attachments.push_back(attachment_record(doomed.back(), "old-note", "2025-03-01T09:00:00Z"));
  }
  seed(s);
  constexpr int kAdders = 4;
  constexpr int kEach = 10;
  std::vector<std::vector<std::string>> added(kAdders);
  {
    // The jthreads join when this block ends, so the checks below see the finished store.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kAdders; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string id = core::new_uuid_v4();
          // Held from the load to the save and released at the end of each pass. Taking it for the
          // save alone would let two writers load the same store and the later save drop the
          // other's record.
          auto lock = attachments_lock(folder);
          AttachmentStore store = lock.attachments_store_load();
          store.attachments.push_back(attachment_record(id, "note-" + std::to_string(t), "2025-03-02T09:00:00Z"));
          // ASSERT_TRUE returns from this lambda only, so a failed save ends one writer while the
          // others carry on.
          ASSERT_TRUE(lock.attachments_store_save(store));
          added[std::size_t(t)].push_back(id);
        }
      });
    }
    // Runs against the adders, so its own load and save fall somewhere among their forty.
    writers.emplace_back([&] { attachments_delete_for_owner(folder, "note", "old-note"); });
  }
  const AttachmentStore after = stored();
  for (int t = 0; t < kAdders; ++t) {
    // Ten records for each of the four notes; a lost update would show as a smaller count.
    EXPECT_EQ(attachments_list_for_owner(folder, "note", "note-" + std::to_string(t)).size(), std::size_t(kEach));
  }
  EXPECT_TRUE(attachments_list_for_owner(folder, "note", "old-note").empty());
  std::set<std::string> tombstoned;
  for (const auto& t : after.tombstones) tombstoned.insert(t.client_id);
  for (const auto& id : doomed) EXPECT_TRUE(tombstoned.contains(id)) << id;
}

}  // namespace
}  // namespace quelby::notes
