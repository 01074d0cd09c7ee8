/*
 * Drives the Parakeet sidecar code against a fake recogniser program, and its argument builder,
 * result reader and retry rule directly. Environment variables tell the fake what to print and how
 * to end, and it logs the arguments and CUDA_VISIBLE_DEVICES of each run. The tests compare that
 * log with the returned transcript or error, so they can tell one run from a run plus a CPU retry.
 * Settings must therefore be added to the options before the call, and the log cleared between
 * cases that count runs.
 */
#include "stt_local/parakeet_transcribe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;

// The fake's log, split into runs: each run's arguments and its
// "CUDA_VISIBLE_DEVICES=..." line.
std::vector<std::vector<std::string>> pk_runs(const fs::path& log) {
  // A log that does not exist gives zero runs, so a program that never started needs no special
  // handling by the caller.
  std::vector<std::vector<std::string>> runs;
  if (!fs::exists(log)) return runs;
  std::vector<std::string> cur;
  std::string all = test::read_file(log);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    // Without a final newline, end is npos and the length is larger than what remains. substr then
    // stops at the end of the string.
    std::string line = all.substr(start, end - start);
    start = end == std::string::npos ? all.size() : end + 1;
    // A run counts only once its end marker is read; lines after the last marker are dropped. The
    // time-out test still expects one run, so the marker has to be logged before the fake hangs.
    if (line == "--end--") {
      runs.push_back(std::move(cur));
      // A moved-from vector has an unspecified content, so it is emptied explicitly before the
      // next run is collected.
      cur.clear();
    } else {
      cur.push_back(std::move(line));
    }
  }
  return runs;
}

class ParakeetSidecarTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(model_);
    for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
      test::write_file(model_ / f, "w");
    test::write_file(wav_, "RIFF");
    options_.program = fs::path(QUELBY_FAKE_PARAKEET);
    // This assignment replaces the whole list, while fake() appends to it, so the log path stays
    // in place when a test adds settings.
    options_.env = {{"QUELBY_FAKE_PARAKEET_LOG", log_.string()}};
  }
  void fake(std::string name, std::string value) { options_.env.emplace_back(std::move(name), std::move(value)); }

  // A device of -1 means none was chosen, which leaves CUDA_VISIBLE_DEVICES as the process would
  // inherit it.
  core::Result<ParakeetTranscription> transcribe(std::string_view provider, int device = -1,
                                                 std::optional<fs::path> hotwords = std::nullopt) {
    return parakeet_transcribe(options_, wav_, model_, provider, device, hotwords);
  }
  std::vector<std::vector<std::string>> runs() const { return pk_runs(log_); }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of declaration.
  test::TempDir tmp_;
  fs::path model_ = tmp_.path() / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";
  fs::path wav_ = tmp_.path() / "clip.wav";
  fs::path log_ = tmp_.path() / "fake.log";
  SherpaSidecarOptions options_;
};

TEST_F(ParakeetSidecarTest, RunPassesTheCommandLineAndAnswersTheTrimmedText) {
  auto r = transcribe("cpu");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "Hello from cpu.");
  EXPECT_FALSE(r->cpu_fallback);
  auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  // The order is part of the contract. Other tests rely on the provider at index 5, the hot-word
  // options from index 6 and the WAV path as the last argument.
  const std::vector<std::string> expected = {
      "--tokens=" + (model_ / "tokens.txt").string(),
      "--encoder=" + (model_ / "encoder.int8.onnx").string(),
      "--decoder=" + (model_ / "decoder.int8.onnx").string(),
      "--joiner=" + (model_ / "joiner.int8.onnx").string(),
      "--model-type=nemo_transducer",
      "--provider=cpu",
      wav_.string(),
      "CUDA_VISIBLE_DEVICES=<unset>"};
  EXPECT_EQ(all[0], expected);
}

