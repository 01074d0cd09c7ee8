// In-process decodes on generated models. A scripted model says its text in
// its language whatever it hears, so words, the segment join, the
// hallucination drop and the language cache can be checked without real
// weights; a random one checks that any audio decodes without error.
#include "stt_local/whisper_transcribe.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <thread>

#include "core/text.h"
#include "stt_local/whisper_context_cache.h"
#include "stt_local/whisper_engine.h"
#include "stt_local/whisper_release.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;

// Samples per second, so `2 * kRate` samples are two seconds of audio.
constexpr std::size_t kRate = 16000;

// A quiet, non-silent signal: the models do not listen, but the mel and
// the encoder see something.
std::vector<float> murmur(std::size_t samples) {
  // A 220 Hz sine with a peak of 0.05. It starts at sin(0), so `murmur(1)` is a single zero
  // sample.
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = 0.05f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / kRate);
  return out;
}

// EXPECT does not end the test, so a model that fails to load is recorded as a failure and comes
// back as a null reference.
WhisperContextRef load(const fs::path& file) {
  auto context = whisper_context_from_file(file, HardwareProfile{});
  EXPECT_TRUE(context) << context.error().message;
  return context ? *context : nullptr;
}

// GoogleTest builds a new fixture for each test, so the language cache starts empty every time and
// nothing one test detects reaches the next.
class WhisperTranscribeTest : public ::testing::Test {
protected:
  // Decodes given this environment work on the fixture's own cache, which is how `cached()` sees
  // what they stored or cleared. Without `dump` there is no folder, and so no audio is kept.
  WhisperDecodeEnv env(bool dump = false) {
    return WhisperDecodeEnv{language_cache, dump ? std::optional<fs::path>(home.app_dir()) : std::nullopt};
  }
  std::optional<std::string> cached() { return language_cache.get(); }
  fs::path dump_path() const { return home.app_dir() / "quelby-last-empty.wav"; }

  test::WhisperModelsHome home;
  CachedAutoLanguage language_cache;
};

TEST_F(WhisperTranscribeTest, ScriptedWordsComeBackTrimmed) {
  auto context = load(test::scripted_whisper_model("Hello world.", "de"));
  // The model speaks German while the call asks for English; had the decode detected anything,
  // "de" would show up in the cache.
  auto text = whisper_transcribe(env(), context, murmur(2 * kRate), "en", std::nullopt);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "Hello world.");
  EXPECT_FALSE(cached()) << "an explicit language leaves the cache alone";
  EXPECT_EQ(context.use_count(), 1) << "the decode let go of its reference";
}

TEST_F(WhisperTranscribeTest, SegmentsAreJoinedWithOneSpace) {
  // Two 30 s windows: two segments " Hello world." each.
  auto context = load(test::scripted_whisper_model("Hello world."));
  auto text = whisper_transcribe(env(), context, murmur(32 * kRate), "en", std::nullopt);
  ASSERT_TRUE(text) << text.error().message;
  // Each segment's text starts with a space of its own, so plain concatenation would leave one at
  // the front.
  EXPECT_EQ(*text, "Hello world. Hello world.");
}

TEST_F(WhisperTranscribeTest, AutoDetectsOnceThenUsesTheCachedLanguage) {
  auto context = load(test::scripted_whisper_model("Guten Tag.", "de"));
  test::LogCapture log;
  log.clear();  // lines held from earlier tests
  // The first call finds the cache empty, detects and stores "de"; the second has to take it from
  // there. The log is the only witness of which path ran, as both return the same text.
  ASSERT_EQ(whisper_transcribe(env(), context, murmur(kRate * 2), "auto", std::nullopt), "Guten Tag.");
  EXPECT_EQ(cached(), "de");
  EXPECT_EQ(log.count("[Quelby] Auto-detected language: de"), 1u);
  ASSERT_EQ(whisper_transcribe(env(), context, murmur(kRate * 2), "auto", std::nullopt), "Guten Tag.");
  EXPECT_EQ(log.count("[Quelby] Using cached language: de"), 1u);
  EXPECT_EQ(log.count("Auto-detected language"), 1u) << "not detected again";
}

TEST_F(WhisperTranscribeTest, TheLibraryHearsTheLanguageTheModelSpeaks) {
  auto context = load(test::scripted_whisper_model("Bonjour.", "fr"));
  WhisperStatePtr state = whisper_state_new(context);
  ASSERT_TRUE(state);
  // Detection by itself takes no cache, only a context and a decoding state to run on.
  EXPECT_EQ(whisper_detect_language(context, *state, murmur(kRate)), "fr");
}

