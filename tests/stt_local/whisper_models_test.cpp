/*
 * Checks the handling of model files by name: which ids exist, where their files lie, what the
 * inventory reports, which partial downloads are cleaned up, and how a failed connection is
 * worded. Tests that touch the disk use a fixture that points the configuration folder at a
 * temporary one, so paths and inventory start from an empty installation. Such a test must have
 * the models folder created, by asking for a path or for the folder itself, before it writes files
 * there. The files are tiny dummies, since these functions go by names, sizes and times and not by
 * content.
 */
#include "stt_local/whisper_models.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;

// The roaming folder of these tests: XDG_CONFIG_HOME in a fresh temp folder.
class WhisperModelsTest : public ::testing::Test {
protected:
  // Set before each test body; the final 1 replaces a value that the environment may already hold.
  // TearDown removes the variable and does not bring an earlier value back.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", tmp_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  // The expected folder is put together by hand, so the tests do not lean on the function they
  // check.
  fs::path models() const { return tmp_.path() / "quelby" / "models"; }
  test::TempDir tmp_;
};

TEST(WhisperModelCatalogue, LooksUpEveryModelInOrder) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"tiny", "~75 MB — fastest, lower accuracy"},
      {"tiny.en", "~75 MB — English-only tiny"},
      {"base", "~142 MB — good balance (default)"},
      {"base.en", "~142 MB — English-only base"},
      {"small", "~466 MB — better accuracy, slower"},
      {"small.en", "~466 MB — English-only small"},
      {"medium", "~1.5 GB — high accuracy, much slower"},
      {"medium.en", "~1.5 GB — English-only medium"},
      {"large-v1", "~2.9 GB — large v1, high quality"},
      {"large-v2", "~2.9 GB — large v2, improved accuracy"},
      {"large-v3", "~2.9 GB — large v3, best quality"},
      {"large-v3-turbo", "~1.6 GB — turbo quantized large-v3, fast + accurate"},
  };
  const auto catalogue = whisper_model_catalogue();
  // This must stop the test when the sizes differ, because the loop uses the catalogue's index on
  // `expected` too. The order counts as well: the inventory lists the models in the same one.
  ASSERT_EQ(catalogue.size(), std::size(expected));
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    EXPECT_EQ(catalogue[i].id, expected[i].first);
    EXPECT_EQ(catalogue[i].caption, expected[i].second);
    EXPECT_TRUE(whisper_model_known(expected[i].first));
  }
}

TEST(WhisperModelCatalogue, RefusesIdsOutsideTheCatalogue) {
  // Ids must match exactly: case, spaces and path parts all count. The last one is built with an
  // explicit length of 6 so that it keeps its inner zero byte; a comparison that stopped at that
  // byte would take it for "base".
  const std::string_view bads[] = {"",         "Base",       " base", "base ",      "../base",
                                   "ggml-base", "large-v4",  "..",    "base/../x", std::string_view("base\0x", 6)};
  for (std::string_view id : bads) {
    EXPECT_FALSE(whisper_model_known(id)) << id;
    auto path = whisper_model_path(id);
    // Ends the test on a wrongly accepted id, since the next line may read the error only if there
    // is one.
    ASSERT_FALSE(path) << id;
    EXPECT_EQ(path.error().kind, core::ErrorKind::Invalid);
    // Every function that takes an id has to refuse it, so that no text from outside the catalogue
    // can become part of a file path.
    EXPECT_FALSE(whisper_model_partial_path(id));
    EXPECT_FALSE(whisper_model_downloaded(id));
  }
  EXPECT_EQ(whisper_model_check_id("../etc").error().message, "Unknown Whisper model '../etc'");
}

TEST_F(WhisperModelsTest, PathsLieInTheCreatedModelsFolder) {
  EXPECT_EQ(*whisper_model_path("base"), models() / "ggml-base.bin");
  EXPECT_EQ(*whisper_model_partial_path("large-v3-turbo"), models() / ".ggml-large-v3-turbo.bin.part");
  // The test itself has not made the folder; asking for the paths above did.
  EXPECT_TRUE(fs::is_directory(models()));
  EXPECT_FALSE(whisper_model_downloaded("base"));
  // One byte is enough: a model counts as downloaded when a file with its final name is there. The
  // content is checked elsewhere, at load time.
  test::write_file(models() / "ggml-base.bin", "x");
  EXPECT_TRUE(whisper_model_downloaded("base"));
  EXPECT_FALSE(whisper_model_downloaded("base.en"));
}

TEST_F(WhisperModelsTest, InventoryOfAFreshInstallation) {
  const auto entries = whisper_model_inventory();
  ASSERT_EQ(entries.size(), whisper_model_catalogue().size());
  for (const auto& e : entries) {
    EXPECT_FALSE(e.downloaded) << e.name;
    EXPECT_FALSE(e.partial_download) << e.name;
    EXPECT_FALSE(e.size_bytes) << e.name;
    EXPECT_FALSE(e.modified_at) << e.name;
  }
  // The ordered variant keeps the keys as they were written. The plain `nlohmann::json` would sort
  // them by name and hide a changed order.
  const auto json = nlohmann::ordered_json::parse(whisper_model_inventory_json(entries));
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.at(0).items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "path", "downloaded", "partial_download",
                                            "size_bytes", "modified_at"}));
  EXPECT_EQ(json.at(0).at("name"), "tiny");
  EXPECT_EQ(json.at(0).at("path"), (models() / "ggml-tiny.bin").string());
  // Unknown values appear as null and their keys stay, so each entry has the same seven keys.
  EXPECT_TRUE(json.at(0).at("size_bytes").is_null());
  // Index 11 is the last of the twelve models.
  EXPECT_TRUE(json.at(11).at("modified_at").is_null());
}

