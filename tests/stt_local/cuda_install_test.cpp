/*
 * Runs the CUDA server install command from invocation to files on disk, against a fake release
 * host and with a signing key made for the test. publish() puts a release description, an archive
 * and its signature on the host; install() then invokes the command, waits for its one final event
 * and gives back the error text. The tests compare that text with the expected one and look at
 * what is left in the server directory. A release must be published before install() is called,
 * and the loops over cases remove the bin directory first so that no case sees the files of
 * another.
 */
#include <gtest/gtest.h>

#include "fakes/download_host.h"
#include "model_shell.h"
#include "stt_local/cuda_install.h"
#include "stt_local/cuda_runtime.h"
#include "stt_local/cuda_server.h"
#include "support/release_signing.h"

namespace quelby::stt_local {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class CudaInstall : public testing::ModelShell {
protected:
  void SetUp() override {
    ModelShell::SetUp();
    // The installer is pointed at the fake host and told to accept the fixture's own key, so an
    // archive passes the signature check only when `key` signed it. Both are set before start(),
    // so they hold from the first command on.
    local->cuda_release.api_base = release_host.base_url();
    local->cuda_release.public_key = key.public_key();
    commands::ArmRegistry arms;
    register_cuda_install_commands(arms);
    register_cuda_runtime_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.manage(local).manage(settings);
      b.invoke_handler(dispatcher->handler());
    });
  }

  std::filesystem::path server_dir() const { return app_dir() / "bin" / "cuda-whisper"; }

  // A release whose asset is `zip`, signed by `signer` (none: no signature asset).
  void publish(const std::string& zip, const test::ReleaseKey* signer, const std::string& asset_name = std::string(kCudaAssetName),
               test::HostedFile file = {}) {
    file.body = zip;
    release_host.serve("/dl/asset.zip", file);
    Json assets = Json::array();
    // An unrelated asset comes first in the list, so the installer has to find its archive by name
    // and not by position.
    assets.push_back({{"name", "README.md"}, {"browser_download_url", release_host.base_url() + "/dl/readme"}, {"size", 1}});
    assets.push_back({{"name", asset_name}, {"browser_download_url", release_host.base_url() + "/dl/asset.zip"},
                      {"size", zip.size()}, {"content_type", "application/zip"}});
    if (signer) {
      // The signature covers the archive as given, while `file` changes only how the host delivers
      // it. A download that is cut short thus fails as a download, with a signature that is right
      // for the full archive.
      release_host.serve("/dl/asset.zip.minisig", test::HostedFile::of(signer->sign(zip)));
      // The signature keeps the standard name even when asset_name differs, so a test with an odd
      // archive name fails on the archive alone.
      assets.push_back({{"name", std::string(kCudaAssetName) + ".minisig"},
                        {"browser_download_url", release_host.base_url() + "/dl/asset.zip.minisig"},
                        {"size", 300}});
    }
    release_json(Json{{"tag_name", "v1.2.0"}, {"assets", assets}, {"draft", false}}.dump());
  }
  // Serves any body and status in place of the release description, which lets tests offer broken
  // JSON or an HTTP error without an archive behind it.
  void release_json(std::string body, int status = 200) {
    test::HostedFile f = test::HostedFile::of(std::move(body));
    f.status = status;
    release_host.serve("/repos/quelby-app/whisper-server-cuda/releases/latest", f);
  }

  // Runs the command and answers the error text, or "" on success.
  std::string install() {
    // Events of an earlier install are forgotten first, otherwise the wait below would end at once
    // on an old event when a test installs in a loop.
    clear();
    auto r = invoke("download_cuda_whisper_binary");
    // The command answers with success even for an install that will fail: the work runs on its
    // own thread and its result arrives only as a complete or an error event.
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(test::eventually([&] {
      return !payloads(std::string(kCudaDownloadCompleteEvent)).empty() ||
             !payloads(std::string(kCudaDownloadErrorEvent)).empty();
    }));
    // Exactly one final event.
    const auto done = payloads(std::string(kCudaDownloadCompleteEvent));
    const auto errors = payloads(std::string(kCudaDownloadErrorEvent));
    EXPECT_EQ(done.size() + errors.size(), 1u);
    // The command has let go of its thread's paths before a later install.
    EXPECT_TRUE(test::eventually([&] { return !local->cuda_install_running.load(); }));
    return errors.empty() ? "" : errors.front().get<std::string>();
  }

  // 1007 bytes: the seven of "binary-" and a thousand times "b", so the content can be told from a
  // short or damaged copy.
  std::string server_bin() { return std::string("binary-") + std::string(1000, 'b'); }

  test::FakeDownloadHost release_host;
  test::ReleaseKey key;
};