TEST_F(WhisperTranscribeTest, AnEmptyLanguageIsLeftToTheLibrary) {
  auto context = load(test::scripted_whisper_model("Hello world.", "de"));
  // An empty language is not "auto": the decode works, but nothing is stored for later calls.
  auto text = whisper_transcribe(env(), context, murmur(2 * kRate), "", std::nullopt);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "Hello world.");
  EXPECT_FALSE(cached());
}

TEST_F(WhisperTranscribeTest, AnEmptyResultOnAutoForgetsTheLanguageAndKeepsTheAudioOnlyWhenAsked) {
  auto context = load(test::scripted_whisper_model(""));
  const auto audio = murmur(8000);
  {
    // With a language already cached, auto skips detection. The empty result then counts against
    // that cached language, which is dropped so that the next auto decode detects afresh.
    language_cache.set("de");
    test::LogCapture log;
    log.clear();  // lines held from earlier tests
    auto text = whisper_transcribe(env(true), context, audio, "auto", std::nullopt);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "");
    EXPECT_FALSE(cached());
    EXPECT_EQ(log.count("[Quelby] Empty result on cached language; invalidating cache."), 1u);
    EXPECT_EQ(log.count("[Quelby] Whisper produced empty text from 8000 samples ("), 1u) << log.text();
    EXPECT_EQ(log.count("Dumping audio to "), 1u) << log.text();
    // The caller's samples only, not the zeros the decode was given.
    ASSERT_TRUE(fs::exists(dump_path()));
    // A 44-byte WAV header and two bytes per sample: 44 + 2 * 8000 = 16044. Padding written along
    // with the speech would make the file larger.
    EXPECT_EQ(fs::file_size(dump_path()), 44u + 2 * 8000);
    struct stat st {};
    ASSERT_EQ(::stat(dump_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the user's speech";
  }
  {
    // The file from the block above has to go first, or the check that nothing was dumped would
    // find it.
    fs::remove(dump_path());
    language_cache.set("fr");
    test::LogCapture log;
    log.clear();  // lines held from earlier tests
    EXPECT_EQ(whisper_transcribe(env(false), context, audio, "de", std::nullopt), "");
    EXPECT_EQ(cached(), "fr") << "only auto decodes touch the cache";
    EXPECT_FALSE(fs::exists(dump_path())) << "no diagnostics asked for: nothing kept";
    EXPECT_EQ(log.count("[Quelby] Whisper produced empty text from 8000 samples"), 1u);
    EXPECT_EQ(log.count("Dumping"), 0u);
  }
}

TEST_F(WhisperTranscribeTest, TheDumpFolderIsTheProgramsOwnAndOnlyWithDiagnostics) {
  // Level names are matched without regard to case, as "DEBUG" shows; only debug and trace yield a
  // folder.
  for (auto [level, dumps] : {std::pair{"info", false}, std::pair{"warn", false}, std::pair{"debug", true},
                              std::pair{"trace", true}, std::pair{"DEBUG", true}}) {
    const auto folder = whisper_empty_audio_folder(level);
    EXPECT_EQ(folder.has_value(), dumps) << level;
    if (folder) {
      EXPECT_EQ(*folder, home.app_dir()) << level;
    }
  }
}

TEST_F(WhisperTranscribeTest, AFailedDumpChangesNothingButTheLog) {
  auto context = load(test::scripted_whisper_model(""));
  test::write_file(home.root() / "blocker", "a file where the folder should be");
  test::LogCapture log;
  log.clear();  // lines held from earlier tests
  // The dump folder's path is taken by a regular file, so it cannot be created. The decode must
  // still return its empty text as a success and only log the problem.
  WhisperDecodeEnv e{language_cache, home.root() / "blocker"};
  EXPECT_EQ(whisper_transcribe(e, context, murmur(kRate * 2), "en", std::nullopt), "");
  EXPECT_EQ(log.count("[Quelby] Failed to dump audio: Failed to create "), 1u) << log.text();
}

TEST_F(WhisperTranscribeTest, AVeryShortInputIsPaddedRatherThanSkipped) {
  // The library skips inputs under 100 ms; one sample still decodes.
  auto context = load(test::scripted_whisper_model("Hello world."));
  // 100 ms is 1600 samples, so 1599 is just under the library's limit. The last two lengths sit on
  // either side of the padding threshold, where an off-by-one would show.
  for (std::size_t n : {std::size_t{1}, std::size_t{1599}, kWhisperMinSamples - 1, kWhisperMinSamples}) {
    auto text = whisper_transcribe(env(), context, murmur(n), "en", std::nullopt);
    ASSERT_TRUE(text) << n << ": " << text.error().message;
    EXPECT_EQ(*text, "Hello world.") << n;
  }
}

TEST_F(WhisperTranscribeTest, NoSamplesFailsWithoutDetectingALanguage) {
  auto context = load(test::scripted_whisper_model("Hello world.", "de"));
  // Both ways of choosing a language must fail alike. Under "auto" the check for samples has to
  // come before detection, or a language would be left in the cache for audio that never existed.
  for (const char* language : {"en", "auto"}) {
    auto text = whisper_transcribe(env(), context, {}, language, std::nullopt);
    ASSERT_FALSE(text) << language;
    EXPECT_EQ(text.error().message, "Whisper transcription failed");
  }
  EXPECT_FALSE(cached());
  WhisperStatePtr state = whisper_state_new(context);
  // The segment variant is called directly with its own state and must refuse empty audio too.
  auto segments = whisper_full_transcribe(env(), context, *state, {}, "en", std::nullopt);
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error().message, "Whisper transcription failed");
}

