// Inputs no recogniser should produce but a rule must survive: nothing, a
// megabyte, broken UTF-8, nothing but fillers or punctuation, a huge or
// hostile dictionary.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "text/formatting_guards.h"
#include "text/initial_prompt.h"
#include "text/postprocess.h"
#include "text/smart_formatting.h"

namespace quelby::text {
namespace {

using settings::DictionaryEntry;

const std::vector<std::string> kBadInputFillers = {"um", "uh", "hmm"};

// Chains the two passes in their fixed order: cleaning removes fillers and applies the dictionary,
// then formatting works on the cleaned text with default options.
std::string clean_and_format(std::string_view in, const std::vector<DictionaryEntry>& dict = {},
                             std::string_view language = "en") {
  return smart_format_transcript(postprocess_clean_transcript(in, kBadInputFillers, dict), {}, language, false);
}

TEST(BadInput, EmptyTextStaysEmptyEverywhere) {
  const FormattingOptions s;
  EXPECT_EQ(postprocess_clean_transcript("", kBadInputFillers, {}), "");
  EXPECT_EQ(postprocess_clean_transcript(" \n\t ", kBadInputFillers, {}), "");
  for (const char* lang : {"en", "de", "auto", ""}) EXPECT_EQ(smart_format_transcript("", s, lang, false), "");
  EXPECT_EQ(finalize_dictation_text("", "", s, "chat-app"), "");
  // With nothing to say the prompt is absent, which is not the same as an empty string.
  EXPECT_EQ(build_whisper_initial_prompt({}, DictionaryPart::Dictionary, "", "", "", PromptCaller::Dictation),
            std::nullopt);
}

TEST(BadInput, FillersOrPunctuationOnly) {
  struct Case {
    std::string in, want;
  };
  // Commas go with the fillers they follow, but a closing full stop stays, so the third case
  // leaves ".". Text that was only punctuation is returned unchanged, while real words get a
  // capital and a full stop.
  for (const auto& c : std::vector<Case>{{"um uh hmm", ""},
                                         {"Um, uh, hmm", ""},
                                         {"um, uh, hmm.", "."},
                                         {"?!...", "?!..."},
                                         {",,, ;;", ",,, ;;"},
                                         {"the the the", "The."}})
    EXPECT_EQ(clean_and_format(c.in), c.want) << c.in;
}

TEST(BadInput, IllFormedUtf8IsReadAsReplacementCharacters) {
  // C3 opens a two-byte character that never comes, and FF and FE cannot occur in UTF-8 at all, so
  // each of the three becomes one replacement character.
  const std::string bad = "caf\xC3 um ok \xFF\xFE new line done";
  const std::string cleaned = postprocess_clean_transcript(bad, kBadInputFillers, {{"ok", "fine"}});
  EXPECT_EQ(cleaned, "Caf\xEF\xBF\xBD fine \xEF\xBF\xBD\xEF\xBF\xBD new line done.");
  const FormattingOptions s;
  const std::string formatted = smart_format_transcript(bad, s, "en", false);
  // Cleaning left the words "new line" alone; formatting turns them into a line break and
  // capitalises what follows. The filler stays, because this call skips the cleaning pass.
  EXPECT_EQ(formatted, "caf\xEF\xBF\xBD um ok \xEF\xBF\xBD\xEF\xBF\xBD\nDone");
  EXPECT_TRUE(core::text::is_valid_utf8(finalize_dictation_text(bad, "a \xE2\x80 \xE2\x80\x94 b\xC0.", s, "chat-app")));
  // The dash with its spaces becomes a comma, and the final full stop is dropped for the chat app.
  EXPECT_EQ(finalize_dictation_text("x", "a \xE2\x80\x94 b\xC0.", s, "chat-app"), "a, b\xEF\xBF\xBD");
  const auto prompt =
      build_whisper_initial_prompt({}, DictionaryPart::None, "App\xFF", std::nullopt, std::nullopt, PromptCaller::Dictation);
  EXPECT_EQ(prompt, "App\xEF\xBF\xBD");
}

TEST(BadInput, AMegabyteOfSpeech) {
  std::string big;
  std::string want_clean;
  const std::string unit = "um the the the cat sat. ";
  for (std::size_t i = 0; big.size() < (1u << 20); ++i) {
    // The unit is 24 bytes, so passing 1048576 bytes takes 43691 rounds.
    big += unit;
    if (i > 0) want_clean += ' ';
    want_clean += "The cat sat.";
  }
  const std::string cleaned = postprocess_clean_transcript(big, kBadInputFillers, {});
  EXPECT_EQ(cleaned, want_clean);
  const std::string formatted = smart_format_transcript(cleaned, {}, "en", false);
  // Eight sentences to a paragraph.
  std::string want_formatted;
  std::size_t n = 0;
  // "The cat sat." and the space after it take 13 bytes, so each step is one sentence. Sentences
  // 8, 16 and so on, counted from 0, open a new paragraph.
  for (std::size_t pos = 0; pos < cleaned.size(); pos += 13, ++n) {
    if (n > 0) want_formatted += n % 8 == 0 ? "\n\n" : " ";
    want_formatted += "The cat sat.";
  }
  EXPECT_EQ(formatted, want_formatted);
}

TEST(BadInput, TenThousandDictionaryEntriesAndMetacharacters) {
  std::vector<DictionaryEntry> dict;
  for (int i = 0; i < 10000; ++i) dict.push_back({"term" + std::to_string(i), "T" + std::to_string(i)});
  // These terms would be patterns if read as regular expressions, and must match only as written:
  // "a.c" leaves "abc" alone, "\d+" leaves 555, and "w*" leaves "www". Whole words count too, so
  // term17 becomes T17 and not T1 followed by 7.
  dict.push_back({"a.c", "DOT"});
  dict.push_back({"\\d+", "NUM"});
  dict.push_back({"x(y)z", "XYZ"});
  dict.push_back({"[ab]", "CLASS"});
  dict.push_back({"q|r", "ALT"});
  dict.push_back({"w*", "STAR"});
  dict.push_back({"^s$", "ANCHOR"});
  const std::string in = "term17 and abc, a.c, 555 x(y)z xyz a b q r q|r www s term9999";
  const std::string want = "T17 and abc, DOT, 555 XYZ xyz a b q r ALT www s T9999.";
  EXPECT_EQ(postprocess_clean_transcript(in, kBadInputFillers, dict), want);
  // The compiled list is kept: a second call gives the same answer.
  EXPECT_EQ(postprocess_clean_transcript(in, kBadInputFillers, dict), want);
}

TEST(BadInput, CallersWithDifferentListsOnManyThreads) {
  const std::vector<DictionaryEntry> first = {{"alpha", "ONE"}};
  const std::vector<DictionaryEntry> second = {{"alpha", "TWO"}};
  // Each thread writes only to its own element, so no lock is needed.
  std::vector<std::string> wrong(4);
  {
    // The threads are joined when this block ends, before the results are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Even and odd threads use the same term with different replacements, so a compiled list
        // handed to the wrong caller shows up as ONE in place of TWO or the reverse.
        const auto& dict = t % 2 == 0 ? first : second;
        const std::string want = t % 2 == 0 ? "Say ONE." : "Say TWO.";
        for (int i = 0; i < 200; ++i) {
          const auto got = postprocess_clean_transcript("say alpha", {"um"}, dict);
          if (got != want) {
            wrong[t] = got;
            return;
          }
        }
      });
    }
  }
  for (const auto& w : wrong) EXPECT_EQ(w, "");
}

}  // namespace
}  // namespace quelby::text