// Installs over an older state: a file that the archive lacks must stay, one that it has must be
// replaced, and a plain file standing where the extraction works must not get in the way. Folders
// inside the archive are flattened, so release/lib/cublas64_12.dll lands directly in the server
// directory.
TEST_F(CudaInstall, InstallsTheSignedArchiveFlatAndCleansUp) {
  std::filesystem::create_directories(server_dir());
  test::write_file(server_dir() / "old-only.txt", "stays");
  test::write_file(server_dir() / "cublas64_12.dll", "old");
  test::write_file(server_dir() / ".extract", "left by an interrupted install");
  const std::string zip = test::make_zip({test::ZipEntry::dir("release"),
                                          {"release/whisper-server-win32-x64-cuda.exe", server_bin()},
                                          {"release/lib/cublas64_12.dll", "new"},
                                          {"release/lib/libcudart.so.12", "rt"},
                                          test::ZipEntry::link("release/libcudart.so", "lib/libcudart.so.12")});
  test::HostedFile file;
  file.piece = 300;
  publish(zip, &key, std::string(kCudaAssetName), file);
  EXPECT_EQ(install(), "");
  EXPECT_EQ(test::read_file(server_dir() / "whisper-server-win32-x64-cuda.exe"), server_bin());
  EXPECT_EQ(test::read_file(server_dir() / "cublas64_12.dll"), "new");
  EXPECT_EQ(test::read_file(server_dir() / "old-only.txt"), "stays");
  // In the archive this name is a link into lib/, a folder that does not exist after flattening.
  // Reading "rt" through it shows that the installed name leads to the target's content all the
  // same.
  EXPECT_EQ(test::read_file(server_dir() / "libcudart.so"), "rt");
  EXPECT_FALSE(std::filesystem::exists(server_dir() / "lib"));
  EXPECT_FALSE(std::filesystem::exists(server_dir() / ".extract"));
  EXPECT_FALSE(std::filesystem::exists(server_dir() / ".whisper-server-win32-x64-cuda.zip.part"));
  const auto progress = payloads(std::string(kCudaDownloadProgressEvent));
  ASSERT_FALSE(progress.empty());
  // The last event must report the full size, so a progress display ends at 100 percent.
  EXPECT_EQ(progress.back(), (Json{{"downloaded", zip.size()}, {"percent", 100}, {"total", zip.size()}}));
  // Each event has to report more bytes than the one before, so no amount is announced twice.
  for (std::size_t i = 1; i < progress.size(); ++i)
    EXPECT_GT(progress[i]["downloaded"].get<std::uint64_t>(), progress[i - 1]["downloaded"].get<std::uint64_t>());
}

