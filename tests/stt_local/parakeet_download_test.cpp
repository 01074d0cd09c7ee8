#include "stt_local/parakeet_download.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fakes/archive_builder.h"
#include "fakes/download_host.h"
#include "model_shell.h"
#include "support/test_support.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::ArchiveFormat;

constexpr std::string_view kPkId = "parakeet-tdt-0.6b-v3";
const std::string kPkPath = "/" + std::string(kParakeetArchiveName);

// Bytes that do not compress, so the archive is large enough for many reads.
std::string pk_noise(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::vector<ArchiveEntry> pk_model_entries(const std::string& top = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8",
                                           bool with_tokens = true) {
  std::vector<ArchiveEntry> e = {{ArchiveEntry::Dir, top + "/", ""},
                                 {ArchiveEntry::File, top + "/encoder.int8.onnx", pk_noise(100'000)},
                                 {ArchiveEntry::File, top + "/decoder.int8.onnx", "decoder"},
                                 {ArchiveEntry::File, top + "/joiner.int8.onnx", "joiner"}};
  if (with_tokens) e.push_back({ArchiveEntry::File, top + "/tokens.txt", "a 0\nb 1\n"});
  return e;
}

class ParakeetDownloadTest : public testing::ModelShell {
protected:
  void SetUp() override {
    ModelShell::SetUp();
    local->parakeet_download.base_url = host.base_url();
    local->gpu_probe.search_path = (tmp.path() / "no-bin").string();
  }

  std::string archive(const std::vector<ArchiveEntry>& entries) {
    const fs::path file = tmp.path() / "built.tar.bz2";
    test::make_archive(file, ArchiveFormat::TarBz2, entries);
    return test::read_file(file);
  }
  // Runs one download through the command and waits for its outcome.
  void download(std::string_view model = kPkId) {
    const std::size_t before = payloads(kParakeetDownloadCompleteEvent).size() + payloads(kParakeetDownloadErrorEvent).size();
    EXPECT_TRUE(invoke_ok("download_parakeet_model", Json{{"model", model}}).is_null());
    ASSERT_TRUE(test::eventually([&] {
      return payloads(kParakeetDownloadCompleteEvent).size() + payloads(kParakeetDownloadErrorEvent).size() > before;
    }));
  }
  fs::path model_dir() const { return parakeet() / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8"; }
  fs::path partial() const { return parakeet() / ".sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2.part"; }
  fs::path extract() const { return parakeet() / ".sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.extract"; }

  test::FakeDownloadHost host;
};

TEST(ParakeetDownloadPercent, RoundsHalvesAwayFromZeroAndSaturates) {
  struct Case {
    std::uint64_t downloaded, total;
    std::uint32_t percent;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {0, 0, 0},       {5, 0, 0},      {0, 10, 0},       {1, 3, 33},   {2, 3, 67},
      {1, 200, 1},     {1, 201, 0},    {199, 200, 100},  {399, 400, 100}, {10, 10, 100},
      {3, 2, 150},     {kMax, 1, std::numeric_limits<std::uint32_t>::max()}, {kMax, kMax, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parakeet_download_percent(c.downloaded, c.total), c.percent) << c.downloaded << "/" << c.total;
}

TEST_F(ParakeetDownloadTest, DownloadUnpacksReplacesAndCleansUp) {
  const std::string body = archive(pk_model_entries());
  auto file = test::HostedFile::of(body);
  file.piece = 4096;
  host.serve(kPkPath, file);
  // Leftovers of an earlier crash, and an older incomplete model.
  fs::create_directories(extract() / "junk");
  test::write_file(partial(), "old half");
  fs::create_directories(model_dir());
  test::write_file(model_dir() / "old-marker", "x");
  start_shell();

  download();
  ASSERT_EQ(payloads(kParakeetDownloadCompleteEvent), std::vector<Json>{Json(kPkId)});
  EXPECT_TRUE(payloads(kParakeetDownloadErrorEvent).empty());
  EXPECT_EQ(test::read_file(model_dir() / "tokens.txt"), "a 0\nb 1\n");
  EXPECT_FALSE(fs::exists(model_dir() / "old-marker"));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(extract()));

  auto progress = payloads(kParakeetDownloadProgressEvent);
  ASSERT_GE(progress.size(), 2u);
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p["model"], kPkId);
    EXPECT_EQ(p["total"], body.size());
    EXPECT_GT(p["downloaded"].get<std::uint64_t>(), last);
    last = p["downloaded"];
    EXPECT_EQ(p["percent"], parakeet_download_percent(last, body.size()));
  }
  EXPECT_EQ(last, body.size());
  EXPECT_EQ(progress.back()["percent"], 100);

  // Installed now: one 1/1/100 event and no request.
  clear();
  download();
  EXPECT_EQ(payloads(kParakeetDownloadProgressEvent),
            std::vector<Json>{Json({{"model", kPkId}, {"downloaded", 1}, {"total", 1}, {"percent", 100}})});
  EXPECT_EQ(payloads(kParakeetDownloadCompleteEvent).size(), 1u);
  EXPECT_EQ(host.requests_for(kPkPath), 1u);
}

TEST_F(ParakeetDownloadTest, NoAnnouncedLengthGivesZeroTotals) {
  auto file = test::HostedFile::of(archive(pk_model_entries()));
  file.send_length = false;
  host.serve(kPkPath, file);
  start_shell();
  download();
  ASSERT_EQ(payloads(kParakeetDownloadCompleteEvent).size(), 1u);
  for (const auto& p : payloads(kParakeetDownloadProgressEvent)) {
    EXPECT_EQ(p["total"], 0);
    EXPECT_EQ(p["percent"], 0);
  }
}

TEST_F(ParakeetDownloadTest, FailuresKeepThePreviousModelAndLeaveNothingBehind) {
  const std::string good = archive(pk_model_entries());
  struct Case {
    std::string name;
    test::HostedFile file;
    std::string message;
  };
  auto status = [](int code) {
    auto f = test::HostedFile::of("missing");
    f.status = code;
    return f;
  };
  auto cut = test::HostedFile::of(good);
  cut.cut_after = good.size() / 2;
  const std::vector<Case> cases = {
      {"404", status(404), "Parakeet model download failed with HTTP 404 Not Found"},
      {"corrupt", test::HostedFile::of("BZh9 this is not an archive at all"), "Failed to extract the Parakeet model archive"},
      {"truncated archive", test::HostedFile::of(good.substr(0, good.size() / 2)),
       "Failed to extract the Parakeet model archive"},
      {"body cut short", cut, "Failed while reading the Parakeet model archive"},
      {"other top folder", test::HostedFile::of(archive(pk_model_entries("parakeet-v3"))),
       "Downloaded Parakeet archive did not contain the expected model files"},
      {"no tokens", test::HostedFile::of(archive(pk_model_entries("sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8", false))),
       "Downloaded Parakeet archive did not contain the expected model files"},
      {"link entry", test::HostedFile::of([&] {
         auto e = pk_model_entries();
         e.push_back({ArchiveEntry::Symlink, "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/extra", "tokens.txt"});
         return archive(e);
       }()),
       "Failed to extract the Parakeet model archive"},
  };
  fs::create_directories(model_dir());
  test::write_file(model_dir() / "old-marker", "x");
  start_shell();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.serve(kPkPath, c.file);
    clear();
    download();
    ASSERT_EQ(payloads(kParakeetDownloadErrorEvent), std::vector<Json>{Json(std::string(kPkId) + ": " + c.message)});
    EXPECT_TRUE(payloads(kParakeetDownloadCompleteEvent).empty());
    EXPECT_TRUE(fs::exists(model_dir() / "old-marker"));
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(extract()));
  }
}

