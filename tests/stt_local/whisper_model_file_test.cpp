// Model files that are damaged, cut short or not models at all: each is
// refused with a clear error before whisper.cpp reads it, and nothing
// crashes. A model of a size no catalogue entry has still loads.
#include "stt_local/whisper_model_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "gen_whisper_model/gen_whisper_model.h"
#include "stt_local/whisper_context_cache.h"
#include "stt_local/whisper_engine.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A failure is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value. The caller gets empty bytes in that case and must check for them.
Bytes model_file_bytes() {
  auto bytes = tools::whisper_test_model_bytes(tools::WhisperModelSpec{});
  EXPECT_TRUE(bytes) << bytes.error().message;
  return bytes ? *bytes : Bytes{};
}

// Copies the four bytes in the machine's own byte order, at an offset that need not be aligned.
// Nothing checks the range, so the caller must keep at + 4 within the buffer.
void put_i32(Bytes& b, std::size_t at, std::int32_t v) { std::memcpy(b.data() + at, &v, 4); }

void write_bytes(const fs::path& p, const Bytes& b) {
  // Opening without append mode empties an existing file, so one path can serve many cases without
  // bytes left over from a longer one.
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Where the first tensor record starts: its name follows three header words
// and its two dimensions.
std::size_t first_tensor_at(const Bytes& b) {
  const std::string_view name = "encoder.positional_embedding";
  const auto it = std::search(b.begin(), b.end(), name.begin(), name.end());
  EXPECT_NE(it, b.end());
  // Five words of four bytes come before the name: 3 header words + 2 dimensions = 20 bytes. A
  // name found at offset 1020 would mean a record starting at 1000.
  return static_cast<std::size_t>(it - b.begin()) - 20;
}

TEST(WhisperModelFile, RefusesDamagedFilesWithTheReason) {
  const Bytes good = model_file_bytes();
  ASSERT_FALSE(good.empty());
  const std::size_t tensors = first_tensor_at(good);
  struct Case {
    std::string name;
    Bytes bytes;
    std::string reason;
  };
  // Keeps the first n bytes, so n must not be larger than the good file.
  const auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
  // Patches one word in a fresh copy, so each case carries a single damage. Offsets such as 4, 16,
  // 20 and 36 lie in the hyper-parameters. Those counted from `tensors` lie in the first tensor
  // record: +0 is its number of dimensions, +8 its type and +12 its first dimension.
  const auto with = [&](std::size_t at, std::int32_t v) {
    Bytes b = good;
    put_i32(b, at, v);
    return b;
  };
  // The file size alone tells nothing about most of these; the check has to walk through the parts
  // in order. With word 36 set to 2 the file asks for one more layer of 24 tensors, so the
  // expected number rises from 50 to 74 while the file still holds 50.
  std::vector<Case> cases = {
      {"empty", {}, "bad magic"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, "bad magic"},
      {"a WAV file", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "bad magic"},
      {"cut in the hyper-parameters", cut(30), "ends inside the hyper-parameters"},
      {"cut in the mel filters", cut(2000), "ends inside the mel filters"},
      {"cut in the vocabulary", cut(70000), "vocabulary is cut short"},
      // whisper.cpp takes a file without tensors for a test model and loads it.
      {"cut before the tensors", cut(tensors), "holds 0 tensors where its hyper-parameters call for 50"},
      {"cut in a tensor", cut(good.size() / 2), "ends inside tensor"},
      {"last byte missing", cut(good.size() - 1), "ends inside tensor"},
      {"cut in a tensor header", cut(tensors + 7), "ends inside a tensor header"},
      {"layers out of range", with(20, 100000), "hyper-parameters out of range"},
      {"negative vocabulary", with(4, -5), "hyper-parameters out of range"},
      {"heads not dividing the width", with(16, 3), "hyper-parameters out of range"},
      {"more layers than tensors", with(36, 2), "where its hyper-parameters call for 74"},
      {"five dimensions", with(tensors, 5), "malformed header"},
      {"unknown tensor type", with(tensors + 8, 999), "malformed header"},
      {"a huge dimension", with(tensors + 12, 0x7fffffff), "dimension out of range"},
  };
  test::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = tmp / "model.bin";
    write_bytes(p, c.bytes);
    // The check names the exact reason, while the load of the same file below answers with one
    // general message. Both must refuse every case.
    auto checked = whisper_model_file_check(p);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().message.find(c.reason), std::string::npos) << checked.error().message;
    auto loaded = whisper_context_from_file(p, HardwareProfile{});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "Failed to load Whisper model");
  }
  // The file still holds the last case of the loop, the huge dimension: content that is wrong
  // gives Parse, whereas a path that cannot be read as a file gives Io.
  EXPECT_TRUE(whisper_model_file_check(tmp / "model.bin").error().kind == core::ErrorKind::Parse);
  EXPECT_EQ(whisper_model_file_check(tmp / "missing.bin").error().kind, core::ErrorKind::Io);
  EXPECT_EQ(whisper_model_file_check(tmp.path()).error().kind, core::ErrorKind::Io) << "a folder";
}

