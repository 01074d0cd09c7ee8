// The tidy-up's reading of the model's answer: the object found in prose,
// the strict parse, the filter against the candidate labels.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "meeting/ai/speaker_tidy.h"

namespace quelby::meeting {
namespace {

// Braces count only outside quoted strings, so the scan has to follow quotes and backslash escapes
// as well as nesting. Text before the first opening brace is skipped, even a stray closing one,
// and an object that never closes gives no result.
TEST(SpeakerTidy, TheFirstObjectIsCutAtItsClosingBrace) {
  struct Case {
    std::string answer;
    std::optional<std::string> object;
  };
  // In the fourth row the answer holds two backslashes before the quote. They are one escaped
  // backslash, so that quote does end the string and the brace after it closes the object. In the
  // third row a single backslash escapes the quote, and the brace stays text.
  const std::vector<Case> cases = {
      {"Sure! {\"merges\": [], \"confident\": true} Hope that helps {x}", "{\"merges\": [], \"confident\": true}"},
      {"{\"merges\": [{\"from\": \"A\", \"to\": \"B\", \"reason\": \"same } voice\"}]} tail}",
       "{\"merges\": [{\"from\": \"A\", \"to\": \"B\", \"reason\": \"same } voice\"}]}"},
      {"{\"r\": \"say \\\"}\\\" twice\"} after", "{\"r\": \"say \\\"}\\\" twice\"}"},
      {"{\"r\": \"a\\\\\"} after", "{\"r\": \"a\\\\\"}"},
      {"no braces at all", std::nullopt},
      {"{\"merges\": [", std::nullopt},
      {"} {\"a\": {\"b\": 1}}", "{\"a\": {\"b\": 1}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_speakers_extract_json(c.answer), c.object) << c.answer;
}

// A merge may be an object or an array in the order from, to, reason. A missing reason reads as
// empty, and a missing "confident" as false.
TEST(SpeakerTidy, TheAnswerIsReadStrictly) {
  auto r = tidy_speakers_parse(R"({"merges": [{"from": "Speaker 3", "to": "Speaker 1"}, ["Speaker 4", "Speaker 1", "why"]]})");
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_FALSE(r->confident);
  ASSERT_EQ(r->merges.size(), 2u);
  EXPECT_EQ(r->merges[0], (SpeakerMergeProposal{"Speaker 3", "Speaker 1", ""}));
  EXPECT_EQ(r->merges[1], (SpeakerMergeProposal{"Speaker 4", "Speaker 1", "why"}));
  r = tidy_speakers_parse(R"({"confident": true, "notes": "ignored"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->merges.empty());
  EXPECT_TRUE(r->confident);

  // A key given twice refuses the whole answer even when the key is an unknown one, which would be
  // ignored if given once.
  for (const char* bad : {R"({"merges": 3})", R"({"merges": [], "merges": []})", R"({"confident": true, "x": 1, "x": 2})",
                          R"({"merges": [{"from": "A"}]})", R"({"merges": [["A"]]})"}) {
    auto refused = tidy_speakers_parse(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "Failed to parse the AI's merge proposal") << bad;
  }
}

TEST(SpeakerTidy, CandidatesAndTheFilter) {
  Meeting m;
  const auto add = [&](std::string speaker, std::string channel) {
    TranscriptSegment s;
    s.speaker = std::move(speaker);
    s.channel = std::move(channel);
    m.segments.push_back(s);
  };
  add("You", "mic");
  add("speaker_1", "mic");  // "Speaker 2" on the microphone is no candidate
  add("speaker_2", "system");
  add("speaker_0", "system");
  add("You", "system");
  add("speaker_2", "system");
  m.speaker_map = {{"speaker_0", "Alex"}};
  const auto candidates = tidy_speaker_candidates(m);
  // Stored labels count from zero and shown ones from one, so speaker_2 becomes "Speaker 3". Each
  // appears once, in order of first appearance, with the mapped name in place of the label.
  EXPECT_EQ(candidates, (std::vector<std::string>{"Speaker 3", "Alex"}));

  const std::vector<SpeakerMergeProposal> proposals = {
      {" Speaker 3 ", "Alex", "same"}, {"You", "Alex", ""},        {"Speaker 3", "Speaker 3", ""},
      {"Speaker 2", "Alex", ""},       {"Alex", " ", ""},          {"Alex", "Speaker 3", "second"}};
  const auto kept = tidy_speakers_filter_merges(proposals, candidates);
  // Names are matched with outer spaces ignored, but the proposal is kept as written. The same
  // pair in both directions survives.
  EXPECT_EQ(kept, (std::vector<SpeakerMergeProposal>{{" Speaker 3 ", "Alex", "same"}, {"Alex", "Speaker 3", "second"}}));
}

}  // namespace
}  // namespace quelby::meeting
