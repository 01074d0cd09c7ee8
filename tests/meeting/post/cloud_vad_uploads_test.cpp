// Voice activity for the cloud uploads: espeak-ng speech cut by the real
// Silero model, each chunk answered by the fake cloud service.
#include "meeting/post/cloud_vad_uploads.h"

#include <gtest/gtest.h>

#include "meeting/post/channel_transcribe.h"
#include "meeting/post/post_cloud_fixture.h"
#include "meeting/post/post_fixture.h"
#include "meeting/record/meeting_track_file.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

using test_post::espeak;
using test_post::kCloudEmail;
using test_post::lay;

const std::string kLoud = "The sales team closed four new contracts in November.";
const std::string kQuiet = "Okay then.";

// The samples of an uploaded 16-bit mono file.
std::size_t uploaded_samples(const test::TranscribeCall& call) { return (call.part("audio")->size() - 44) / 2; }

// A made-up speech segment at 16 samples per millisecond, which is 16 kHz. speech(1000, 3000)
// holds 32,000 samples of a constant level; the placement tests use it in place of a real
// recording.
audio::SpeechSegment speech(std::uint64_t start_ms, std::uint64_t end_ms) {
  audio::SpeechSegment s;
  s.start_ms = start_ms;
  s.end_ms = end_ms;
  s.samples.assign((end_ms - start_ms) * 16, 0.1f);
  return s;
}

// The tests share one track file and one cancel flag, and reach the code mainly through chunks().
// A test writes the track and scripts the answers before it calls, since the chunks are uploaded
// during the call.
class CloudVad : public ::testing::Test, public test_post::CloudHome {
protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing model shows up as this
  // one message.
  void SetUp() override { ASSERT_TRUE(silero_model_available()) << "run scripts/setup"; }

  // A loud sentence at 0.5 s and a quiet one at 6 s.
  void write_track() {
    // 10,000 ms at 16 samples each: ten seconds of silence on which the sentences are laid.
    std::vector<float> t(10000 * 16, 0.0f);
    lay(t, espeak(kLoud), 500);
    lay(t, espeak(kQuiet, "en-us"), 6000, 0.15f);
    test_post::write_wav(track, t);
  }
  // There are three outcomes: an error, success without a value when nothing could be cut, and
  // success with a list of segments. Tests therefore check the result first and the optional
  // inside it second.
  CloudStepResult<std::optional<std::vector<TranscriptSegment>>> chunks(std::string_view channel = "system") {
    return cloud_vad_chunk_transcribe(endpoint(), track, channel, kCloudEmail, "en", cancel);
  }

  test::TempDir dir;
  std::filesystem::path track = dir / "system.wav";
  // Shared with the running call, so a handler of the fake service can set it while an upload is
  // under way.
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(CloudVad, EachSpeechSegmentGoesUpAloneAndKeepsItsOwnTimes) {
  write_track();
  cloud.set_transcript("   ");
  // The queued answer is used up by the first chunk; later chunks get the blank standing
  // transcript set above.
  cloud.queue_transcribe_answer(test::FakeResponse::json(R"({"text":"  Four new contracts.  "})"));
  test::LogCapture logs;
  auto r = chunks();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  const auto calls = cloud.transcribe_calls();
  ASSERT_GE(calls.size(), 2u) << "the quiet sentence is speech too";
  for (const auto& call : calls) {
    EXPECT_EQ(test_post::CloudHome::part_names(call), (std::vector<std::string>{"audio", "language"}));
    // Even the chunk of the short sentence is at least the minimum length the service is sent.
    EXPECT_GE(uploaded_samples(call), kServerChunkMinSamples);
  }
  EXPECT_EQ(calls[0].parts[0].filename, "system.vadchunk_000.wav");
  EXPECT_EQ(calls[1].parts[0].filename, "system.vadchunk_001.wav");
  // Blank answers add nothing but count as uploaded.
  ASSERT_EQ((*r)->size(), 1u);
  const auto& s = (**r)[0];
  EXPECT_EQ(s.text, "Four new contracts.");
  EXPECT_EQ(s.speaker, "Others");
  EXPECT_EQ(s.channel, "system");
  // The start comes from the model's cut, not from the place where the sentence was laid, so it
  // may be up to 300 ms off. The end has to lie before 6 s, where the second sentence begins.
  EXPECT_NEAR(double(s.start_ms), 500.0, 300.0);
  EXPECT_GT(s.end_ms, s.start_ms + 2000);
  EXPECT_LT(s.end_ms, 6000u);
  EXPECT_EQ(logs.count(fmt::format("cloud VAD-segmented transcription: {} segments uploaded, 1 accepted (system)",
                                   calls.size())),
            1u);
  // The chunks are written beside the track for the upload; none of these files may be left once
  // the call returns.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find("vadchunk"), std::string::npos) << e.path();
  }
}