TEST(WhisperModelFile, TheCauseOfARefusedLoadIsLogged) {
  test::TempDir tmp;
  write_bytes(tmp / "model.bin", Bytes{'n', 'o', 'p', 'e'});
  test::LogCapture log;
  log.clear();  // lines held from earlier tests
  // The caller sees only the general load error, so the log is the one place where the reason can
  // be found.
  ASSERT_FALSE(whisper_context_from_file(tmp / "model.bin", HardwareProfile{}));
  EXPECT_EQ(log.count("bad magic"), 1u) << log.text();
}

TEST(WhisperModelFile, GeneratedModelsOfAnySizeLoad) {
  tools::WhisperModelSpec odd;  // three and two blocks: no real model has these
  // The width has to stay a multiple of the heads, here 32 / 4 = 8, because the check refuses a
  // model where it is not.
  odd.n_state = 32;
  odd.n_head = 4;
  odd.n_audio_layer = 3;
  odd.n_text_layer = 2;
  for (const auto& spec : {tools::WhisperModelSpec{}, odd}) {
    const fs::path file = test::generated_whisper_model(spec);
    EXPECT_TRUE(whisper_model_file_check(file)) << whisper_model_file_check(file).error().message;
    auto context = whisper_context_from_file(file, HardwareProfile{});
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_TRUE(*context);
    // Making a decoding state as well shows that the loaded context can be put to work, not merely
    // that the file was read.
    EXPECT_TRUE(whisper_state_new(*context));
  }
}

TEST(WhisperModelFile, LibraryOutputGoesToOurLogNotStandardError) {
  test::LogCapture log;
  log.clear();  // lines held from earlier tests
  ::testing::internal::CaptureStderr();
  auto context = whisper_context_from_file(test::random_whisper_model(), HardwareProfile{});
  // Taken back before the ASSERT, which may leave the test early and would then leave standard
  // error redirected for the tests that follow.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(context);
  EXPECT_EQ(err.find("whisper_"), std::string::npos) << err;
  // Shows that the library's lines arrived in the log and were not simply dropped.
  EXPECT_GT(log.count("whisper_model_load"), 0u);
}

// On a machine with more processors than the process may use (taskset,
// a container's CPU set) the engine starts no more threads than it may use.
TEST(WhisperEngine, ThreadCountFollowsTheProcessorsTheProcessMayUse) {
  // One processor must be possible everywhere, so a failure to limit the process to it fails the
  // test. Two may be more than the process is allowed, and then the test is skipped.
  ASSERT_TRUE(test::run_on_processors(1, [] { EXPECT_EQ(whisper_thread_count(), 1); }));
  if (!test::run_on_processors(2, [] { EXPECT_EQ(whisper_thread_count(), 2); }))
    GTEST_SKIP() << "this process may use one processor only";
}

TEST(WhisperEngine, ThreadCountIsTheProcessorsCappedAtFour) {
  // A count of 0 means that the number is unknown, and 2 threads are taken. From 1 to 4 the count
  // is used as it is (3 gives 3), and above that it stays at 4 (64 gives 4).
  for (auto [cpus, threads] : {std::pair{0u, 2}, std::pair{1u, 1}, std::pair{3u, 3}, std::pair{4u, 4},
                               std::pair{8u, 4}, std::pair{64u, 4}})
    EXPECT_EQ(whisper_thread_count_for(cpus), threads) << cpus;
}

}  // namespace
}  // namespace quelby::stt_local
