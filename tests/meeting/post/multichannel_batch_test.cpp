// The multichannel request against the fake cloud service, and the grouping
// of each channel's words into segments.
#include "meeting/post/multichannel_batch.h"

#include <gtest/gtest.h>

#include "meeting/post/post_cloud_fixture.h"
#include "meeting/post/post_fixture.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

using test::ScribeTestWord;
using test_post::kCloudEmail;

ScribeBatchWord word(std::string text, std::optional<double> start, std::optional<double> end,
                     std::string type = "word") {
  return ScribeBatchWord{std::move(text), start, end, std::move(type)};
}
ScribeBatchWord spacing(double start, double end) { return word(" ", start, end, "spacing"); }

std::vector<TranscriptSegment> grouped(std::vector<ScribeBatchWord> words, std::uint64_t channel = 0) {
  std::vector<TranscriptSegment> out;
  group_scribe_channel_words(ScribeChannelTranscript{channel, std::move(words)}, out);
  return out;
}

struct Span {
  std::string text;
  std::uint64_t start, end;
  bool operator==(const Span&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Span& s) { return os << s.text << " " << s.start << "-" << s.end; }
std::vector<Span> spans(const std::vector<TranscriptSegment>& segments) {
  std::vector<Span> out;
  for (const auto& s : segments) out.push_back({s.text, s.start_ms, s.end_ms});
  return out;
}

TEST(MultichannelGrouping, SentenceEndsPausesAndTokensShapeTheSegments) {
  const struct {
    const char* name;
    std::vector<ScribeBatchWord> words;
    std::vector<Span> want;
  } cases[] = {
      {"a full stop and 400 ms",
       {word("Hello", 0.0, 0.4), spacing(0.4, 0.5), word("world.", 0.5, 0.9), spacing(0.9, 1.3), word("Next", 1.3, 1.6)},
       {{"Hello world.", 0, 900}, {"Next", 1300, 1600}}},
      {"no sentence end, 400 ms",
       {word("Hello", 0.0, 0.4), spacing(0.4, 0.5), word("world", 0.5, 0.9), spacing(0.9, 1.3), word("Next", 1.3, 1.6)},
       {{"Hello world Next", 0, 1600}}},
      {"a pause of 1200 ms without a sentence end",
       {word("Hello", 0.0, 0.4), word("again", 1.6, 2.0)},
       {{"Hello", 0, 400}, {"again", 1600, 2000}}},
      {"an ellipsis ends a sentence",
       {word("Well\u2026", 0.0, 0.4), word("yes", 0.75, 1.0)},
       {{"Well\u2026", 0, 400}, {"yes", 750, 1000}}},
      {"no spacing token joins the words", {word("Hello", 0.0, 0.4), word("world", 0.4, 0.8)}, {{"Helloworld", 0, 800}}},
      {"a sound neither closes nor adds text",
       {word("Hello", 0.0, 0.4), spacing(0.4, 0.5), word("(laughter)", 0.5, 0.9, "audio_event"), word("there.", 1.0, 1.4)},
       {{"Hello there.", 0, 1400}}},
      {"words without ends give nothing", {word("Hello", 0.0, std::nullopt), word("world", 0.5, std::nullopt)}, {}},
      {"one word of no length lasts 1 ms", {word("Yes.", 2.0, 2.0)}, {{"Yes.", 2000, 2001}}},
      {"a blank word never extends a segment with an end",
       {word("Hi", 0.0, 0.3), spacing(0.3, 5.0)},
       {{"Hi", 0, 300}}},
      {"a first word without a start takes the end before it",
       {spacing(0.0, 0.7), word("late", std::nullopt, 1.0)},
       {{"late", 700, 1000}}},
      {"a hallucination is dropped",
       {word("Thank", 0.0, 0.3), spacing(0.3, 0.4), word("you", 0.4, 0.6), spacing(0.6, 0.7), word("for", 0.7, 0.9),
        spacing(0.9, 1.0), word("watching!", 1.0, 1.5)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spans(grouped(c.words)), c.want);
  }
}

TEST(MultichannelGrouping, ALongTalkIsCutOnceTheSegmentReaches28Seconds) {
  std::vector<ScribeBatchWord> words;
  for (int i = 0; i < 80; ++i) {  // 40 s, a word every 0.5 s, no sentence end
    words.push_back(word("item" + std::to_string(i), 0.5 * i, 0.5 * i + 0.4));
    words.push_back(spacing(0.5 * i + 0.4, 0.5 * i + 0.5));
  }
  const auto out = grouped(words);
  ASSERT_EQ(out.size(), 2u);
  // The latest end before the word at 28.5 s is 28.4 s: 28 s after the start.
  EXPECT_EQ(out[0].start_ms, 0u);
  EXPECT_EQ(out[0].end_ms, 28400u);
  EXPECT_EQ(out[1].start_ms, 28500u);
  EXPECT_EQ(out[1].end_ms, 39900u);
}

TEST(MultichannelGrouping, ChannelsNameTheirSpeakersAndSortByTime) {
  ScribeBatchEnvelope reply;
  reply.result.transcripts = {{2, {word("Third voice.", 1.0, 2.0)}},
                              {1, {word("Remote.", 0.5, 1.0)}},
                              {0, {word("Mine.", 0.5, 0.8)}, }};
  const auto out = scribe_batch_segments(reply);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, "Mine.");
  EXPECT_EQ(out[0].speaker, "You");
  EXPECT_EQ(out[0].channel, "mic");
  EXPECT_EQ(out[1].text, "Remote.");
  EXPECT_EQ(out[1].speaker, "Others");
  EXPECT_EQ(out[1].channel, "system");
  EXPECT_EQ(out[2].speaker, "Speaker 3");
  EXPECT_EQ(out[2].channel, "system");
}

class MultichannelRequest : public ::testing::Test, public test_post::CloudHome {
protected:
  void SetUp() override {
    mic = test_post::tone(16000, 0.5f);
    system = test_post::tone(8000, -0.25f, 440.0f);
    test_post::write_wav(dir / "mic.wav", mic);
    test_post::write_wav(dir / "system.wav", system);
  }
  CloudStepResult<std::vector<TranscriptSegment>> run(std::string_view language = "en") {
    return scribe_multichannel_transcribe(endpoint(), dir / "mic.wav", dir / "system.wav", dir.path(), kCloudEmail,
                                          language);
  }