TEST_F(CudaInstall, TheInstalledServerCanRunAndTheStatusSaysSo) {
  // As an archive made on Windows has it: no execute bit.
  test::ZipEntry server("release/whisper-server-win32-x64-cuda.exe", "#!/bin/sh\nexit 0\n");
  // The mode allows reading and writing by the owner only. The install has to add the owner's
  // execute bit itself, and the checks below make sure that other users do not get one.
  server.perm = 0600;
  publish(test::make_zip({test::ZipEntry::dir("release"), server}), &key);
  EXPECT_EQ(install(), "");
  const auto exe = server_dir() / "whisper-server-win32-x64-cuda.exe";
  const auto perms = std::filesystem::status(exe).permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  EXPECT_EQ(perms & std::filesystem::perms::others_exec, std::filesystem::perms::none);
  // The status command really starts the installed file. It is a shell script that exits with 0,
  // so runtime_verified can be true only if the file was made executable.
  auto status = invoke("get_cuda_whisper_status");
  ASSERT_TRUE(status) << status.error().message;
  const auto j = Json::parse(*status);
  EXPECT_EQ(j["available"], true);
  EXPECT_EQ(j["runtime_verified"], true);
}

// These failures are found in the release description, before anything is created: not even the
// server directory may exist afterwards. A missing signature belongs here too, as it is noticed
// from the asset list without downloading the archive. The parser is strict, so a missing or
// negative size and text after the object refuse the whole description.
TEST_F(CudaInstall, ReleaseProblemsLeaveTheDiskUntouched) {
  const std::string zip = test::make_zip({{"whisper-server-win32-x64-cuda.exe", "x"}});
  const struct {
    const char* name;
    std::function<void()> setup;
    std::string message;
  } cases[] = {
      {"asset in another case", [&] { publish(zip, &key, "Whisper-Server-Win32-x64-CUDA.zip"); },
       "Asset 'whisper-server-win32-x64-cuda.zip' not found in release v1.2.0"},
      {"no signature", [&] { publish(zip, nullptr); },
       "Asset 'whisper-server-win32-x64-cuda.zip.minisig' not found in release v1.2.0"},
      {"403", [&] { release_json("{}", 403); }, "GitHub API returned HTTP 403 Forbidden"},
      {"404", [&] { release_json("{}", 404); }, "GitHub API returned HTTP 404 Not Found"},
      {"no assets", [&] { release_json(R"({"tag_name":"v1"})"); }, "Failed to parse GitHub release JSON"},
      {"asset without size",
       [&] { release_json(R"({"tag_name":"v1","assets":[{"name":"a","browser_download_url":"http://x"}]})"); },
       "Failed to parse GitHub release JSON"},
      {"negative size",
       [&] { release_json(R"({"tag_name":"v1","assets":[{"name":"a","browser_download_url":"u","size":-1}]})"); },
       "Failed to parse GitHub release JSON"},
      {"trailing text", [&] { release_json(R"({"tag_name":"v1","assets":[]} x)"); },
       "Failed to parse GitHub release JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(app_dir() / "bin");
    c.setup();
    EXPECT_EQ(install(), c.message);
    EXPECT_FALSE(std::filesystem::exists(server_dir()));
  }
}

// Here the release description is fine and the download, its signature or the archive is not. The
// archives with hostile paths are signed with the accepted key, so it is the extraction that has
// to refuse them. In "climbs out with slashes" a good entry comes first and must not be installed
// either: one bad entry refuses the archive as a whole.
TEST_F(CudaInstall, RefusedDownloadsInstallNothing) {
  const std::string good = test::make_zip({{"whisper-server-win32-x64-cuda.exe", server_bin()}});
  test::ReleaseKey stranger;
  const struct {
    const char* name;
    std::string zip;
    const test::ReleaseKey* signer;
    std::function<void(test::HostedFile&)> tweak;
    std::string message;
  } cases[] = {
      {"signed by another key", good, &stranger, {}, std::string(kCudaVerifyFailed)},
      {"404", good, &key, [](test::HostedFile& f) { f.status = 404; }, "Download failed with HTTP 404 Not Found"},
      {"truncated", good, &key, [](test::HostedFile& f) { f.cut_after = 100; }, "Read error during download"},
      {"climbs out", test::make_zip({{"..\\evil.exe", "x"}}), &key, {}, "Failed to extract zip archive"},
      {"climbs out with slashes", test::make_zip({{"ok.dll", "x"}, {"../../evil.exe", "x"}}), &key, {},
       "Failed to extract zip archive"},
      {"absolute", test::make_zip({{"/tmp/quelby-evil.exe", "x"}}), &key, {}, "Failed to extract zip archive"},
      {"escaping link", test::make_zip({test::ZipEntry::link("lib", "../../.."), {"x.dll", "x"}}), &key, {},
       "Failed to extract zip archive"},
      {"encrypted", test::make_zip({{"whisper-server-win32-x64-cuda.exe", "x"}}, true), &key, {},
       "Failed to extract zip archive"},
      {"not a zip", std::string("this is not a zip file at all, just text"), &key, {}, "Invalid zip archive"},
      {"empty body", std::string(), &key, {}, "Invalid zip archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(app_dir() / "bin");
    test::HostedFile f;
    // Cases that change nothing about the delivery have an empty function here, and calling an
    // empty std::function would throw.
    if (c.tweak) c.tweak(f);
    publish(c.zip, c.signer, std::string(kCudaAssetName), f);
    EXPECT_EQ(install(), c.message);
    std::vector<std::string> left;
    // Unlike after a problem with the release, the directory exists by now, and iterating over a
    // missing one would throw. It must hold nothing, neither a partial download nor an extraction
    // folder.
    for (const auto& e : std::filesystem::directory_iterator(server_dir())) left.push_back(e.path().filename());
    // The message is evaluated only when the check fails, and then the list has a first element.
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_FALSE(std::filesystem::exists("/tmp/quelby-evil.exe"));
  }
}

TEST_F(CudaInstall, AnOversizedDownloadIsCutOff) {
  local->cuda_release.max_download_bytes = 1000;
  std::string noise(5000, '\0');
  std::uint32_t x = 12345;
  // A simple generator with a fixed start gives the same bytes in each run. The unsigned
  // arithmetic wraps around by definition, and the top eight bits are taken because the low bits
  // of such a generator repeat after short periods.
  for (auto& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // does not compress
  const std::string zip = test::make_zip({{"whisper-server-win32-x64-cuda.exe", noise}});
  test::HostedFile f;
  // The response does not announce its length, so its headers give no hint that the limit of 1000
  // bytes will be passed.
  f.send_length = false;
  publish(zip, &key, std::string(kCudaAssetName), f);
  EXPECT_EQ(install(), "Download is larger than 1000 bytes");
}

// 1 of 3 is 33.3 percent and is floored to 33. A total of 0 gives 0 instead of a division by zero.
// More bytes than announced are not capped at 100, so 250 of 100 is 250. The largest 64-bit count
// stops at 4294967295, the 32-bit maximum, and neither the multiplication by 100 nor the narrowing
// may wrap.
TEST(CudaDownloadProgress, PercentIsFlooredAndSaturates) {
  EXPECT_EQ(cuda_progress_json(1, 3), R"({"downloaded":1,"percent":33,"total":3})");
  EXPECT_EQ(cuda_progress_json(5, 0), R"({"downloaded":5,"percent":0,"total":0})");
  EXPECT_EQ(cuda_progress_json(250, 100), R"({"downloaded":250,"percent":250,"total":100})");
  EXPECT_EQ(cuda_progress_json(std::numeric_limits<std::uint64_t>::max(), 1),
            R"({"downloaded":18446744073709551615,"percent":4294967295,"total":1})");
}

TEST_F(CudaInstall, WithoutALengthTheAssetSizeIsTheTotal) {
  const std::string zip = test::make_zip({{"whisper-server-win32-x64-cuda.exe", server_bin()}});
  test::HostedFile f;
  f.send_length = false;
  publish(zip, &key, std::string(kCudaAssetName), f);
  EXPECT_EQ(install(), "");
  const auto progress = payloads(std::string(kCudaDownloadProgressEvent));
  ASSERT_FALSE(progress.empty());
  // With no length in the response, the total comes from the size field of the release asset,
  // which publish() sets to the archive's true size.
  EXPECT_EQ(progress.back()["total"], zip.size());
}

}  // namespace
}  // namespace quelby::stt_local