TEST_F(CloudVad, EachChunkAndTheTrimmedCopyHoldTheSpeechSampleForSample) {
  test_post::write_wav(track, test_post::long_speech_track(kLoud, 5000, 24000, 40000));
  const auto speech = test_post::speech_of(track);
  ASSERT_EQ(speech.size(), 2u);
  // Checks the premise of the test: only segments this long and this late cross a block boundary
  // and start at a real offset into the file.
  for (const auto& seg : speech) {
    EXPECT_GT(seg.samples.size(), 65536u) << "longer than a read block";
    EXPECT_GT(seg.start_ms, 4000u) << "after the first seconds";
  }
  cloud.set_transcript("Four new contracts.");
  auto r = chunks();
  ASSERT_TRUE(r) << r.error().message();
  // The expected files are made from the track separately, and the calls are compared with them in
  // order, so a chunk that is shifted, swapped or missing fails.
  const auto want = test_post::speech_chunks_of(track);
  const auto calls = cloud.transcribe_calls();
  ASSERT_EQ(calls.size(), want.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].part("audio") == want[i]) << "chunk " << i;
  }
  // The whole-track upload's copy: the same segments back to back.
  std::vector<float> joined;
  for (const auto& seg : speech) joined.insert(joined.end(), seg.samples.begin(), seg.samples.end());
  auto copy = silero_trim_for_upload(track, true);
  ASSERT_TRUE(copy && *copy);
  // The whole file is compared, header included, so the joined speech must match in length as well
  // as in its samples.
  EXPECT_TRUE(test::read_file(**copy) == test_post::wav_bytes_of(joined));
}

TEST_F(CloudVad, AQuietAcknowledgementIsDroppedALoudOneKept) {
  write_track();
  // Both chunks get the same answer, so only the loudness of their audio can tell them apart.
  cloud.set_transcript("Okay.");
  auto r = chunks("mic");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  // The loud sentence's "Okay." stays; the quiet one's goes.
  ASSERT_EQ((*r)->size(), 1u);
  EXPECT_EQ((**r)[0].speaker, "You");
  // The loud sentence lies at 0.5 s and the quiet one at 6 s, so a start below 2 s shows which one
  // was kept.
  EXPECT_LT((**r)[0].start_ms, 2000u);
}

TEST_F(CloudVad, AServiceErrorEndsTheChannelOtherFailuresCostOneChunk) {
  write_track();
  cloud.queue_transcribe_answer(test::FakeResponse::of(test::Behaviour::Drop));
  cloud.set_transcript("Second part.");
  auto skipped = chunks();
  ASSERT_TRUE(skipped) << skipped.error().message();
  ASSERT_TRUE(*skipped);
  // The dropped connection is still counted as a call, so one segment fewer than calls means that
  // exactly one chunk was lost and the rest went on.
  EXPECT_EQ((*skipped)->size(), cloud.transcribe_calls().size() - 1);

  // An answer with an error status is a cloud error, and that ends the channel at once. The count
  // below grows by one, so no further chunk was tried.
  cloud.queue_transcribe_answer(test::FakeResponse::text("over quota", 429));
  const auto before = cloud.transcribe_calls().size();
  auto aborted = chunks();
  ASSERT_FALSE(aborted);
  ASSERT_TRUE(aborted.error().cloud());
  EXPECT_EQ(aborted.error().message(), "cloud error: HTTP 429: over quota");
  EXPECT_EQ(cloud.transcribe_calls().size(), before + 1);
}