TEST_F(ParakeetDownloadTest, RefusalsBeforeTheNetwork) {
  start_shell();
  download("parakeet-v2");
  EXPECT_EQ(payloads(kParakeetDownloadErrorEvent),
            std::vector<Json>{Json("parakeet-v2: Unsupported Parakeet model 'parakeet-v2'")});

  // A models folder that cannot hold the Parakeet folder.
  clear();
  fs::create_directories(models());
  test::write_file(parakeet(), "a file where the folder goes");
  download();
  EXPECT_EQ(payloads(kParakeetDownloadErrorEvent),
            std::vector<Json>{Json(std::string(kPkId) + ": Failed to create Parakeet model directory")});
  EXPECT_TRUE(host.requested().empty());

  EXPECT_FALSE(invoke("download_parakeet_model", Json::object()));
}

TEST_F(ParakeetDownloadTest, ASecondDownloadWhileOneRunsIsRefused) {
  auto file = test::HostedFile::of(archive(pk_model_entries()));
  file.hold_head = true;
  host.serve(kPkPath, file);
  start_shell();
  EXPECT_TRUE(invoke_ok("download_parakeet_model", Json{{"model", kPkId}}).is_null());
  ASSERT_TRUE(host.wait_held(1));
  EXPECT_TRUE(invoke_ok("download_parakeet_model", Json{{"model", kPkId}}).is_null());
  ASSERT_TRUE(wait_for(kParakeetDownloadErrorEvent));
  EXPECT_EQ(payloads(kParakeetDownloadErrorEvent),
            std::vector<Json>{Json(std::string(kPkId) + ": A download of the Parakeet model is already in progress")});
  host.release();
  ASSERT_TRUE(wait_for(kParakeetDownloadCompleteEvent));
  EXPECT_EQ(host.requests_for(kPkPath), 1u);
}

