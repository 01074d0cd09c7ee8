// Fetching an attachment into the cache on demand, opening it, and copying
// it into a folder, against the fake cloud service and object storage.
#include "notes/attachments/attachment_download.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attachments_fixture.h"
#include "host/file_manager.h"
#include "host/programs.h"

namespace quelby::notes {
namespace {

namespace fs = std::filesystem;
using test::Behaviour;
using test::FakeResponse;
using testing::attachment_record;

// Drives the download, copy and open calls against a fake cloud and fake object storage. Each test
// seeds a store, makes its calls and checks the returned path or error code, the files on disk and
// the requests the fakes recorded. A fetch takes two steps, asking the cloud for a URL and then
// reading the file from storage, so a test can queue a bad reply for either one. The store and the
// cache share the fixture's folder, so removing that folder lets a test start afresh between
// cases.
const std::string kCloudId = "7d4b1a6e-2c3d-4e5f-8a9b-00000000c10d";

class AttachmentDownloadTest : public testing::AttachmentsFixture {
protected:
  // A record uploaded elsewhere: the cloud holds its file, the cache nothing.
  void seed_remote(const std::string& filename, const std::string& bytes, std::uint64_t size_bytes) {
    LocalAttachment a = attachment_record(kCloudId, "n1", "2025-03-01T09:00:00Z");
    a.filename = filename;
    a.size_bytes = size_bytes;
    // The slashes, dots and space would change the request path if the id were joined to it
    // unencoded.
    a.attachment_id = "att/../9 x";
    AttachmentStore s;
    s.attachments.push_back(a);
    seed(s);
    // The fake files the bytes under the cloud's attachment id, not the client id. The optional
    // was filled above, so it can be dereferenced here.
    service.put_file(*a.attachment_id, bytes);
  }
  // Records the true size; the longer form lets a test claim a size that disagrees with the bytes.
  void seed_remote(const std::string& filename, const std::string& bytes) {
    seed_remote(filename, bytes, bytes.size());
  }
  std::size_t url_calls() const { return service.calls("url").size(); }
};

TEST_F(AttachmentDownloadTest, FetchesOnceThenServesTheCache) {
  seed_remote("scan.png", "PNGDATA");
  auto first = attachment_download_to_cache(transfer(), kCloudId);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, folder.cache_root() / kCloudId / "scan.png");
  EXPECT_EQ(*core::read_file(*first), "PNGDATA");
  // The cloud's id goes into the path encoded.
  EXPECT_EQ(service.calls("url").at(0).raw.target, "/api/attachments/att%2F..%2F9%20x/url");
  EXPECT_EQ(service.calls("url").at(0).raw.header("Authorization"), "Bearer tok-1");
  // The path is written back to the record, which is how the next call finds the cached copy.
  EXPECT_EQ(stored().attachments.at(0).local_cache_path, first->string());

  // Cached: no request, whatever the token.
  auto second = attachment_download_to_cache(transfer("expired"), kCloudId);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(url_calls(), 1u);
  EXPECT_EQ(storage.downloads().size(), 1u);

  // A cached file deleted from disk is fetched again.
  fs::remove(*first);
  // The record still names the removed file, so the call has to check the disk as well as the
  // recorded path.
  ASSERT_TRUE(attachment_download_to_cache(transfer(), kCloudId));
  EXPECT_EQ(url_calls(), 2u);
}

TEST_F(AttachmentDownloadTest, RecordsThatCannotBeFetched) {
  AttachmentStore s;
  s.attachments.push_back(attachment_record(kCloudId, "n1", "2025-03-01T09:00:00Z"));
  s.attachments.back().deleted_at = "2025-03-02T00:00:00Z";
  // The copy is on disk and recorded, so looking in the cache before checking deleted_at would
  // return a path instead of not_found.
  s.attachments.back().local_cache_path = cache_file(kCloudId, "report.pdf", "x").string();
  const std::string waiting = "7d4b1a6e-2c3d-4e5f-8a9b-0000000000aa";
  // This record has no attachment_id, so there is nothing to ask the cloud for yet.
  s.attachments.push_back(attachment_record(waiting, "n1", "2025-03-01T09:00:00Z"));
  seed(s);
  auto deleted = attachment_download_to_cache(transfer(), kCloudId);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "not_found");
  auto unknown = attachment_download_to_cache(transfer(), "no-such-id");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "not_found");
  auto not_uploaded = attachment_download_to_cache(transfer(), waiting);
  ASSERT_FALSE(not_uploaded);
  EXPECT_EQ(not_uploaded.error().message, "not_ready");
  // All three answers come from the local store alone.
  EXPECT_EQ(cloud.server().request_count(), 0u);
}