TEST_F(ParakeetSidecarTest, HotwordsAddTheirGroupBeforeTheWav) {
  auto args = sherpa_sidecar_args(wav_, model_, "cuda", tmp_.path() / "hot.txt");
  ASSERT_TRUE(args);
  // Six fixed options, three for the hot words and the WAV path make ten.
  ASSERT_EQ(args->size(), 10u);
  EXPECT_EQ((*args)[6], "--decoding-method=modified_beam_search");
  EXPECT_EQ((*args)[7], "--hotwords-file=" + (tmp_.path() / "hot.txt").string());
  EXPECT_EQ((*args)[8], "--hotwords-score=1.5");
  EXPECT_EQ((*args)[9], wav_.string());

  // A hot-word path that cannot be passed drops the whole group.
  auto bad = sherpa_sidecar_args(wav_, model_, "cuda", tmp_.path() / "hot\xff.txt");
  ASSERT_TRUE(bad);
  // The byte 0xff cannot occur in UTF-8. Hot words are optional, so the call still succeeds with
  // the six fixed options and the WAV path, seven in all.
  EXPECT_EQ(bad->size(), 7u);
  EXPECT_EQ(bad->back(), wav_.string());
}

TEST_F(ParakeetSidecarTest, PathsThatAreNotUtf8FailTheRun) {
  auto wav = sherpa_sidecar_args(tmp_.path() / "clip\xfe.wav", model_, "cpu", std::nullopt);
  ASSERT_FALSE(wav);
  EXPECT_EQ(wav.error().message, "Invalid temporary WAV path");
  // The bad byte is in the folder name, so all four model paths carry it; the tokens path is the
  // one reported. Unlike hot words, these paths cannot be left out, so the call fails.
  const fs::path odd = tmp_.path() / "mod\xff";
  auto tokens = sherpa_sidecar_args(wav_, odd, "cpu", std::nullopt);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().message, "Invalid Parakeet tokens path");
}

TEST_F(ParakeetSidecarTest, CudaVisibleDevicesOnlyForCudaWithADevice) {
  struct Case {
    const char* provider;
    int device;
    std::optional<std::string> inherited;
    const char* seen;
  };
  // Device 0 is a real choice, so the boundary lies between -1 and 0. The provider is compared
  // exactly: "CUDA" with device 2 sets nothing. A chosen device wins over an inherited value, as 3
  // does over 7 in the last row.
  const Case cases[] = {
      {"cuda", -1, std::nullopt, "<unset>"},
      {"cuda", 1, std::nullopt, "1"},
      {"cuda", 0, std::nullopt, "0"},
      {"cpu", 1, std::nullopt, "<unset>"},
      {"CUDA", 2, std::nullopt, "<unset>"},
      {"cuda", -1, "7", "7"},  // an inherited value passes through
      {"cuda", 3, "7", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.device));
    // The log gathers successive runs, so without this the count below would include those of
    // earlier rows.
    fs::remove(log_);
    // A copy per row keeps an inherited value from leaking into the rows after it.
    SherpaSidecarOptions o = options_;
    if (c.inherited) o.env.emplace_back("CUDA_VISIBLE_DEVICES", *c.inherited);
    auto r = sherpa_sidecar_run(o, wav_, model_, c.provider, c.device, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].back(), std::string("CUDA_VISIBLE_DEVICES=") + c.seen);
  }
}

TEST_F(ParakeetSidecarTest, GpuFailureIsRetriedOnceOnTheCpu) {
  // The text affects only the GPU attempt; the CPU attempt still answers, which lets the retry
  // succeed.
  fake("QUELBY_FAKE_PARAKEET_GPU_FAIL", "CUDA error: out of memory");
  test::LogCapture logs;
  auto r = transcribe("cuda", 1, tmp_.path() / "hot.txt");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "Hello from cpu.");
  EXPECT_TRUE(r->cpu_fallback);
  auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0][5], "--provider=cuda");
  EXPECT_EQ(all[0].back(), "CUDA_VISIBLE_DEVICES=1");
  // The retry changes the provider and also drops the device, although the caller asked for device
  // 1.
  EXPECT_EQ(all[1][5], "--provider=cpu");
  EXPECT_EQ(all[1].back(), "CUDA_VISIBLE_DEVICES=<unset>");
  // The hot words go with the retry too.
  EXPECT_EQ(all[1][7], "--hotwords-file=" + (tmp_.path() / "hot.txt").string());
  // The fallback still returns a success, so this log line is where the reason for the first
  // failure remains visible.
  EXPECT_EQ(logs.count("GPU backend 'cuda' failed (Parakeet sidecar failed: CUDA error: out of memory)"), 1u);
}

