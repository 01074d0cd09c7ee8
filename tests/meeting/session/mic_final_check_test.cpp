/*
 * Checks the verdicts on microphone finals against synthetic 12 s tracks: speech as the playback,
 * a filtered copy of it as bleed, faint noise, the user's voice and a click. The tracks are built
 * once, on first use, and shared read-only by the tests; building them runs sox, so it must be
 * installed. Each row of the large table is judged twice, once on whole tracks in memory and once
 * through a reader that hands out ranges, and both must agree. The last test mixes these tracks
 * into one microphone and runs a list of finals through the finalisation's filter.
 */
#include "meeting/session/mic_final_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/process.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/session/meeting_finalize.h"
#include "meeting/session/meeting_shell.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

constexpr std::size_t kTrack = 16000 * 12;  // 12 s at 16 kHz

// The playback: one sentence from 1 s on, silence elsewhere.
std::vector<float> system_track() {
  // The track keeps its full length however long the spoken sentence is: the copy starts at sample
  // 16000 and stops at whichever ends first, the voice or the track.
  std::vector<float> t(kTrack, 0.0f);
  const auto& voice = test_session::spoken("Thanks everyone, let us meet again next week to review the plan.");
  for (std::size_t i = 0; i < voice.size() && 16000 + i < kTrack; ++i) t[16000 + i] = voice[i];
  return t;
}

// The loudspeakers heard by the microphone: the playback through sox,
// quieter and without its highs.
std::vector<float> sox_bleed(const std::vector<float>& system) {
  test::TempDir tmp;
  const auto in = tmp / "system.wav";
  const auto out = tmp / "bleed.wav";
  auto written = write_meeting_wav(in, system);
  EXPECT_TRUE(written);
  // A gain of -9 dB leaves about 0.35 of the amplitude, and the low-pass at 3400 Hz takes the
  // highs, so the copy follows the playback without being equal to it.
  auto r = core::run_capture({"sox", in.string(), out.string(), "gain", "-9", "lowpass", "3400"}, std::chrono::seconds(30));
  EXPECT_TRUE(r && r->status.success()) << "sox";
  auto bleed = read_meeting_wav_16k(out);
  EXPECT_TRUE(bleed);
  // EXPECT does not leave the function, so a failed sox run still returns a track of the right
  // length. It is silent, and the bleed rows then fail as well.
  return bleed ? *bleed : std::vector<float>(system.size(), 0.0f);
}

struct CheckTracks {
  std::vector<float> system = system_track();
  // Members are initialised in the order they are declared, and bleed is made from system, so
  // system must stay above it.
  std::vector<float> bleed = sox_bleed(system);
  std::vector<float> quiet_noise;  // a microphone far below the playback
  std::vector<float> own_voice;    // the user speaking while nothing plays
  std::vector<float> blip;         // one short click in silence
  CheckTracks() {
    // The fixed seed gives the same noise on each run, so a verdict near a threshold does not
    // change from run to run.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    quiet_noise.resize(kTrack);
    for (float& x : quiet_noise) x = noise(rng);
    own_voice.assign(kTrack, 0.0f);
    const auto& voice = test_session::spoken("I will send the draft to the whole team tonight.");
    // Sample 112000 is 7 s at 16 kHz, which is where the rows that judge the user's speech begin.
    for (std::size_t i = 0; i < voice.size() && 112000 + i < kTrack; ++i) own_voice[112000 + i] = 0.6f * voice[i];
    blip.assign(kTrack, 0.0f);
    // 160 samples are 10 ms: the click covers 8000 to 8010 ms, inside the 7900 to 9500 ms window
    // of the rows that use it.
    for (std::size_t i = 0; i < 160; ++i) blip[8 * 16000 + i] = 0.05f;
  }
};

const CheckTracks& tracks() {
  // Built on the first call and kept for the whole run, so the voices and sox are paid for once.
  static const CheckTracks t;
  return t;
}

// The two tracks as the session reads them back: ranges cut to each
// track, the longest one asked for kept.
struct Reader {
  const std::vector<float>& mic;
  const std::vector<float>& system;
  std::uint64_t longest = 0;

  TrackReader reader() {
    // The function returned holds a pointer to this Reader, which must stay in place and alive
    // while the function is used.
    return [this](TrackChannel c, std::uint64_t from, std::uint64_t to) {
      const auto& track = c == TrackChannel::Mic ? mic : system;
      // Measured before the range is cut to the track, so an oversized request shows even where
      // little comes back. The test on to > from keeps the unsigned difference from wrapping.
      longest = std::max(longest, to > from ? to - from : 0);
      to = std::min<std::uint64_t>(to, track.size());
      return from < to ? std::vector<float>(track.begin() + std::ptrdiff_t(from), track.begin() + std::ptrdiff_t(to))
                       : std::vector<float>{};
    };
  }
};