TEST_F(ParakeetDownloadTest, StatusReportsFilesAndBackend) {
  start_shell();
  auto absent = invoke_ok("get_parakeet_status", Json{{"model", kPkId}});
  EXPECT_EQ(absent.dump(), Json({{"model", kPkId},
                                 {"model_dir", model_dir().string()},
                                 {"downloaded", false},
                                 {"backend", "cpu"},
                                 {"badge", "Available (slower - CPU only)"},
                                 {"reason", "No supported accelerator was detected, so Parakeet will run on the CPU."}})
                              .dump());
  put_parakeet();
  EXPECT_EQ(invoke_ok("get_parakeet_status", Json{{"model", kPkId}})["downloaded"], true);
  auto bad = invoke("get_parakeet_status", Json{{"model", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Unsupported Parakeet model 'x'");
}

TEST_F(ParakeetDownloadTest, DeleteRemovesTheFolderAndLeavesParakeetAsEngine) {
  start_shell();
  put_parakeet();
  settings->value.stt_backend = "parakeet";
  EXPECT_EQ(invoke_ok("delete_parakeet_model"), "Parakeet model removed.");
  EXPECT_FALSE(fs::exists(parakeet()));
  EXPECT_EQ(settings->value.stt_backend, "whisper");
  EXPECT_EQ(settings_file()["stt_backend"], "whisper");
  EXPECT_EQ(payloads(settings::kSettingsChangedEvent).size(), 1u);

  // Nothing downloaded: the folder made by the lookup is removed again, and
  // another engine setting is left alone.
  settings->value.stt_backend = "cloud";
  EXPECT_EQ(invoke_ok("delete_parakeet_model"), "Parakeet model removed.");
  EXPECT_EQ(settings->value.stt_backend, "cloud");
  EXPECT_EQ(payloads(settings::kSettingsChangedEvent).size(), 1u);

  // A failed save is the answer; the setting stays changed in memory.
  settings->value.stt_backend = "parakeet";
  files->fail = true;
  auto failed = invoke("delete_parakeet_model");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("disk full"), std::string::npos) << failed.error().message;
  EXPECT_EQ(settings->value.stt_backend, "whisper");
}

}  // namespace
}  // namespace quelby::stt_local