TEST_F(ParakeetSidecarTest, FailuresThatNameNoProviderAreNotRetried) {
  struct Case {
    const char* provider;
    const char* stderr_text;
    const char* exit;
    const char* message;
  };
  // The doubled backslash puts a backslash and an n into the environment value rather than a line
  // break. Those trailing marks do not reach the message. When stderr is empty, a fixed sentence
  // takes the place of the missing detail.
  const Case cases[] = {
      // The CPU is never retried, whatever it says.
      {"cpu", "CUDA error: no device\\n\\n", "1", "Parakeet sidecar failed: CUDA error: no device"},
      // "failed" of the wrapper's own words does not make a GPU failure.
      {"cuda", "loading gpu weights\\n", "1", "Parakeet sidecar failed: loading gpu weights"},
      {"cuda", "", "3", "Parakeet sidecar failed: Parakeet sidecar exited without a detailed error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    fs::remove(log_);
    SherpaSidecarOptions o = options_;
    // Appended to the copy, so each row sets its own stderr and exit code on top of the log path.
    o.env.emplace_back("QUELBY_FAKE_PARAKEET_STDERR", c.stderr_text);
    o.env.emplace_back("QUELBY_FAKE_PARAKEET_EXIT", c.exit);
    auto r = parakeet_transcribe(o, wav_, model_, c.provider, -1, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(runs().size(), 1u);
  }
}

TEST(ParakeetGpuFailure, RetryRule) {
  struct Case {
    const char* message;
    bool retry;
  };
  // The rows fix three conditions. The wrapper's prefix must be present, so the
  // "/models/gpu-failed" path does not count. The text after it must name a GPU backend together
  // with a failure, so "using gpu 0" and "coreml" alone are not enough. Letter case is ignored, as
  // "Provider Not Available" shows.
  const Case cases[] = {
      {"Parakeet sidecar failed: CUDA error 2 at init", true},
      {"Parakeet sidecar failed: cuda provider not available", true},
      {"Parakeet sidecar failed: Provider Not Available", true},
      {"Parakeet sidecar failed: gpu init failed", true},
      {"Parakeet sidecar failed: GPU error 7", true},
      {"Parakeet sidecar failed: GPU unavailable", true},
      {"Parakeet sidecar failed: CoreML error", true},
      {"Parakeet sidecar failed: using gpu 0", false},
      {"Parakeet sidecar failed: coreml", false},
      {"Parakeet sidecar failed: Cannot open wave file", false},
      {"Parakeet model files were not found in /models/gpu-failed", false},
      {"Failed to launch the Parakeet sidecar process", false},
      {"Invalid Parakeet tokens path", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parakeet_gpu_failure(c.message), c.retry) << c.message;
}

TEST(ParakeetSidecarResult, StandardOutputIsReadFromTheLastLine) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> text;  // none: no transcript
  };
  const std::string none = "Parakeet sidecar returned no transcript text";
  // Lines are tried from the last to the first, and one that gives no usable text is passed over.
  // In the second row the empty line and the blank text are skipped, leaving "earlier". Text after
  // the closing brace, a cut-off object, a number as text and an array are passed over in the same
  // way.
  const Case cases[] = {
      {{"Loading model", "Done!"}, std::nullopt},
      {{R"({"text": "earlier"})", R"({"text": "   "})", ""}, "earlier"},
      {{R"(   {"text": "  padded  "}   )"}, "padded"},
      {{R"({"lang": "en", "text": "members", "tokens": ["a"]})"}, "members"},
      {{R"({"text": "first"})", R"({"text": "second"} trailing)"}, "first"},
      {{R"({"text": 5})"}, std::nullopt},
      {{R"(["text"])"}, std::nullopt},
      {{R"({"text": "whole"})", R"({"text": "cut sh)"}, "whole"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SidecarRunOutput out;
    out.stdout_lines = c.lines;
    // Needed for the output to be read at all, since an absent exit code counts as a failure
    // whatever the lines hold.
    out.exit_code = 0;
    auto r = sherpa_sidecar_result(out);
    if (c.text) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, none);
    }
  }
}