TEST_F(WhisperTranscribeTest, NulBytesInTheLanguageOrPromptAreRefused) {
  auto context = load(test::scripted_whisper_model("Hello world."));
  // The lengths are given because a string built from the bare literal would end at the first NUL:
  // 3 is "e", NUL, "n", and 13 is 6 + 1 + 6.
  const std::string language("e\0n", 3), prompt("Quelby\0Kanban", 13);
  const auto audio = murmur(kRate);
  // The library takes C strings, which end at the first NUL: "e\0n" would be read as "e" and a
  // prompt cut short, so both are refused instead of being altered silently.
  EXPECT_EQ(whisper_transcribe(env(), context, audio, language, std::nullopt).error().message,
            "Language contains null byte");
  EXPECT_EQ(whisper_transcribe(env(), context, audio, "en", prompt).error().message,
            "Initial prompt contains null byte");
  WhisperStatePtr state = whisper_state_new(context);
  EXPECT_EQ(whisper_full_transcribe(env(), context, *state, audio, language, std::nullopt).error().message,
            "Language contains null byte");
  EXPECT_EQ(whisper_full_transcribe(env(), context, *state, audio, "en", prompt).error().message,
            "Initial prompt contains null byte");
}

TEST_F(WhisperTranscribeTest, AnInitialPromptIsAccepted) {
  auto context = load(test::scripted_whisper_model("Hello world."));
  EXPECT_EQ(whisper_transcribe(env(), context, murmur(kRate), "en", "Quelby, Kanban"), "Hello world.");
  EXPECT_EQ(whisper_transcribe(env(), context, murmur(kRate), "en", ""), "Hello world.") << "empty means none";
}

TEST_F(WhisperTranscribeTest, InventedTextIsDroppedAndNotKept) {
  auto context = load(test::scripted_whisper_model("Thank you for watching."));
  // Seeded so that the last check can tell a cache that was kept from one that was emptied.
  language_cache.set("en");
  test::LogCapture log;
  log.clear();  // lines held from earlier tests
  // The outcome is an empty text, yet it is not treated as an empty result: the model did say
  // something and it was dropped afterwards. So no audio is dumped even though a folder was given,
  // and the cached language stays.
  auto text = whisper_transcribe(env(true), context, murmur(kRate * 2), "auto", std::nullopt);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "");
  EXPECT_EQ(log.count("Whisper output dropped dropped_by=known_hallucination"), 1u) << log.text();
  EXPECT_EQ(log.count("Thank you"), 0u) << "transcripts reach the log as counts only";
  EXPECT_FALSE(fs::exists(dump_path()));
  EXPECT_EQ(cached(), "en");
}

