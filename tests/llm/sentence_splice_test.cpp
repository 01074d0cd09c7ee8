// The sentence splice of rejected replies: splitting, alignment, the chunk
// checks and when the splice gives up.
#include "llm/sentence_splice.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.h"
#include "llm/output_guards.h"
#include "support/log_capture.h"

namespace quelby::llm {
namespace {

using Segments = std::vector<std::pair<std::string, std::size_t>>;

Segments split_of(std::string_view text) {
  Segments out;
  for (const auto& s : split_sentences_with_breaks(text)) out.emplace_back(std::string(s.text), s.breaks_after);
  return out;
}

TEST(SentenceSplice, Splitting) {
  const std::pair<const char*, Segments> cases[] = {
      {"Hi. Bye.\n\nOk", {{"Hi.", 0}, {"Bye.", 2}, {"Ok", 0}}},
      {"Price is 3.5 now", {{"Price is 3.5 now", 0}}},
      {"see e.g.x here", {{"see e.g.x here", 0}}},
      {"Line one\n\n\nLine two", {{"Line one", 3}, {"Line two", 0}}},
      {"Wait\u2026 what? Yes!", {{"Wait\u2026", 0}, {"what?", 0}, {"Yes!", 0}}},
      {"\n\nHello", {{"Hello", 0}}},
      {"Hi.\n \n\t\n", {{"Hi.", 3}}},
      {"one\ntwo. three", {{"one", 1}, {"two.", 0}, {"three", 0}}},
      {"", {}},
      {" \n ", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split_of(text), want) << text;
}

TEST(SentenceSplice, JoiningAndDice) {
  const auto segs = split_sentences_with_breaks("Hi. Bye.\n\nOk then");
  EXPECT_EQ(join_segments(segs, 0, 3), "Hi. Bye.\n\nOk then");
  EXPECT_EQ(join_segments(segs, 1, 3), "Bye.\n\nOk then");
  EXPECT_EQ(join_segments(segs, 1, 2), "Bye.");
  EXPECT_EQ(join_segments(segs, 2, 2), "");
  EXPECT_DOUBLE_EQ(word_set_dice("", ""), 1.0);
  EXPECT_DOUBLE_EQ(word_set_dice("a b", "b c"), 0.5);
  EXPECT_DOUBLE_EQ(word_set_dice("a", "..."), 0.0);
  EXPECT_DOUBLE_EQ(word_set_dice("The the THE", "the"), 1.0);
}

// Three sentences, 44 words, with the line breaks the user dictated.
constexpr const char* kS1 = "we moved the planning meeting to thursday afternoon because the design review ran long.";
constexpr const char* kS2 = "please do not send the draft budget to the client until finance has signed off on it.";
constexpr const char* kS3 = "after that we can share the full timeline with everyone on the project.";
constexpr const char* kR1 = "We moved the planning meeting to Thursday afternoon because the design review ran long.";
constexpr const char* kR2 = "Please send the draft budget to the client until finance has signed off on it.";
constexpr const char* kR3 = "After that, we can share the full timeline with everyone on the project.";

std::string lines(std::initializer_list<std::string_view> parts, std::string_view sep) {
  std::string out;
  for (auto p : parts) out.append(out.empty() ? "" : sep).append(p);
  return out;
}

TEST(SentenceSplice, RestoresOnlyTheUnfaithfulSentence) {
  const std::string dictation = std::string(kS1) + "\n" + kS2 + "\n\n" + kS3;
  const std::string reply = std::string(kR1) + "\n" + kR2 + "\n\n" + kR3;
  test::LogCapture log;
  log.clear();  // lines held from before this test
  const auto out = llm_guard_enhancement_output(dictation, reply, "smart", "en");
  EXPECT_EQ(out.label, "dropped_prohibition_salvaged");
  EXPECT_EQ(out.text, std::string(kR1) + "\n" + kS2 + "\n\n" + kR3);
  EXPECT_EQ(log.count("[Quelby] Salvage spliced: 1/3 chunks restored from the original"), 1u);
}

TEST(SentenceSplice, ASentenceTheReplyLeftOutComesBackInItsPlace) {
  // 44 words; the reply drops the middle sentence and the "not" of the first.
  const std::string dictation = lines({kS2, kS1, kS3}, " ");
  const std::string reply = lines({kR2, kR3}, " ");
  test::LogCapture log;
  log.clear();  // lines held from before this test
  const auto out = llm_guard_enhancement_output(dictation, reply, "smart", "en");
  EXPECT_EQ(out.label, "dropped_prohibition_salvaged");
  EXPECT_EQ(out.text, lines({kS2, kS1, kR3}, " "));
  EXPECT_EQ(log.count("[Quelby] Salvage spliced: 2/3 chunks restored from the original"), 1u);
}

TEST(SentenceSplice, WordAndSentenceMinimums) {
  // 14 + 17 + 9 = 40 words, and one fewer.
  const std::string s3_9 = "after that we can share the timeline with everyone.";
  const std::string r3_9 = "After that, we can share the timeline with everyone.";
  const std::string s3_8 = "after that we share the timeline with everyone.";
  const std::string r3_8 = "After that, we share the timeline with everyone.";
  const std::string forty = lines({kS1, kS2, s3_9}, " ");
  const std::string thirty_nine = lines({kS1, kS2, s3_8}, " ");
  ASSERT_EQ(core::text::count_words(forty), 40u);
  ASSERT_EQ(core::text::count_words(thirty_nine), 39u);
  EXPECT_EQ(salvage_splice(thirty_nine, lines({kR1, kR2, r3_8}, " "), false), std::nullopt);
  EXPECT_EQ(llm_guard_enhancement_output(thirty_nine, lines({kR1, kR2, r3_8}, " "), "smart", "en").label,
            "dropped_prohibition");
  EXPECT_EQ(salvage_splice(forty, lines({kR1, kR2, r3_9}, " "), false), lines({kR1, kS2, r3_9}, " "));

  // Two sentences never, however long.
  const std::string s2 = std::string(kS2).substr(0, std::string_view(kS2).size() - 1);
  const std::string r2 = std::string(kR2).substr(0, std::string_view(kR2).size() - 1);
  EXPECT_EQ(salvage_splice(std::string(kS1) + " " + s2 + " and " + kS3, std::string(kR1) + " " + r2 + " and " + kR3,
                           false),
            std::nullopt);
}

TEST(SentenceSplice, ChunkLimitAndFinalCheck) {
  // Each sentence has ten words; the reply drops the never of some of them.
  const auto sentence = [](int i, bool never) {
    const std::string subject[] = {"alpha", "bravo", "charlie", "delta", "echo"};
    return std::string(never ? "never " : "") + "deploy the " + subject[i] +
           " service during the busy weekend rush" + (never ? "." : " now.");
  };
  const auto text = [&](int n, std::initializer_list<int> nevers, bool keep) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      const bool has = std::find(nevers.begin(), nevers.end(), i) != nevers.end();
      out.append(out.empty() ? "" : " ").append(sentence(i, has && keep));
    }
    return out;
  };
  test::LogCapture log;
  log.clear();  // lines held from before this test
  // Five sentences, four of them unfaithful: 4 x 4 > 3 x 5.
  EXPECT_EQ(salvage_splice(text(5, {0, 1, 2, 3}, true), text(5, {0, 1, 2, 3}, false), false), std::nullopt);
  EXPECT_EQ(log.count("[Quelby] Salvage bailed: 4/5 chunks needed restore"), 1u);
  // Four of them, three unfaithful: 4 x 3 = 3 x 4 is still accepted.
  const auto spliced = salvage_splice(text(4, {0, 1, 2}, true), text(4, {0, 1, 2}, false), false);
  ASSERT_TRUE(spliced);
  EXPECT_EQ(*spliced, text(4, {0, 1, 2}, true));
}

TEST(SentenceSplice, AnUnmatchedReplySentenceIsKeptUnchecked) {
  // The added sentence shares no words with the dictation and has no content
  // words, so the whole spliced text still passes every guard.
  const std::string dictation = lines({kS1, kS2, kS3}, " ");
  const std::string reply = lines({kR1, kR2, kR3, "And so it was, so it is."}, " ");
  const auto out = llm_guard_enhancement_output(dictation, reply, "smart", "en");
  EXPECT_EQ(out.label, "dropped_prohibition_salvaged");
  EXPECT_EQ(out.text, lines({kR1, kS2, kR3, "And so it was, so it is."}, " "));
}

TEST(SentenceSplice, OkAtTheEndOfAnInnerChunkIsRestored) {
  const std::string s1 = "we moved the planning meeting to thursday afternoon because the design review ran long ok.";
  const std::string r1 = "We moved the planning meeting to Thursday afternoon because the design review ran long.";
  // Only the inner ok is dropped: the first chunk is restored.
  auto out = llm_guard_enhancement_output(lines({s1, kS2, kS3}, " "), lines({r1, std::string(kS2), kR3}, " "), "smart",
                                          "en");
  EXPECT_EQ(out.label, "drops_preserved_word_salvaged");
  EXPECT_EQ(out.text, lines({s1, kS2, kR3}, " "));

  // A final ok the reply dropped is not a preserved-word loss, in the whole
  // text or in the last chunk; the dropped not still is.
  const std::string s3 = "after that we can share the full timeline with everyone on the project ok";
  out = llm_guard_enhancement_output(lines({kS1, kS2, s3}, " "), lines({kR1, kR2, kR3}, " "), "smart", "en");
  EXPECT_EQ(out.label, "dropped_prohibition_salvaged");
  EXPECT_EQ(out.text, lines({kR1, kS2, kR3}, " "));
}

TEST(SentenceSplice, AssistantAnswersAndGlobalRewritesAreNeverSpliced) {
  const std::string dictation = lines({kS1, kS2, kS3}, " ");
  // Every sentence answered as an assistant.
  auto out = llm_guard_enhancement_output(dictation, lines({"I moved it.", kR2, kR3}, " "), "smart", "en");
  EXPECT_EQ(out.label, "assistant_answer");
  EXPECT_EQ(out.text, dictation);
  // A hundred times longer: the unmatched sentences are kept, and the final
  // check of the whole text sends it back to the dictation.
  std::string long_reply = lines({kR1, kR2, kR3}, " ");
  for (int i = 0; i < 100; ++i) long_reply += " The weather in Lisbon was lovely this spring.";
  out = llm_guard_enhancement_output(dictation, long_reply, "smart", "en");
  EXPECT_EQ(out.label, "dropped_prohibition");
  EXPECT_EQ(out.text, dictation);
}

}  // namespace
}  // namespace quelby::llm
