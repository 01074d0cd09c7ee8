/*
 * Runs the echo-cancelling helper process against a fake program whose behaviour is picked by a
 * mode string, and checks what the caller gets back when it works, stalls, answers late or refuses
 * to end. Played audio goes in as the reference, microphone audio goes in as a batch, and cleaned
 * samples come back in frames of 160. Output left over from one call stays queued in the processor
 * for the next, so the order of calls matters. Shutdown takes ownership of the processor, so
 * anything needed from it has to be read beforehand.
 */
#include "meeting/capture/aec_helper.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/process.h"
#include "host/audio.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::meeting {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The fake helper in one of its modes.
std::shared_ptr<AecProcessor> spawn(const char* mode, AecOptions options = {}) {
  // The variable lives until this function returns, so it is set while the helper starts and takes
  // its copy of the environment.
  test::ScopedEnvVar m("QUELBY_FAKE_AEC_MODE", std::string(mode));
  return meeting_aec_spawn(QUELBY_FAKE_AEC_HELPER, options);
}

std::vector<float> aec_tone(std::size_t n, float amplitude = 0.3f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(float(i) * 0.07f);
  return v;
}

double aec_rms(std::span<const float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return v.empty() ? 0.0 : std::sqrt(s / double(v.size()));
}

TEST(AecHelper, SampleConversions) {
  // Input is clamped to one either way, scaled by 32767 and cut towards zero: 0.5 gives 16383.5,
  // hence 16383. The way back divides by 32768, so a round trip is not exact.
  EXPECT_EQ(aec_sample_to_i16(1.5f), 32767);
  EXPECT_EQ(aec_sample_to_i16(-1.5f), -32767);
  EXPECT_EQ(aec_sample_to_i16(0.5f), 16383);
  EXPECT_EQ(aec_sample_to_i16(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(aec_sample_from_i16(16384), 0.5f);
}

TEST(AecHelper, CleanedOrRaw) {
  const std::vector<float> raw(400, 1.0f);
  EXPECT_EQ(aec_cleaned_or_raw(raw, {}), raw);
  EXPECT_EQ(aec_cleaned_or_raw(raw, std::vector<float>(199, 0.0f)), raw);  // below n / 2
  // Exactly half is enough: the 200 cleaned samples replace the start and the raw ones fill
  // positions 200 to 399. Cleaned audio longer than the raw input is cut to the raw length, as the
  // next case shows with 160 against 100.
  auto used = aec_cleaned_or_raw(raw, std::vector<float>(200, 0.0f));
  ASSERT_EQ(used.size(), 400u);
  EXPECT_EQ(used[199], 0.0f);
  EXPECT_EQ(used[200], 1.0f);
  const std::vector<float> small(100, 1.0f);
  EXPECT_EQ(aec_cleaned_or_raw(small, std::vector<float>(160, 0.0f)), std::vector<float>(100, 0.0f));
}

TEST(AecHelper, MissingProgramIsNoHelper) {
  test::LogCapture logs;
  EXPECT_EQ(meeting_aec_spawn("/nonexistent/meeting-aec-helper-win32-x64.exe"), nullptr);
  EXPECT_EQ(logs.count("[meeting_aec] binary not found at /nonexistent/meeting-aec-helper-win32-x64.exe, AEC disabled"),
            1u);
}

TEST(AecHelper, FramesPendingAcrossCallsAndLargeBatches) {
  auto aec = spawn("");
  ASSERT_NE(aec, nullptr);
  // A hundred samples do not fill a frame of 160, so they wait in the processor. The second call
  // brings the total to 200: one frame goes out and 40 samples stay pending.
  EXPECT_TRUE(meeting_aec_process_batch(*aec, aec_tone(100)).empty());
  EXPECT_EQ(meeting_aec_process_batch(*aec, aec_tone(100)).size(), 160u);
  // A thousand frames in one call: written and collected in bounded batches.
  meeting_aec_push_reference(*aec, aec_tone(160000));
  EXPECT_EQ(meeting_aec_process_batch(*aec, aec_tone(160000)).size(), 160000u);
  EXPECT_TRUE(meeting_aec_shutdown(std::move(aec)).empty());
}

// Played speech reaching the microphone through the room leaves it cleaned.
TEST(AecHelper, PlayedSpeechLeavesTheMicrophone) {
  test::TempDir tmp;
  auto made = core::run_capture({"espeak-ng", "-w", (tmp / "s.wav").string(),
                                 "Good morning everyone, let us go through the plan for the release next week."},
                                30s);
  ASSERT_TRUE(made && made->status.success());
  auto wav = host::read_wav_first_channel(tmp / "s.wav");
  ASSERT_TRUE(wav);
  // The far end at 16 kHz, repeated to 12 s; the microphone hears it 10 ms later at 0.6.
  std::vector<float> far;
  const double step = double(wav->sample_rate) / 16000.0;
  // The inner loop checks the length too, so the result is exactly 192000 samples. The one-second
  // slices further down rely on that to stay in bounds.
  while (far.size() < 12 * 16000) {
    for (double p = 0; p < double(wav->first_channel.size()) && far.size() < 12 * 16000; p += step)
      far.push_back(wav->first_channel[std::size_t(p)]);
  }
  std::vector<float> mic(far.size(), 0.0f);
  for (std::size_t i = 160; i < far.size(); ++i) mic[i] = 0.6f * far[i - 160];
  auto aec = spawn("");
  ASSERT_NE(aec, nullptr);
  std::vector<float> cleaned;
  for (std::size_t at = 0; at < far.size(); at += 16000) {
    // The reference for a second goes in ahead of the microphone audio of that second, so the
    // helper already has what was played when the echo arrives.
    meeting_aec_push_reference(*aec, std::span<const float>(far).subspan(at, 16000));
    auto out = meeting_aec_process_batch(*aec, std::span<const float>(mic).subspan(at, 16000));
    cleaned.insert(cleaned.end(), out.begin(), out.end());
  }
  ASSERT_EQ(cleaned.size(), mic.size());
  // Only the last six seconds are measured, which leaves the canceller the first six to adapt.
  const auto tail = std::span<const float>(mic).subspan(6 * 16000);
  const auto tail_cleaned = std::span<const float>(cleaned).subspan(6 * 16000);
  EXPECT_LT(aec_rms(tail_cleaned), 0.3 * aec_rms(tail)) << aec_rms(tail_cleaned) << " vs " << aec_rms(tail);
}

TEST(AecHelper, HelpersThatDoNotConfirmAreAbandonedAndEnded) {
  for (const char* mode : {"error", "silent", "late"}) {
    SCOPED_TRACE(mode);
    test::LogCapture logs;
    const auto start = Clock::now();
    EXPECT_EQ(spawn(mode, {.start_wait = 700ms}), nullptr);
    EXPECT_EQ(logs.count("[meeting_aec] did not start within timeout, AEC disabled"), 1u);
    EXPECT_LT(Clock::now() - start, 3s);
  }
  // A flood of status lines before the start does not hide it.
  auto flooded = spawn("flood", {.start_wait = 10s});
  EXPECT_NE(flooded, nullptr);
}

TEST(AecHelper, StalledHelperGivesPartialOutput) {
  test::LogCapture logs;
  auto aec = spawn("stall:120");
  ASSERT_NE(aec, nullptr);
  const auto start = Clock::now();
  // 300 frames go in and the helper answers 120 of them: 120 times 160 is the 19200 samples
  // expected. What arrived before the timeout is returned, not thrown away.
  const auto out = meeting_aec_process_batch(*aec, aec_tone(300 * 160));
  EXPECT_EQ(out.size(), 19200u);
  EXPECT_LT(Clock::now() - start, 3500ms + 500ms);
  EXPECT_EQ(logs.count("[meeting_aec] timeout waiting for cleaned frame"), 1u);
}

TEST(AecHelper, BadFrameLengthsStopTheReaderAndCallsReturnAtOnce) {
  for (const char* mode : {"len0", "len319"}) {
    SCOPED_TRACE(mode);
    auto aec = spawn(mode);
    ASSERT_NE(aec, nullptr);
    EXPECT_TRUE(meeting_aec_process_batch(*aec, aec_tone(160)).empty());
    // The first call is not timed, as it may still be waiting when the bad length arrives. By the
    // second the reader has stopped, so ten frames must come back empty in less than the wait for
    // a single frame.
    const auto start = Clock::now();
    EXPECT_TRUE(meeting_aec_process_batch(*aec, aec_tone(1600)).empty());
    EXPECT_LT(Clock::now() - start, 150ms);
  }
}

TEST(AecHelper, LateFrameOpensTheNextResult) {
  test::TempDir dir;
  auto aec = spawn(("hold:" + (dir / "answer").string()).c_str());
  ASSERT_NE(aec, nullptr);
  EXPECT_TRUE(meeting_aec_process_batch(*aec, aec_tone(160)).empty());  // gave up after 200 ms
  test::write_file(dir / "answer", "");  // the helper answers, late
  // The late frame must be in the queue before the next call, or that call could return its own
  // frame and prove nothing.
  ASSERT_TRUE(test::eventually([&] { return aec->cleaned->size() > 0; }));
  const auto next = meeting_aec_process_batch(*aec, aec_tone(160));
  EXPECT_EQ(next.size(), 160u);  // the first call's frame, arrived late
}

TEST(AecHelper, EndingHelpers) {
  // One that already exited: the end returns at once.
  auto gone = spawn("exit");
  ASSERT_NE(gone, nullptr);
  // A failed status query counts as "not exited yet" here, so the polling goes on.
  ASSERT_TRUE(test::eventually([&] { return gone->process.try_wait().value_or(std::nullopt).has_value(); }));
  const auto start = Clock::now();
  EXPECT_TRUE(meeting_aec_shutdown(std::move(gone)).empty());
  EXPECT_LT(Clock::now() - start, 1s);

  // One that ignores the end of its input is ended after the drain.
  auto hung = spawn("ignore_eof", {.drain_wait = 300ms, .exit_grace = 200ms});
  ASSERT_NE(hung, nullptr);
  EXPECT_EQ(meeting_aec_process_batch(*hung, aec_tone(320)).size(), 320u);
  // The pid is read before the processor is moved away. Signal 0 delivers nothing and only asks
  // whether the process exists; an exited child that nobody has waited for would still be found,
  // so the check also shows it was reaped.
  const pid_t pid = hung->process.pid();
  EXPECT_TRUE(meeting_aec_shutdown(std::move(hung)).empty());
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(AecHelper, AWriteTheHelperNeverTakesTimesOut) {
  test::LogCapture logs;
  auto aec = spawn("no_read", {.write_timeout = 300ms});
  ASSERT_NE(aec, nullptr);
  const auto start = Clock::now();
  meeting_aec_push_reference(*aec, aec_tone(160 * 2000));  // far more than a pipe holds
  // Waiting 300 ms for each of the 2000 frames would take ten minutes. The short limit and the
  // single log line show that the push gives up at the first failed write.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(logs.count("[meeting_aec] stdin write error (system frame)"), 1u);
  EXPECT_TRUE(meeting_aec_process_batch(*aec, aec_tone(1600)).empty());
}

}  // namespace
}  // namespace quelby::meeting
