// Uploading a file against the fake cloud service and its object storage:
// the checks before any request, each step's failure code, the cache copy
// and the record.
#include "notes/attachments/attachment_upload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attachments_fixture.h"
#include "core/hash.h"
#include "support/log_capture.h"

namespace quelby::notes {
namespace {

namespace fs = std::filesystem;
using test::Behaviour;
using test::FakeResponse;

// Every upload here is for the note n1 and runs through a transfer of its own, so a test can make
// several in a row and then compare the fakes' recorded requests with the local store.
class AttachmentUploadTest : public testing::AttachmentsFixture {
protected:
  // The file goes into a "picked" folder beside the attachments folder, so the source cannot be
  // confused with the cached copy. A second call with the same name overwrites the first file.
  fs::path local_file(const std::string& name, const std::string& bytes) {
    const fs::path path = dir.path() / "picked" / name;
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(core::write_file_atomic(path, bytes));
    return path;
  }
  core::Result<LocalAttachment> upload(const fs::path& path) { return attachment_upload(transfer(), "note", "n1", path); }
  // Adds the cloud server's requests to the storage's uploads, so zero means the upload stopped
  // before both the presign call and the PUT.
  std::size_t requests() { return cloud.server().request_count() + storage.uploads().size(); }
};

// Follows one upload through presign, PUT and complete, then checks that the returned record, the
// cached file and the saved record agree. The upper-case extension in the name shows that "PDF"
// still maps to application/pdf while the file name keeps its case.
TEST_F(AttachmentUploadTest, UploadsCachesAndRecords) {
  const std::string bytes = "%PDF-1.4 a small report";
  auto r = upload(local_file("Q3 Report.PDF", bytes));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->filename, "Q3 Report.PDF");
  EXPECT_EQ(r->mime, "application/pdf");
  EXPECT_EQ(r->size_bytes, bytes.size());
  EXPECT_EQ(r->sha256, core::sha256_hex(bytes));
  EXPECT_EQ(r->status, "active");
  EXPECT_EQ(r->enc_algo, "none");
  EXPECT_EQ(r->created_at, r->updated_at);
  EXPECT_FALSE(r->deleted_at);
  EXPECT_TRUE(attachment_client_id_valid(r->client_id));
  ASSERT_TRUE(r->attachment_id && r->r2_key);
  EXPECT_EQ(*r->r2_key, "attachments/" + r->client_id);

