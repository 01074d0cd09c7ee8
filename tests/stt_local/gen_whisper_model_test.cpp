// The model generator: the same seed gives the same file, the program
// writes a model the engine loads and says how to use it otherwise.
#include "gen_whisper_model/gen_whisper_model.h"

#include <gtest/gtest.h>

#include "core/process.h"
#include "stt_local/whisper_engine.h"
#include "stt_local/whisper_model_file.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::tools {
namespace {

using namespace std::chrono_literals;

TEST(GenWhisperModel, TheSeedFixesTheFile) {
  // The specs differ in the seed alone, so any difference in the bytes comes from it.
  WhisperModelSpec a, b;
  b.seed = 2;
  const auto first = whisper_test_model_bytes(a), again = whisper_test_model_bytes(a), other = whisper_test_model_bytes(b);
  // Checked before the comparisons, because a failed result has no bytes to dereference.
  ASSERT_TRUE(first && again && other);
  EXPECT_TRUE(*first == *again);
  EXPECT_FALSE(*first == *other);
}

TEST(GenWhisperModel, RefusesWhatItCannotMake) {
  // Returns an empty string for an accepted spec, which equals none of the expected messages, so
  // an unexpected success fails the test.
  const auto refused = [](WhisperModelSpec s) {
    auto bytes = whisper_test_model_bytes(s);
    return bytes ? std::string() : bytes.error().message;
  };
  WhisperModelSpec heads;
  heads.n_head = 3;
  EXPECT_EQ(refused(heads), "n_head must divide n_state");
  WhisperModelSpec repeats;
  // The message quotes the repeated word with a leading space, although the script starts with
  // "one" and no space.
  repeats.script = WhisperScript{"one two one", "en"};
  EXPECT_EQ(refused(repeats), "a scripted model says each word once (' one' repeats)");
  WhisperModelSpec language;
  language.script = WhisperScript{"hi", "xx"};
  EXPECT_EQ(refused(language), "unknown language 'xx'");
  // An unknown size is already turned down when its spec is looked up, before any bytes are made.
  EXPECT_FALSE(whisper_model_spec_for_size("huge"));
}

TEST(GenWhisperModel, TheProgramWritesALoadableModelOrPrintsItsUsage) {
  test::TempDir tmp;
  const std::string out = (tmp / "ggml-base.bin").string();
  // In order: no arguments, an option without its value, an unknown size, a negative seed, a
  // language without --say, an unknown option, and two output paths.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{},
                                              {"--size"},
                                              {"--size", "huge", out},
                                              {"--seed", "-1", out},
                                              {"--language", "de", out},
                                              {"--bogus", out},
                                              {out, out}}) {
    std::vector<std::string> argv{QUELBY_GEN_WHISPER_MODEL};
    argv.insert(argv.end(), bad.begin(), bad.end());
    auto r = core::run_capture(argv, 60s);
    ASSERT_TRUE(r) << r.error().message;
    // Wrong usage has its own exit status, 2, and the help goes to standard error.
    EXPECT_EQ(r->status.code, 2) << testing::PrintToString(bad);
    EXPECT_NE(r->err.find("usage: quelby-gen-whisper-model "), std::string::npos) << r->err;
    EXPECT_EQ(r->err.back(), '\n');
  }
  // Most of the bad command lines name this path, so its absence shows that they were turned down
  // without leaving a file behind.
  EXPECT_FALSE(std::filesystem::exists(out));

  auto r = core::run_capture({QUELBY_GEN_WHISPER_MODEL, "--seed", "7", "--say", "Hello there.", "--language", "de", out}, 60s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->status.success()) << r->err;
  EXPECT_TRUE(stt_local::whisper_model_file_check(out));
  // Goes further than the file check: the engine has to build a context from the generated model.
  EXPECT_TRUE(stt_local::whisper_context_from_file(out, stt_local::HardwareProfile{}));
}

}  // namespace
}  // namespace quelby::tools