TEST(ParakeetSidecarResult, AMissingExitCodeIsAFailure) {
  test::LogCapture logs;
  SidecarRunOutput out;
  // A valid transcript is supplied on purpose: without an exit code it must not be returned.
  out.stdout_lines = {R"({"text": "ignored"})"};
  // The message takes the last line that is not blank, so "last words" is used, while the logged
  // count of 3 includes the empty one.
  out.stderr_lines = {"first", "last words", ""};
  auto r = sherpa_sidecar_result(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Parakeet sidecar failed: last words");
  EXPECT_EQ(logs.count("Sidecar exited with code None. Full stderr (3 lines)"), 1u);
}

TEST_F(ParakeetSidecarTest, CarriageReturnsAndPartialLinesFromTheProcess) {
  // In a raw string \r\n is four plain characters, so the fake has to turn them into a line
  // ending; otherwise no line would parse. The second object is never closed, so the reader falls
  // back to the first and trims it.
  fake("QUELBY_FAKE_PARAKEET_STDOUT", R"({"text": " spoken "}\r\n{"text": "half)");
  auto r = transcribe("cpu");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "spoken");
}

TEST_F(ParakeetSidecarTest, ACrashHasNoExitCode) {
  fake("QUELBY_FAKE_PARAKEET_EXIT", "crash");
  test::LogCapture logs;
  auto r = transcribe("cpu");
  ASSERT_FALSE(r);
  // "Started" is the last thing the fake wrote to stderr before it crashed, so even a crash
  // reports the usual last line.
  EXPECT_EQ(r.error().message, "Parakeet sidecar failed: Started");
  EXPECT_EQ(logs.count("Sidecar exited with code None"), 1u);
}

TEST_F(ParakeetSidecarTest, AHangingRecogniserIsEndedAtTheTimeOut) {
  fake("QUELBY_FAKE_PARAKEET_EXIT", "hang");
  options_.timeout = std::chrono::milliseconds(300);
  // A GPU provider with a device is used so that a retry would be possible; with "cpu" the single
  // run would prove nothing.
  auto r = transcribe("cuda", 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Parakeet sidecar failed: no answer within")) << r.error().message;
  EXPECT_EQ(runs().size(), 1u);  // not taken for a GPU failure
}

TEST_F(ParakeetSidecarTest, SetupFailuresNameTheirCause) {
  fs::remove(model_ / "joiner.int8.onnx");
  auto missing = transcribe("cuda");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Parakeet model files were not found in " + model_.string());
  // The file is put back because the model files are checked before the launch; otherwise the next
  // call would report them again.
  test::write_file(model_ / "joiner.int8.onnx", "w");

  options_.program = tmp_.path() / "no-such-program.exe";
  auto launch = transcribe("cuda");
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().message, "Failed to launch the Parakeet sidecar process");
  // The fixed message hides the system's reason, so the underlying error has to stay attached as
  // the cause.
  EXPECT_TRUE(launch.error().cause);
}

TEST_F(ParakeetSidecarTest, LogLinesCarryNoFullPaths) {
  fake("QUELBY_FAKE_PARAKEET_STDERR", ("cannot read " + model_.string() + "/x\\n").c_str());
  fake("QUELBY_FAKE_PARAKEET_EXIT", "1");
  test::LogCapture logs;
  ASSERT_FALSE(transcribe("cpu"));
  // Both log lines must be present first, or the search for the path below would succeed on an
  // empty log. Seven is the count without hot words.
  ASSERT_GE(logs.count("Spawning sherpa-onnx-cli with 7 args"), 1u);
  ASSERT_GE(logs.count("Full stderr"), 1u);
  EXPECT_EQ(logs.text().find(tmp_.path().string()), std::string::npos) << logs.text();
}

}  // namespace
}  // namespace quelby::stt_local