  const auto presign = service.calls("presign").at(0);
  EXPECT_FALSE(presign.gzipped);
  EXPECT_EQ(presign.raw.header("Content-Type"), "application/json");
  EXPECT_EQ(presign.raw.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(nlohmann::json::parse(presign.body)["owner_client_id"], "n1");
  const auto put = storage.uploads().at(0);
  EXPECT_EQ(put.status, 200);
  // The PUT goes to the address from the presign reply, which carries its own permission, so the
  // session token must not be passed on to the storage.
  EXPECT_EQ(put.request.header("Authorization"), "");
  EXPECT_EQ(put.request.header("Content-Type"), "application/pdf");
  EXPECT_EQ(storage.stored(*r->attachment_id), bytes);
  EXPECT_EQ(nlohmann::json::parse(service.calls("complete").at(0).body),
            nlohmann::json({{"attachment_id", *r->attachment_id}}));

  ASSERT_TRUE(r->local_cache_path);
  // The client id is a folder of its own in the cache, so two attachments with the same file name
  // do not overwrite each other.
  EXPECT_EQ(fs::path(*r->local_cache_path), folder.cache_root() / r->client_id / "Q3 Report.PDF");
  EXPECT_EQ(*core::read_file(*r->local_cache_path), bytes);
  auto listed = attachments_list_for_owner(folder, "note", "n1");
  ASSERT_EQ(listed.size(), 1u);
  // Comparing the JSON forms covers the optional fields too, including the cache path: the record
  // has to be saved after the cache copy is made, or the two would differ.
  EXPECT_EQ(attachments_to_json(listed[0]), attachments_to_json(*r));
}

// The limit itself is allowed and one byte more is refused. over.exe breaks both rules and still
// answers file_too_large, which pins the order of the two checks.
TEST_F(AttachmentUploadTest, TheLimitIsFiveMillionBytesCheckedBeforeTheType) {
  EXPECT_TRUE(upload(local_file("exact.txt", std::string(kAttachmentMaxBytes, 'x'))));
  // The accepted upload above left requests behind. The server's list can be cleared, while the
  // storage's uploads are compared with the count taken here.
  cloud.server().clear_requests();
  const std::size_t puts = storage.uploads().size();
  for (const char* name : {"over.txt", "over.exe"}) {
    auto r = upload(local_file(name, std::string(kAttachmentMaxBytes + 1, 'x')));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "file_too_large");
  }
  EXPECT_EQ(cloud.server().request_count(), 0u);
  EXPECT_EQ(storage.uploads().size(), puts);
}

// ".pdf" is a name with a leading dot and no extension, "notes" has no dot, and "trailing." has
// nothing after it; all three end like an unknown extension. The missing file has an allowed type,
// so its upload_failed comes from the file and not from the table.
TEST_F(AttachmentUploadTest, RefusesTypesOutsideTheTableWithoutARequest) {
  for (const char* name : {".pdf", "notes", "setup.exe", "x.lnk", "trailing."}) {
    SCOPED_TRACE(name);
    auto r = upload(local_file(name, "x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "mime_not_allowed");
  }
  EXPECT_EQ(requests(), 0u);
  auto missing = upload(dir.path() / "no-such.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "upload_failed");
}

TEST_F(AttachmentUploadTest, AFileThatGrowsPastTheLimitAfterTheSizeCheckIsRefused) {
  // A file the system reports as empty that reads far past the limit.
  const fs::path link = dir.path() / "grows.txt";
  // Linux reports size zero for this file, yet reading it yields eight bytes for each page of the
  // address space. A check of the reported size lets it through, so the limit must also hold on
  // the bytes read. The link is named .txt because the type is taken from the name.
  fs::create_symlink("/proc/self/pagemap", link);
  ASSERT_EQ(fs::file_size(link), 0u);
  auto r = upload(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "file_too_large");
  EXPECT_EQ(requests(), 0u);
}

// One file is uploaded again for each case, with a single step scripted to fail, so the code in
// the answer can be tied to that step.
TEST_F(AttachmentUploadTest, EachStepsFailureAnswersItsCode) {
  struct Case {
    std::string step;
    FakeResponse reply;
    std::string code;
  };
  // The same status can mean different things by step: 401 is session_expired at presign but
  // upload_failed at complete. A presign reply with a missing or repeated r2_key is refused as a
  // reply; had its unusable address been tried, the answer would be cloud_unreachable, as it is
  // for the well-formed reply with an ftp address.
  const std::vector<Case> cases = {
      {"presign", FakeResponse::json("{}", 401), "session_expired"},
      {"presign", FakeResponse::json("{}", 413), "file_too_large"},
      {"presign", FakeResponse::json("{}", 415), "mime_not_allowed"},
      {"presign", FakeResponse::json("{}", 503), "storage_unavailable"},
      {"presign", FakeResponse::json("{}", 500), "upload_failed"},
      {"presign", FakeResponse::json(R"({"attachment_id":"a","upload_url":"http://127.0.0.1:1/x"})"), "upload_failed"},
      {"presign", FakeResponse::json(R"({"attachment_id":"a","upload_url":"u","r2_key":"k","r2_key":"k"})"), "upload_failed"},
      {"presign", FakeResponse::of(Behaviour::Drop), "cloud_unreachable"},
      {"presign", FakeResponse::json(R"({"attachment_id":"a","upload_url":"ftp://x/y","r2_key":"k"})"), "cloud_unreachable"},
      {"complete", FakeResponse::json("{}", 401), "upload_failed"},
      {"complete", FakeResponse::json("{}", 500), "upload_failed"},
      {"complete", FakeResponse::of(Behaviour::Drop), "cloud_unreachable"},
  };

  const fs::path file = local_file("notes.md", "# hello");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + " -> " + c.code);
    // A request on a reused connection that closes unanswered is sent once
    // more on a new one: that one must go unanswered too.
    if (c.step == "complete" && c.reply.behaviour == Behaviour::Drop) service.queue_reply(c.step, c.reply);
    // Each upload has a new HTTP client, so presign travels on a new connection and one dropped
    // reply is enough there. The complete call can reuse the connection from presign, which is why
    // its drop is queued twice.
    service.queue_reply(c.step, c.reply);
    auto r = upload(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.code);
  }
  // Holds for the complete cases as well, where the bytes had already reached the storage: neither
  // a record nor a cache folder may appear until the cloud has confirmed the upload.
  EXPECT_TRUE(stored().attachments.empty());
  EXPECT_FALSE(fs::exists(folder.cache_root()));
}

TEST_F(AttachmentUploadTest, AStorageRefusalIsLoggedWithoutItsBodyOrTheFileName) {
  test::LogCapture log;
  storage.queue_status(403);
  auto r = upload(local_file("secret-plans.txt", "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "upload_failed");
  // The declared size is the one byte "x". Status, size and type are enough to diagnose a refusal
  // without naming the file.
  EXPECT_EQ(log.count("[upload] PUT FAILED status=403 declared_size=1 mime=text/plain"), 1u);
  EXPECT_EQ(log.count("scripted"), 0u);  // the storage's body
  EXPECT_EQ(log.count("secret-plans"), 0u);
  EXPECT_EQ(log.count("sig="), 0u);
  // This reply has a signed address in its error text, so logging the body would put "sig=" into
  // the log. The capture still holds the first upload's lines, so the counts below cover both
  // failures.
  service.queue_reply("complete", FakeResponse::json(R"({"error":"https://storage/x?sig=abc"})", 400));
  ASSERT_FALSE(upload(local_file("secret-plans.txt", "x")));
  EXPECT_EQ(log.count("[upload] complete FAILED status=400"), 1u);
  EXPECT_EQ(log.count("secret-plans"), 0u);
  EXPECT_EQ(log.count("sig="), 0u);
}

TEST_F(AttachmentUploadTest, AnUnwritableCacheStillRecordsTheUpload) {
  fs::create_directories(folder.dir);
  // With a plain file at the cache root no folder can be made beneath it, so the copy fails after
  // the cloud has accepted the upload. The record is then kept without a cache path, since losing
  // it would leave the uploaded bytes unlisted.
  ASSERT_TRUE(core::write_file_atomic(folder.cache_root(), "a file where the cache folder goes"));
  auto r = upload(local_file("a.csv", "a,b\n1,2\n"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->local_cache_path);
  ASSERT_EQ(stored().attachments.size(), 1u);
  EXPECT_FALSE(stored().attachments[0].local_cache_path);
}

TEST_F(AttachmentUploadTest, AFailedSaveIsTheUploadsError) {
  // A directory with the temporary file's name stops the store from being written. Unlike a failed
  // cache copy this fails the upload, and the error names the store file instead of giving one of
  // the short codes.
  fs::create_directories(folder.dir / "attachments.json.tmp");
  auto r = upload(local_file("a.txt", "x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("attachments.json"), std::string::npos) << r.error().message;
}

// Lookup ignores case and gives nothing for an empty extension or a byte that is not valid UTF-8.
// Any text/ type is allowed, even one missing from the extension table. A file name that is empty
// or not valid UTF-8 is replaced by "attachment".
TEST_F(AttachmentUploadTest, MimeTable) {
  EXPECT_EQ(attachment_mime_for_extension("PDF"), "application/pdf");
  EXPECT_EQ(attachment_mime_for_extension("Jpeg"), "image/jpeg");
  EXPECT_EQ(attachment_mime_for_extension("markdown"), "text/markdown");
  EXPECT_EQ(attachment_mime_for_extension("exe"), std::nullopt);
  EXPECT_EQ(attachment_mime_for_extension(""), std::nullopt);
  EXPECT_EQ(attachment_mime_for_extension("\xff"), std::nullopt);
  EXPECT_TRUE(attachment_mime_allowed("text/x-anything"));
  EXPECT_FALSE(attachment_mime_allowed("application/x-msdownload"));
  EXPECT_EQ(attachment_file_extension(".pdf"), std::nullopt);
  EXPECT_EQ(attachment_file_extension("a.b.pdf"), "pdf");
  EXPECT_EQ(attachment_upload_file_name(""), "attachment");
  EXPECT_EQ(attachment_upload_file_name("/x/\xff.txt"), "attachment");
}

}  // namespace
}  // namespace quelby::notes