TEST(MicFinalCheck, DropsBleedDominanceSilenceAndArtefactsAndKeepsTheUsersSpeech) {
  const auto& t = tracks();
  const std::vector<float> silence(kTrack, 0.0f);
  // A missing cause means the final is kept. Times are milliseconds: 1200 to 3800 lies after the
  // playback's start at 1000, and 20000 lies past the 12000 ms tracks. The rows that end near the
  // largest 64-bit value would overflow if turned into samples by a plain multiplication by 16.
  const struct {
    const char* what;
    const std::vector<float>* mic;
    std::uint64_t start_ms, end_ms;
    const char* text;
    const char* language;
    std::optional<std::string_view> cause;
  } cases[] = {
      {"sox bleed of the playback", &t.bleed, 1200, 3800, "let us meet again next week", "en", kCauseBleedCorrelation},
      {"a quiet microphone under loud playback", &t.quiet_noise, 1200, 3800, "meet again", "en", kCauseSystemDominant},
      {"digital silence", &silence, 8500, 10000, "hello there", "en", kCauseMicSilenceFloor},
      {"an outro over a click", &t.blip, 7900, 9500, "Thank you for watching!", "en-US", kCauseMicContentHallucination},
      {"the French outro", &t.blip, 7900, 9500, "Sous-titres réalisés par la communauté d'Amara.org", "fr_FR",
       kCauseMicContentHallucination},
      {"spelled letters in any language", &t.blip, 7900, 9500, "A-B-C-D", "auto", kCauseMicContentHallucination},
      {"the vendor's name", &t.blip, 7900, 9500, "Transcribed by ElevenLabs", "de", kCauseMicContentHallucination},
      {"an outro with no language to judge", &t.blip, 7900, 9500, "Thank you for watching!", "auto", std::nullopt},
      {"an ordinary line over a click", &t.blip, 7900, 9500, "Let me check.", "en", std::nullopt},
      {"the user's own speech", &t.own_voice, 7000, 10000, "I will send the draft tonight", "en", std::nullopt},
      {"an outro over real speech", &t.own_voice, 7000, 10000, "Thank you for watching", "en", std::nullopt},
      {"start equals end", &silence, 9000, 9000, "hello", "en", std::nullopt},
      {"past the tracks", &silence, 20000, 21000, "hello", "en", std::nullopt},
      {"far past the tracks", &t.bleed, std::numeric_limits<std::uint64_t>::max() - 5,
       std::numeric_limits<std::uint64_t>::max(), "x", "en", std::nullopt},
      {"bleed from the first sample", &t.bleed, 100, 3800, "let us meet again", "en", kCauseBleedCorrelation},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(realtime_mic_final_check(*c.mic, t.system, c.start_ms, c.end_ms, c.text, c.language), c.cause) << c.what;
    // Read back from the tracks' files, only the windows around the final
    // are read, with the same verdict.
    Reader read{*c.mic, t.system};
    EXPECT_EQ(realtime_mic_final_check_read(read.reader(), c.start_ms, c.end_ms, c.text, c.language), c.cause) << c.what;
    if (c.start_ms < c.end_ms && c.end_ms < kTrack) {
      // For the final from 1200 to 3800 ms this allows 2600 + 500 = 3100 ms, or 49600 samples, in
      // a single read, against 192000 in the track.
      EXPECT_LE(read.longest, (c.end_ms - c.start_ms + 500) * 16) << c.what;
    }
  }
  // Without a system track only the microphone's own checks run.
  EXPECT_EQ(realtime_mic_final_check(t.bleed, {}, 1200, 3800, "x", "en"), std::nullopt);
  EXPECT_EQ(realtime_mic_final_check(silence, {}, 1000, 2000, "x", "en"), kCauseMicSilenceFloor);
}

// Comparing data() shows that both codes lead to the same table, not just to equal phrases. A
// longer word such as "english" is not cut down to its first two letters.
TEST(MicFinalCheck, StockPhrasesGoByTheCodeBeforeTheRegion) {
  EXPECT_FALSE(stock_phrases_for("en").empty());
  EXPECT_EQ(stock_phrases_for("EN-gb").data(), stock_phrases_for("en").data());
  EXPECT_EQ(stock_phrases_for("fr_CA").data(), stock_phrases_for("fr").data());
  for (const char* none : {"auto", "", "xx", "english"}) EXPECT_TRUE(stock_phrases_for(none).empty()) << none;
}

// The bleed final and the system final share text and times, so only the channel can tell them
// apart.
TEST(MicFinalCheck, FinalisationDropsOnlySuspectMicrophoneFinalsInOrder) {
  const auto& t = tracks();
  auto segment = [](const char* text, const char* channel, std::uint64_t start, std::uint64_t end) {
    TranscriptSegment s;
    s.text = text;
    s.channel = channel;
    s.speaker = channel;
    s.start_ms = start;
    s.end_ms = end;
    return s;
  };
  std::vector<TranscriptSegment> segments = {
      segment("let us meet again", "mic", 1200, 3800),       // bleed
      segment("let us meet again", "system", 1200, 3800),    // the playback itself
      segment("I will send the draft", "mic", 7000, 10000),  // the user
      segment("Thank you for watching", "mic", 10400, 11600),  // over a click only
  };
  std::vector<float> mic = t.bleed;
  // The user's voice is added on top of the bleed, so the final from 7 to 10 s has to survive with
  // both in the microphone.
  for (std::size_t i = 7 * 16000; i < 10 * 16000; ++i) mic[i] += t.own_voice[i];
  // The click starts at 10600 ms, sample 169600, inside the last final's 10400 to 11600 ms. It
  // replaces what the bleed holds there.
  for (std::size_t i = 0; i < 160; ++i) mic[10600 * 16 + i] = 0.05f;
  Reader read{mic, t.system};
  const auto kept = drop_suspect_mic_finals(segments, read.reader(), "en");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].channel, "system");
  EXPECT_EQ(kept[1].text, "I will send the draft");
}

}  // namespace
}  // namespace quelby::meeting