TEST_F(WhisperTranscribeTest, TheLanguageChoiceAndItsCache) {
  test::LogCapture log;
  log.clear();  // lines held from earlier tests
  // Counts how often a detector is really called; the returned language alone would not show
  // whether it came from the cache.
  int detections = 0;
  const auto fails = [&] {
    ++detections;
    return core::Result<std::string>(core::fail(core::ErrorKind::Internal, "lang_detect call failed"));
  };
  const auto hears_it = [&] {
    ++detections;
    return core::Result<std::string>("it");
  };
  // English is used for this one decode but not stored. A cached fallback would keep later auto
  // decodes on English after a single failure.
  EXPECT_EQ(whisper_choose_language(language_cache, "auto", fails, true), "en");
  EXPECT_FALSE(cached());
  EXPECT_EQ(log.count("[Quelby] Language auto-detect failed (lang_detect call failed); falling back to English."), 1u);
  EXPECT_EQ(whisper_choose_language(language_cache, "auto", hears_it, true), "it") << "detected again";
  EXPECT_EQ(whisper_choose_language(language_cache, "auto", hears_it, true), "it");
  // One failed detection and one successful one; the third call was answered from the cache.
  EXPECT_EQ(detections, 2);
  // Only the exact word "auto" asks for detection. Anything else, even "Auto" or "auto " with a
  // trailing space, is passed through unchanged and leaves the cache alone.
  for (const char* other : {"de", "", "Auto", "auto "}) {
    EXPECT_EQ(whisper_choose_language(language_cache, other, fails, true), other);
    EXPECT_EQ(cached(), "it");
  }
  EXPECT_EQ(detections, 2);
}

TEST_F(WhisperTranscribeTest, ConcurrentAutoDecodesShareOneDetection) {
  auto context = load(test::scripted_whisper_model("Hej.", "sv"));
  test::LogCapture log;
  log.clear();  // lines held from earlier tests
  constexpr int kThreads = 4;
  // Holds the threads until all four have arrived, so that they meet the empty cache together and
  // compete for the detection.
  std::barrier start(kThreads);
  std::vector<std::string> texts(kThreads);
  {
    // The inner block ends the life of the threads: each jthread joins in its destructor, so
    // `texts` is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto t = whisper_transcribe(env(), context, murmur(kRate), "auto", std::nullopt);
        // Each thread writes only its own element of a vector sized beforehand, so no lock is
        // needed. An error is stored as text and shows up in the comparison.
        texts[static_cast<std::size_t>(i)] = t ? *t : "error: " + t.error().message;
      });
    }
  }
  for (const auto& t : texts) EXPECT_EQ(t, "Hej.");
  EXPECT_EQ(log.count("[Quelby] Auto-detected language: sv"), 1u);
  // One thread detects and the other three wait for its answer. If looking up and detecting were
  // separate steps without a lock between threads, several could find the cache empty and detect.
  EXPECT_EQ(log.count("[Quelby] Using cached language: sv"), static_cast<std::size_t>(kThreads - 1));
}

TEST_F(WhisperTranscribeTest, DecodingStatesAreReusedButNeverShared) {
  auto context = load(test::scripted_whisper_model("Hello world."));
  // Kept only to compare addresses; it is never dereferenced, since the state behind it is owned
  // elsewhere.
  whisper_state* first = nullptr;
  {
    WhisperStatePtr a = whisper_state_new(context);
    WhisperStatePtr b = whisper_state_new(context);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get()) << "two decodes at once get two states";
    // The order of the resets decides the outcome: `a` goes back first and takes the idle place,
    // so `b` finds it filled. Swapped, `b` would be the one kept and the address check below would
    // fail.
    first = a.get();
    a.reset();  // kept idle
    b.reset();  // one idle state is enough: freed
  }
  WhisperStatePtr again = whisper_state_new(context);
  EXPECT_EQ(again.get(), first) << "the idle one is taken";
  // Handed back before the decodes, so that they run on a state that has been used and not on a
  // new one.
  again.reset();
  EXPECT_EQ(whisper_transcribe(env(), context, murmur(kRate), "en", std::nullopt), "Hello world.");
  EXPECT_EQ(whisper_transcribe(env(), context, murmur(kRate), "en", std::nullopt), "Hello world.")
      << "a used state decodes the same";
}

TEST_F(WhisperTranscribeTest, ADecodeFinishesWhenTheCacheLetsGoMeanwhile) {
  home.install("base", test::scripted_whisper_model("Hello world."));
  SttLocalState stt;
  auto context = whisper_context_for(*stt.whisper_context_cache, "base");
  ASSERT_TRUE(context);
  // The cache gives up its reference here, but `context` still holds one. Shared ownership keeps
  // the model alive until the decode below is done with it.
  whisper_release_memory(stt);
  EXPECT_EQ(whisper_transcribe(env(), *context, murmur(kRate), "en", std::nullopt), "Hello world.");
  auto again = whisper_context_for(*stt.whisper_context_cache, "base");
  ASSERT_TRUE(again) << "the next decode loads it again";
  // Only non-null is checked: a comparison with the earlier address would prove nothing about a
  // reload.
  EXPECT_NE(again->get(), nullptr);
}

