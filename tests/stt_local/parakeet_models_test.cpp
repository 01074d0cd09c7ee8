/*
 * Checks how a Parakeet model id becomes a folder, when that model counts as installed, and how an
 * accelerator is picked from the outcome of an nvidia-smi run. The model tests point
 * XDG_CONFIG_HOME at a temporary folder, so lookups by id land in a tree the test owns. The
 * accelerator tests write a shell script called nvidia-smi and pass its folder in the probe's
 * search path, so the script's ending decides the result and its recorded arguments show whether
 * it ran.
 */
#include "stt_local/parakeet_models.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;

class ParakeetModelsTest : public ::testing::Test {
protected:
  // The final 1 overwrites a value that is already set, so a configuration folder from the
  // surrounding environment is not used.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", tmp_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  fs::path root() const { return tmp_.path() / "quelby" / "models" / "parakeet"; }
  fs::path model() const { return root() / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8"; }
  test::TempDir tmp_;
};

TEST_F(ParakeetModelsTest, ModelFolderOfTheOneModelCreatesOnlyTheParakeetFolder) {
  auto dir = parakeet_model_dir("parakeet-tdt-0.6b-v3");
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, model());
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_EQ(parakeet_models_root(), root());
}

TEST_F(ParakeetModelsTest, OtherIdsAreRefusedAsGiven) {
  // The id is matched whole: case, leading or trailing spaces and path parts each make it a
  // different id, and the message quotes it untrimmed.
  for (std::string_view id : {"PARAKEET-TDT-0.6B-V3", " parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3 ", "",
                              "../parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v2"}) {
    auto dir = parakeet_model_dir(id);
    ASSERT_FALSE(dir) << id;
    EXPECT_EQ(dir.error().message, "Unsupported Parakeet model '" + std::string(id) + "'");
    EXPECT_FALSE(parakeet_model_installed(id)) << id;
  }
  // Refused without touching the disk.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(ParakeetModelsTest, InstalledNeedsAllFourNamesButNotTheirContents) {
  struct Case {
    std::vector<std::string> files;
    bool installed;
  };
  const Case cases[] = {
      {{}, false},
      {{"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}, false},
      {{"decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}, false},
      {{"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}, true},
  };
  for (const auto& c : cases) {
    // Leftovers would falsify the next row: row two leaves the encoder, and row three adds the
    // joiner beside the decoder and tokens, which together would make all four names.
    fs::remove_all(model());
    fs::create_directories(model());
    // The joiner is written empty, so the last row is true only if file sizes are ignored.
    for (const auto& f : c.files) test::write_file(model() / f, f == "joiner.int8.onnx" ? "" : "weights");
    EXPECT_EQ(parakeet_model_files_present(model()), c.installed) << c.files.size();
    EXPECT_EQ(parakeet_model_installed("parakeet-tdt-0.6b-v3"), c.installed) << c.files.size();
  }
  // Any kind of entry counts.
  fs::remove(model() / "tokens.txt");
  fs::create_directory(model() / "tokens.txt");
  EXPECT_TRUE(parakeet_model_installed("parakeet-tdt-0.6b-v3"));
}

TEST(ParakeetModelsRoot, WithoutARoamingFolderTheWorkingDirectoryStandsIn) {
  std::optional<std::string> home;
  // The value is copied because the pointer from getenv may no longer be valid once the variable
  // is removed.
  if (const char* h = std::getenv("HOME")) home = h;
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  const fs::path root = parakeet_models_root_path();
  // HOME is put back straight after the call, and only if it existed, so later tests in this
  // process find it as it was.
  if (home) ::setenv("HOME", home->c_str(), 1);
  EXPECT_EQ(root, fs::path(".") / "models" / "parakeet");
}

// A fake nvidia-smi in a folder of its own, recording its arguments.
class NvidiaSmiProbe : public ::testing::Test {
protected:
  void install(const std::string& body) {
    const fs::path tool = bin() / "nvidia-smi";
    fs::create_directories(bin());
    // Arguments are recorded before the body runs, so they are kept even when the body fails or
    // hangs. The single > replaces the file, so it holds the latest run only.
    test::write_file(tool, "#!/bin/sh\necho \"$@\" > '" + (tmp_.path() / "args").string() + "'\n" + body + "\n");
    ::chmod(tool.c_str(), 0755);
  }
  fs::path bin() const { return tmp_.path() / "bin"; }
  // No value means the script never ran, which differs from a run without arguments.
  std::optional<std::string> args() const {
    if (!fs::exists(tmp_.path() / "args")) return std::nullopt;
    return test::read_file(tmp_.path() / "args");
  }
  host::GpuProbeOptions options(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    // The missing folder comes first, so the search has to go past it to reach the script.
    return {.search_path = "/nonexistent:" + bin().string(), .timeout = timeout};
  }
  test::TempDir tmp_;
};

TEST_F(NvidiaSmiProbe, ExitZeroMeansCuda) {
  install("echo 'GPU 0: Fake (UUID: GPU-1)'\nexit 0");
  const auto acc = parakeet_detect_accelerator(options());
  EXPECT_EQ(acc, (ParakeetAccelerator{"cuda", "Fast (NVIDIA GPU detected)",
                                      "nvidia-smi responded successfully, so CUDA acceleration should be available."}));
  EXPECT_EQ(args(), "-L\n");
}

TEST_F(NvidiaSmiProbe, AnyOtherEndMeansCpu) {
  const ParakeetAccelerator cpu{"cpu", "Available (slower - CPU only)",
                                "No supported accelerator was detected, so Parakeet will run on the CPU."};
  // Absent.
  EXPECT_EQ(parakeet_detect_accelerator(options()), cpu);
  // No driver loaded.
  install("echo 'NVIDIA-SMI has failed' >&2\nexit 9");
  EXPECT_EQ(parakeet_detect_accelerator(options()), cpu);
  EXPECT_EQ(args(), "-L\n");
  // A tool that never ends is given up on and counts as no GPU.
  install("exec sleep 600");
  // With exec the shell becomes the sleep itself, so ending that one process leaves no child
  // behind. The 200 ms limit is far below the 600 s sleep.
  EXPECT_EQ(parakeet_detect_accelerator(options(std::chrono::milliseconds(200))), cpu);
}

TEST_F(NvidiaSmiProbe, NeverRunsFromARelativeSearchPathEntry) {
  install("exit 0");
  // The same folder named relative to the working directory, and the empty
  // entry that means the working directory itself.
  const fs::path relative = fs::relative(bin(), fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  // This splits into an empty entry, the relative folder and the dot. The script exits with 0, so
  // running it would have given "cuda".
  const host::GpuProbeOptions o{.search_path = ":" + relative.string() + ":.", .timeout = std::chrono::seconds(10)};
  EXPECT_EQ(parakeet_detect_accelerator(o).backend, "cpu");
  EXPECT_FALSE(args()) << "the tool ran";
}

}  // namespace
}  // namespace quelby::stt_local