  test::TempDir dir;
  std::vector<float> mic, system;
};

TEST_F(MultichannelRequest, SendsBothTracksAsOneStereoFileAndReadsTheWords) {
  scribe.set_reply(test::FakeResponse::json(test::scribe_batch_reply(
      {{1, test::scribe_spoken("Numbers are up.", 1.0, 2.0)}, {0, test::scribe_spoken("Good morning.", 0.0, 0.8)}})));
  const struct {
    const char* language;
    std::optional<std::string> sent;
  } cases[] = {{"en", "en"}, {" de ", "de"}, {" auto ", std::nullopt}, {"", std::nullopt}, {"auto", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    auto r = run(c.language);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].text, "Good morning.");
    EXPECT_EQ((*r)[0].channel, "mic");
    EXPECT_EQ((*r)[1].text, "Numbers are up.");
    EXPECT_EQ((*r)[1].speaker, "Others");
    EXPECT_EQ(scribe.calls().back().part("language"), c.sent);
  }
  const auto call = scribe.calls().back();
  EXPECT_EQ(call.account, kCloudEmail);
  EXPECT_EQ(call.parts[0].filename, "scribe_multichannel_upload.wav");
  // Left the microphone, right the system track padded with silence.
  ASSERT_EQ(call.left.size(), mic.size());
  ASSERT_EQ(call.right.size(), mic.size());
  const auto mic_read = read_meeting_wav_16k(dir / "mic.wav").value();
  const auto system_read = read_meeting_wav_16k(dir / "system.wav").value();
  for (std::size_t i : {std::size_t{0}, std::size_t{37}, std::size_t{7999}}) {
    EXPECT_EQ(call.left[i], meeting_wav_sample(mic_read[i]));
    EXPECT_EQ(call.right[i], meeting_wav_sample(system_read[i]));
  }
  EXPECT_EQ(call.right[12000], 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "scribe_multichannel_upload.wav"));
}

TEST_F(MultichannelRequest, EveryFailureLeavesNoStereoFileBehind) {
  const struct {
    const char* name;
    test::FakeResponse answer;
    bool cloud;
    std::string message;
  } cases[] = {
      {"no words", test::FakeResponse::json(R"({"result":{"transcripts":[{"channel_index":0}]}})"), false, ""},
      {"401", test::FakeResponse::text("", 401), true, "cloud session expired"},
      {"500", test::FakeResponse::text("busy", 500), true, "cloud unreachable: HTTP 500: busy"},
      {"a channel of -1", test::FakeResponse::json(R"({"result":{"transcripts":[{"channel_index":-1}]}})"), false,
       "Failed to parse Scribe multichannel response"},
      {"dropped", test::FakeResponse::of(test::Behaviour::Drop), false, "Failed to reach Scribe multichannel endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scribe.queue_reply(c.answer);
    // A connection dropped before any answer is tried once more on a fresh one.
    if (c.answer.behaviour == test::Behaviour::Drop) scribe.queue_reply(c.answer);
    auto r = run();
    if (c.message.empty()) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().cloud() != nullptr, c.cloud);
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "scribe_multichannel_upload.wav"));
  }
  // Signed out: the file was written, nothing sent, the file gone again.
  const auto before = scribe.calls().size();
  auto r = scribe_multichannel_transcribe(endpoint(), dir / "mic.wav", dir / "system.wav", dir.path(), "nobody@example.com",
                                          "en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not signed in — please sign in to use cloud processing");
  EXPECT_EQ(scribe.calls().size(), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "scribe_multichannel_upload.wav"));
  auto unreadable = scribe_multichannel_transcribe(endpoint(), dir / "none.wav", dir / "system.wav", dir.path(),
                                                   kCloudEmail, "en");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().rfind("Failed to open WAV: ", 0), 0u);
}

}  // namespace
}  // namespace quelby::meeting