TEST_F(WhisperTranscribeTest, MeetingSegmentsCarryTheirTimes) {
  auto context = load(test::scripted_whisper_model("Hello world.", "de"));
  WhisperStatePtr state = whisper_state_new(context);
  ASSERT_TRUE(state);
  auto segments = whisper_full_transcribe(env(), context, *state, murmur(32 * kRate), "auto", std::nullopt);
  ASSERT_TRUE(segments) << segments.error().message;
  // The library times the last window's segment to the window's end (60 s);
  // it ends where the 32 s of audio end.
  EXPECT_EQ(*segments, (std::vector<WhisperSegment>{{"Hello world.", 0, 30000}, {"Hello world.", 30000, 32000}}));
  EXPECT_EQ(cached(), "de") << "meetings share the cache";

  // A second model with its own state but the same language cache, so the "de" stored above is
  // what this decode has to clear.
  auto silent = load(test::scripted_whisper_model(""));
  WhisperStatePtr silent_state = whisper_state_new(silent);
  auto none = whisper_full_transcribe(env(), silent, *silent_state, murmur(kRate), "auto", std::nullopt);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(cached()) << "an auto decode without segments empties it";
}

TEST(WhisperSegment, TimesFromCentiseconds) {
  // `t0` and `t1` are in hundredths of a second and become milliseconds: 250 gives 2500. A
  // negative start becomes 0. An end before its start is raised to it, so 150 and 120 give 1500
  // and 1500. The largest input times ten does not fit in 64 bits and stops at the maximum instead
  // of wrapping. Text that is blank or not valid UTF-8, like the cut-off character in "caf\xC3",
  // gives no segment.
  struct Case {
    std::string text;
    std::int64_t t0, t1;
    std::optional<WhisperSegment> expected;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {" Hello ", 150, 120, WhisperSegment{"Hello", 1500, 1500}},
      {"Hi", 0, 250, WhisperSegment{"Hi", 0, 2500}},
      {"Hi", -100728, 3000, WhisperSegment{"Hi", 0, 30000}},
      {"Hi", 5, -3, WhisperSegment{"Hi", 50, 50}},
      {"Hi", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), WhisperSegment{"Hi", max, max}},
      {"  \n", 0, 10, std::nullopt},
      {"", 0, 10, std::nullopt},
      {"caf\xC3", 0, 10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper_segment_from(c.text, c.t0, c.t1), c.expected) << c.text;
}

TEST_F(WhisperTranscribeTest, ARandomModelDecodesAnyAudio) {
  // Random weights make the words unpredictable, so the checks are on what must hold for any
  // output: valid UTF-8, some language stored by the auto decode, and segments that do not end
  // before they start.
  auto context = load(test::random_whisper_model());
  auto text = whisper_transcribe(env(), context, murmur(3 * kRate), "auto", std::nullopt);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_TRUE(core::text::is_valid_utf8(*text));
  EXPECT_TRUE(cached()) << "some language was detected";
  WhisperStatePtr state = whisper_state_new(context);
  auto segments = whisper_full_transcribe(env(), context, *state, murmur(3 * kRate), "en", std::nullopt);
  ASSERT_TRUE(segments) << segments.error().message;
  for (const auto& s : *segments) EXPECT_LE(s.start_ms, s.end_ms);
}

// Half an hour in one call: sixty windows, each its own segment. The model
// listens to the first 3 s of each window only (a tenth of the audio
// context), which keeps sixty encoder passes affordable under the sanitizers;
// the samples, the mel of the whole input and the windows are the real size.
TEST_F(WhisperTranscribeTest, HalfAnHourOfAudio) {
  tools::WhisperModelSpec spec;
  spec.n_audio_ctx = 150;
  spec.script = tools::WhisperScript{"Hello world.", "en"};
  auto context = load(test::generated_whisper_model(spec));
  // 30 * 60 * 16000 is 28.8 million samples, about 115 MB as floats. The buffer is built once and
  // serves both decodes.
  const std::vector<float> audio = murmur(30 * 60 * kRate);
  WhisperStatePtr state = whisper_state_new(context);
  auto segments = whisper_full_transcribe(env(), context, *state, audio, "en", std::nullopt);
  ASSERT_TRUE(segments) << segments.error().message;
  // Has to stop the test when it fails, because `back()` on an empty vector is undefined.
  ASSERT_EQ(segments->size(), 60u);
  // The sixtieth window runs from 1770000 to 1800000 ms. An error that grew from window to window
  // would be largest here.
  EXPECT_EQ(segments->back(), (WhisperSegment{"Hello world.", 59 * 30000, 60 * 30000}));
  auto text = whisper_transcribe(env(), context, audio, "en", std::nullopt);
  ASSERT_TRUE(text) << text.error().message;
}