TEST_F(AttachmentDownloadTest, EachFailureAnswersItsCode) {
  seed_remote("a.txt", "hello");
  struct Case {
    std::string step;  // "url", or "file" for the storage
    FakeResponse reply;
    std::string code;
  };
  // Of the HTTP statuses here, only 409 and 401 have codes of their own. A reply whose "url" key
  // is missing or repeated is as unusable as one that is not JSON. The last row sends 25 bytes for
  // a record that says 5 ("hello").
  const std::vector<Case> cases = {
      {"url", FakeResponse::json("{}", 409), "not_ready"},
      {"url", FakeResponse::json("{}", 401), "session_expired"},
      {"url", FakeResponse::json("{}", 404), "download_failed"},
      {"url", FakeResponse::json("{}", 500), "download_failed"},
      {"url", FakeResponse::json(R"({"href":"x"})"), "download_failed"},
      {"url", FakeResponse::json(R"({"url":"a","url":"b"})"), "download_failed"},
      {"url", FakeResponse::json("not json"), "download_failed"},
      {"url", FakeResponse::of(Behaviour::Drop), "cloud_unreachable"},
      {"file", FakeResponse::json("{}", 403), "download_failed"},
      {"file", FakeResponse::text("hello, and then some more"), "download_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + " -> " + c.code);
    if (c.step == "url") {
      service.queue_reply("url", c.reply);
    } else {
      // The URL step gets the fake's normal answer here, so the failure comes from storage alone.
      storage.queue_download(c.reply);
    }
    // The record is seeded once for the whole table, so a failure that left a cached file behind
    // would make the next case succeed and show up there.
    auto r = attachment_download_to_cache(transfer(), kCloudId);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.code);
  }
  EXPECT_FALSE(fs::exists(folder.cache_root() / kCloudId));
  EXPECT_FALSE(stored().attachments.at(0).local_cache_path);
}

TEST_F(AttachmentDownloadTest, ADownloadLargerThanTheRecordSaysIsRefused) {
  // Storage answers normally with 4096 bytes, but the record says 10, and the recorded size is the
  // limit.
  seed_remote("a.txt", std::string(4096, 'x'), 10);
  auto r = attachment_download_to_cache(transfer(), kCloudId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "download_failed");
  EXPECT_FALSE(fs::exists(folder.cache_root() / kCloudId));
}

TEST_F(AttachmentDownloadTest, CachedNamesComeFromTheFileNamesLastPart) {
  // Both slash kinds separate parts, so "a/b\\c.pdf" gives "c.pdf". A last part that cannot be
  // used (empty, dots, a device name, a colon) is replaced by "attachment".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..", "attachment"},   {".", "attachment"},   {"", "attachment"},  {"   ", "attachment"},
      {"a/b\\c.pdf", "c.pdf"}, {"..\\..\\x", "x"},    {"CON.txt", "attachment"}, {"a:b.txt", "attachment"},
  };
  for (const auto& [filename, cached] : cases) {
    SCOPED_TRACE(filename);
    // Drops the previous case's record and cached file, so each name goes through a real fetch.
    fs::remove_all(folder.dir);
    seed_remote(filename, "bytes");
    auto r = attachment_download_to_cache(transfer(), kCloudId);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, folder.cache_root() / kCloudId / cached);
  }
}

TEST_F(AttachmentDownloadTest, ACachedPathOutsideTheCacheIsNotTrusted) {
  seed_remote("a.txt", "from the cloud");
  // The file exists, so a check for existence alone would hand it out as the cached copy.
  const fs::path outside = dir.path() / "settings.json";
  ASSERT_TRUE(core::write_file_atomic(outside, "{\"keep\":true}"));
  AttachmentStore s = stored();
  s.attachments[0].local_cache_path = outside.string();
  seed(s);
  auto r = attachment_download_to_cache(transfer(), kCloudId);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, folder.cache_root() / kCloudId / "a.txt");
  EXPECT_EQ(*core::read_file(outside), "{\"keep\":true}");
}

TEST_F(AttachmentDownloadTest, CopiesIntoAChosenFolder) {
  seed_remote("..\\..\\notes.txt", "remote text");
  const fs::path chosen = dir.path() / "chosen";
  fs::create_directories(chosen);
  // A file of the same name is already there, and the copy replaces it.
  ASSERT_TRUE(core::write_file_atomic(chosen / "notes.txt", "old"));
  auto r = attachment_download_to(transfer(), kCloudId, chosen);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, chosen / "notes.txt");
  EXPECT_EQ(*core::read_file(*r), "remote text");
  EXPECT_FALSE(fs::exists(dir.path() / "notes.txt"));

  // The same record was copied without trouble above, so the missing folder alone causes this
  // failure.
  auto missing = attachment_download_to(transfer(), kCloudId, dir.path() / "no-such-folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "download_failed");

  AttachmentStore s = stored();
  s.attachments[0].filename = "..";
  seed(s);
  auto renamed = attachment_download_to(transfer(), kCloudId, chosen);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, chosen / "attachment");
}

TEST_F(AttachmentDownloadTest, OpensOnlyAttachableTypesAsOnePathWithoutACommandLine) {
  host::FileManager files;
  host::ProgramStarter programs;
  // The ampersand separates commands in cmd.exe; handed over as a path it stays part of the name.
  seed_remote("a&calc.pdf", "pdf");
  ASSERT_TRUE(attachment_open(transfer(), kCloudId, files));
  ASSERT_EQ(files.opened_files().size(), 1u);
  EXPECT_EQ(files.opened_files()[0], folder.cache_root() / kCloudId / "a&calc.pdf");

  for (const char* name : {"a&calc.exe", "x.lnk", "run.bat", "CON"}) {
    SCOPED_TRACE(name);
    fs::remove_all(folder.dir);
    seed_remote(name, "MZ");
    auto r = attachment_open(transfer(), kCloudId, files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open_failed");
  }
  // Still the one from the first open: none of the refused names reached the file manager.
  EXPECT_EQ(files.opened_files().size(), 1u);
  EXPECT_TRUE(programs.runs().empty());  // no cmd line was built

  fs::remove_all(folder.dir);
  seed_remote("a.pdf", "pdf");
  // The type is allowed this time, so the failure comes from the start itself, and the caller gets
  // the code rather than the system's text.
  files.inject_start_failure("The system cannot find the file specified.");
  auto refused = attachment_open(transfer(), kCloudId, files);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "open_failed");
}

}  // namespace
}  // namespace quelby::notes