TEST_F(WhisperModelsTest, InventoryReportsFilesAndPartials) {
  (void)app_models_dir();
  test::write_file(models() / "ggml-small.bin", std::string(1234, 'm'));
  test::write_file(models() / ".ggml-medium.bin.part", "half");
  // A file dated before 1970 has no modification time to report.
  test::write_file(models() / "ggml-tiny.bin", "t");
  // The two elements are the access time and the modification time. Minus 100 seconds lies just
  // before the start of Unix time.
  const timespec old_times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (models() / "ggml-tiny.bin").c_str(), old_times, 0), 0);
  const timespec new_times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (models() / "ggml-small.bin").c_str(), new_times, 0), 0);

  const auto entries = whisper_model_inventory();
  // An id that is not found gives an empty entry, so the checks below fail in the normal way
  // instead of stopping the program.
  const auto find = [&](std::string_view id) {
    for (const auto& e : entries)
      if (e.name == id) return e;
    return WhisperModelInventoryEntry{};
  };
  const auto small = find("small");
  EXPECT_TRUE(small.downloaded);
  EXPECT_EQ(small.size_bytes, 1234u);
  EXPECT_EQ(small.modified_at, 1'700'000'000);
  const auto medium = find("medium");
  EXPECT_FALSE(medium.downloaded);
  EXPECT_TRUE(medium.partial_download);
  // The partial file holds four bytes, yet no size is reported: size and time belong to the
  // finished file alone.
  EXPECT_FALSE(medium.size_bytes);
  const auto tiny = find("tiny");
  EXPECT_TRUE(tiny.downloaded);
  EXPECT_EQ(tiny.size_bytes, 1u);
  // The file is there and its size is known; only the time is left out, so one missing value does
  // not hide the others.
  EXPECT_FALSE(tiny.modified_at);
}

TEST_F(WhisperModelsTest, PartialCleanUpNeedsPrefixAndSuffix) {
  (void)app_models_dir();
  // Only the first two names have both the leading ".ggml-" and the closing ".bin.part". The last
  // one ends correctly but begins with another byte, which is also not valid UTF-8, so it must
  // neither match nor upset the listing.
  for (const char* name : {".ggml-base.bin.part", ".ggml-anything.bin.part", ".ggml-base.bin", "ggml-base.bin.part",
                           "ggml-base.bin", ".ggml-x.bin.part.bak", "\xff.ggml-.bin.part"}) {
    test::write_file(models() / name, "x");
  }
  auto removed = whisper_remove_partial_downloads();
  ASSERT_TRUE(removed) << removed.error().message;
  // The names are matched by pattern and not against the catalogue, which is why the unknown
  // "anything" goes too. The count also covers the odd last name, which is not in the list of kept
  // files below.
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(models() / ".ggml-base.bin.part"));
  EXPECT_FALSE(fs::exists(models() / ".ggml-anything.bin.part"));
  for (const char* kept : {".ggml-base.bin", "ggml-base.bin.part", "ggml-base.bin", ".ggml-x.bin.part.bak"}) {
    EXPECT_TRUE(fs::exists(models() / kept)) << kept;
  }
  // A second run finds nothing to do, and that is a success with 0 and not an error.
  EXPECT_EQ(*whisper_remove_partial_downloads(), 0u);
}

TEST_F(WhisperModelsTest, PartialCleanUpOfAnUnreadableFolder) {
  // "models" is a file: the folder can be neither created nor listed.
  fs::create_directories(models().parent_path());
  // A plain file in place of the folder fails for every user, even for root, whom missing
  // permissions would not stop.
  test::write_file(models(), "not a folder");
  auto removed = whisper_remove_partial_downloads();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "Failed to read " + models().string());
}

TEST(WhisperModelDownloadText, ConnectErrorNamesTlsProblems) {
  const std::string url = "https://huggingface.co/x/resolve/main/ggml-base.bin";
  struct Case {
    std::string error;
    bool tls;
  };
  // The words are found whatever their case, as "Cert Verify" and "HANDSHAKE" show. Only errors of
  // this kind get the advice about certificates and proxies; a name that does not resolve or a
  // refused connection gets the short text.
  const Case cases[] = {
      {"SSL certificate problem: unable to get local issuer certificate", true},
      {"TLS connect error", true},
      {"Cert Verify failed", true},
      {"server HANDSHAKE failed", true},
      {"Could not resolve host: huggingface.co", false},
      {"Connection refused", false},
  };
  for (const auto& c : cases) {
    const auto text = model_download_connect_error(url, c.error);
    if (c.tls) {
      EXPECT_EQ(text, "TLS/certificate error while connecting to " + url +
                          ". Check your system CA certificates or proxy settings. Details: " + c.error);
    } else {
      EXPECT_EQ(text, "Failed to connect to " + url + ": " + c.error);
    }
  }
}

}  // namespace
}  // namespace quelby::stt_local