TEST_F(CloudVad, ACancelBetweenChunksEndsTheCall) {
  write_track();
  std::atomic<int> calls{0};
  cloud.route("POST", "/api/stt/transcribe", [&](const test::CloudRequest&) {
    ++calls;
    // The flag is set while the first chunk is being answered. That answer is valid, yet the call
    // ends as cancelled, without its text and without a second upload.
    cancel->store(true);
    return test::FakeResponse::json(R"({"text":"First."})");
  });
  auto r = chunks();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled());
  EXPECT_FALSE(r.error().cloud());
  EXPECT_EQ(r.error().message(), "cancelled");
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(CloudVad, TheTrimmedCopyHoldsOnlyTheSpeech) {
  write_track();
  // Switched off, trimming succeeds without a copy. That is no error, and the same outcome is
  // expected below for a silent track and for a missing model.
  auto off = silero_trim_for_upload(track, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  auto copy = silero_trim_for_upload(track, true);
  ASSERT_TRUE(copy) << copy.error().message;
  ASSERT_TRUE(*copy);
  EXPECT_EQ(**copy, dir / "system.vadtrim.wav");
  const auto trimmed = read_meeting_wav_16k(**copy).value();
  // Over two seconds and under seven at 16,000 samples each: the speech is there, and at least
  // three of the track's ten seconds are gone.
  EXPECT_GT(trimmed.size(), 2u * 16000u);
  EXPECT_LT(trimmed.size(), 7u * 16000u);
  // The bytes the whole track's pass gave: its usable speech back to back.
  std::vector<float> speech;
  // The expected copy is built the long way: read the whole track, segment it, keep the usable
  // segments and join them. It is saved with the meeting's own writer so that the headers match
  // too.
  auto found = audio::silero_vad_segment_speech(read_meeting_wav_16k(track).value());
  ASSERT_TRUE(found);
  for (const auto& s : keep_usable_speech_segments(std::move(*found))) {
    speech.insert(speech.end(), s.samples.begin(), s.samples.end());
  }
  ASSERT_TRUE(write_meeting_wav(dir / "whole.wav", speech));
  EXPECT_TRUE(test::read_file(**copy) == test::read_file(dir / "whole.wav"));
  // No partial file stays behind next to the finished copy.
  EXPECT_FALSE(std::filesystem::exists(meeting_track_part_path(**copy)));

  std::vector<float> silent(3 * 16000, 0.0f);
  test_post::write_wav(dir / "quiet.wav", silent);
  auto none = silero_trim_for_upload(dir / "quiet.wav", true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A file that cannot be opened is an error, unlike a silent one, which only gives no copy.
  auto unreadable = silero_trim_for_upload(dir / "missing.wav", true);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message.rfind("Failed to open WAV: ", 0), 0u);
}

TEST_F(CloudVad, WithoutTheModelNothingIsCutAndTheTextIsSpreadEvenly) {
  write_track();
  // Points the model path at a file that does not exist until the end of the test. SetUp has
  // already run its check by then, so it still passes.
  test::ScopedEnvVar model("QUELBY_SILERO_MODEL_PATH", (dir / "no-model.onnx").string());
  test::LogCapture logs;
  logs.clear();
  auto r = chunks();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto trim = silero_trim_for_upload(track, true);
  ASSERT_TRUE(trim);
  EXPECT_FALSE(*trim);
  EXPECT_EQ(logs.count("VAD"), 0u);
  EXPECT_TRUE(cloud.transcribe_calls().empty());
  // Without speech times the 9000 ms are shared equally by three sentences, 3000 ms each, so the
  // middle one runs from 3000 to 6000.
  const auto placed = place_text_on_speech("One. Two. Three.", "mic", track, 9000);
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_EQ(placed[1].start_ms, 3000u);
  EXPECT_EQ(placed[1].end_ms, 6000u);
}

TEST_F(CloudVad, PlacedTextFollowsTheSpeech) {
  write_track();
  const auto placed = place_text_on_speech("Four new contracts. Okay then.", "system", track, 10000);
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_NEAR(double(placed[0].start_ms), 500.0, 300.0);
  // The sentences may touch but not overlap, and the last one ends with the speech, before the end
  // of the track.
  EXPECT_GE(placed[1].start_ms, placed[0].end_ms);
  EXPECT_LT(placed[1].end_ms, 10000u);
}

TEST(CloudVadText, TheSpeechTimelineIsWalkedPieceByPiece) {
  const std::vector<audio::SpeechSegment> two = {speech(1000, 3000), speech(5000, 7000)};
  // The two segments hold 4000 ms of speech and the sentences are equally long, so each gets 2000
  // ms. The second starts at 5000, not at 3000: a piece that begins where a segment ends moves on
  // to the next one.
  auto halves = place_text_on_segments("Alpha one. Bravo two.", "mic", two, 9000);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[0].start_ms, 1000u);
  EXPECT_EQ(halves[0].end_ms, 3000u);
  EXPECT_EQ(halves[1].start_ms, 5000u);
  EXPECT_EQ(halves[1].end_ms, 7000u);
  EXPECT_EQ(halves[1].speaker, "You");

  // A share larger than its segment carries into the next one.
  auto carried = place_text_on_segments("A long first sentence here. B.", "system", two, 9000);
  ASSERT_EQ(carried.size(), 2u);
  EXPECT_EQ(carried[0].start_ms, 1000u);
  // The first sentence needs more than the 2000 ms of the first segment. Its end therefore lies
  // past 5000, and the silence from 3000 to 5000 falls inside its span.
  EXPECT_GT(carried[0].end_ms, 5000u);
  EXPECT_EQ(carried[1].start_ms, carried[0].end_ms);
  EXPECT_LE(carried[1].end_ms, 7000u);

  // Without sentence marks the whole text is one piece; no speech: even split.
  auto whole = place_text_on_segments("  no marks at all  ", "mixed", two, 9000);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].text, "no marks at all");
  EXPECT_EQ(whole[0].end_ms, 7000u);
  EXPECT_EQ(place_text_on_segments("One. Two.", "mic", {}, 1000).size(), 2u);
  EXPECT_TRUE(place_text_on_segments("  ", "mic", two, 1000).empty());
}

TEST(CloudVadText, EvenSplitsAndSentencePieces) {
  const auto even = split_text_evenly("One. Two. Three.", "system", 9000);
  ASSERT_EQ(even.size(), 3u);
  EXPECT_EQ(even[0].start_ms, 0u);
  EXPECT_EQ(even[0].end_ms, 3000u);
  EXPECT_EQ(even[2].start_ms, 6000u);
  EXPECT_EQ(even[2].end_ms, 9000u);
  EXPECT_EQ(even[2].speaker, "Others");
  // Marks without a word make no piece, so nothing is placed.
  EXPECT_TRUE(split_text_evenly("...", "mic", 9000).empty());
  // Only the first of several marks stays with its sentence, a piece made of marks alone is
  // dropped, and text after the last mark is kept as a piece of its own.
  EXPECT_EQ(sentence_pieces("Really?! Yes. ... and then 3 more"),
            (std::vector<std::string>{"Really?", "Yes.", "and then 3 more"}));
  // Letters of more than one byte in UTF-8 come through whole, at the start of a piece as well as
  // inside it.
  EXPECT_EQ(sentence_pieces("Ça va? Très bien."), (std::vector<std::string>{"Ça va?", "Très bien."}));
}

}  // namespace
}  // namespace quelby::meeting