// The exit's stop: closing the jobs ends a decode at the library's next
// pass (ten minutes of audio would take twenty encoder passes) and refuses
// the next one.
TEST_F(WhisperTranscribeTest, ClosingTheJobsStopsARunningDecodeAndRefusesTheNext) {
  auto context = load(test::scripted_whisper_model("Hello world."));
  auto jobs = std::make_shared<WhisperJobs>();
  // The shared job counter goes in as the third field; `env()` leaves it out, so decodes in the
  // other tests are not counted by these jobs.
  const WhisperDecodeEnv counted{language_cache, std::nullopt, jobs};
  const std::vector<float> audio = murmur(10 * 60 * kRate);
  core::Result<std::string> result = std::string();
  // `result` is written on this thread without a lock, so the test may read it only after the join
  // below.
  std::jthread decode([&] { result = whisper_transcribe(counted, context, audio, "en", std::nullopt); });
  // Without this wait the jobs could be closed before the decode had started, and the test would
  // show only a refusal and never a running decode being stopped.
  ASSERT_TRUE(test::eventually([&] { return jobs->running() == 1; }));
  EXPECT_TRUE(jobs->close(test::kWaitLimit));
  decode.join();
  ASSERT_FALSE(result) << *result;
  EXPECT_EQ(result.error().message, "Whisper transcription stopped");
  EXPECT_EQ(jobs->running(), 0u);
  WhisperStatePtr state = whisper_state_new(context);
  // Closed jobs stay closed: a fresh state and a short input do not help, and the segment variant
  // gives the same message as the decode that was interrupted.
  auto refused = whisper_full_transcribe(counted, context, *state, murmur(kRate), "en", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Whisper transcription stopped");
}

// A stop reaches the engine inside a pass: asked after every step of the
// graph, it ends the decode at the step it answers, long before the
// encoder pass would end (the library alone asks only after a whole one).
// The state it stopped on decodes again afterwards.
TEST_F(WhisperTranscribeTest, AStopScopeEndsADecodeInsideItsFirstPass) {
  auto context = load(test::scripted_whisper_model("Hello world."));
  // Shared between the test and the callback through a plain pointer, so it has to outlive the
  // scope that uses it.
  struct Asked {
    int times = 0;
    int stop_at = 0;  // 0: never
  };
  // Captures nothing, so it converts to a plain function pointer; its data arrives through the
  // `void*`.
  const auto ask = [](void* data) {
    auto* a = static_cast<Asked*>(data);
    ++a->times;
    // With `stop_at` 3, calls one and two answer no and the third yes. The comparison is `>=`, so
    // any later call would also be told to stop, and the count would show that it was made.
    return a->stop_at > 0 && a->times >= a->stop_at;
  };
  WhisperStatePtr state = whisper_state_new(context);
  Asked stopping{0, 3};
  {
    // The stop request lasts only as long as this object. The inner block ends it before the state
    // is used again.
    const WhisperStopScope scope(ask, &stopping);
    auto stopped = whisper_full_transcribe(env(), context, *state, murmur(2 * kRate), "en", std::nullopt);
    EXPECT_FALSE(stopped);
    EXPECT_EQ(stopping.times, 3) << "asked step by step, and not after the stop";
  }
  EXPECT_FALSE(WhisperStopScope::stop_requested());
  // `stop_at` stays 0, so this one only counts and the decode runs to its end.
  Asked going_on;
  const WhisperStopScope scope(ask, &going_on);
  // Uses the state that was stopped midway; leftovers from the broken-off pass would show up as a
  // wrong text or an extra segment.
  auto decoded = whisper_full_transcribe(env(), context, *state, murmur(2 * kRate), "en", std::nullopt);
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ(decoded->front().text, "Hello world.");
  // One encoder pass of even this small model is many steps.
  EXPECT_GT(going_on.times, 10);
}

}  // namespace
}  // namespace quelby::stt_local
