#include "stt_local/hallucination_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelby::stt_local {
namespace {

struct ReasonCase {
  std::string text;
  std::optional<std::string_view> reason;
};

TEST(HallucinationFilter, LabelsRealLookingOutputs) {
  const ReasonCase cases[] = {
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      // Acknowledgements survive alone.
      {"Thanks.", std::nullopt},
      {"Okay.", std::nullopt},
      {"Thank you.", std::nullopt},
      {"Danke!", std::nullopt},
      {"you", "known_hallucination"},
      {"Bye.", "known_hallucination"},
      {"Thank you for watching!", "known_hallucination"},
      {"  Thank you for watching.  ", "known_hallucination"},
      {"[Music]", "known_hallucination"},
      {"(Applause)", "known_hallucination"},
      {"Merci d'avoir regardé !", "known_hallucination"},
      {"Sous-titres réalisés par la communauté d'Amara.org", "known_hallucination"},
      {"Untertitel im Auftrag des ZDF, 2019", "known_hallucination"},
      {"Untertitel der Amara.org-Community", "known_hallucination"},
      {"Vielen Dank fürs Zuschauen!", "known_hallucination"},
      {"ご視聴ありがとうございました", "known_hallucination"},
      {"Gracias por ver.", "known_hallucination"},
      // A short first word said over and over.
      {"you you you you", "known_hallucination"},
      {"the the the the", "known_hallucination"},
      {"okay okay okay okay", "known_hallucination"},
      {"no no no no yes", "known_hallucination"},  // a share of exactly 0.8
      {"no no no maybe", std::nullopt},
      // The whole-transcript list does not catch phrases inside a sentence.
      {"Great talk, thank you for watching", "hallucination_regex"},
      {"PLEASE SUBSCRIBE to my channel", "hallucination_regex"},
      {"some words [music] more words", "meaningless_phrase"},
      {"Untertitel im Auftrag des ZDF für funk, 2017", "meaningless_phrase"},
      {"we need this this this this", "repeated_word"},
      {"really really really really", "repeated_word"},  // a first word of six letters
      {"so, so... so! so", "known_hallucination"},
      {"I think that I think that I think that", "phrase_repetition"},
      {"a b a b c a b a b", std::nullopt},  // ratio 0.67
      {"yes no yes no no yes no yes yes no", "repetition_ratio"},
      // Steering sentences of the initial prompt, echoed back.
      {"Voici la transcription d'une conversation en français.", "steering_sentence_echo"},
      {"Dies ist die Transkription eines Gesprächs auf Deutsch.", "steering_sentence_echo"},
      {"यह हिंदी में बातचीत का प्रतिलेखन है।", "steering_sentence_echo"},
      {"นี่คือการถอดเสียงการสนทนาเป็นภาษาไทย", "steering_sentence_echo"},
      {"Это транскрипция разговора на русском языке.", "steering_sentence_echo"},
      {"これは日本語の会話の文字起こしです。", "steering_sentence_echo"},
      // Real dictations.
      {"Send the report to Anna by Friday.", std::nullopt},
      {"Können wir das Meeting auf Donnerstag verschieben?", std::nullopt},
      {"Je voudrais réserver une table pour deux personnes.", std::nullopt},
      {"यह एक सामान्य वाक्य है", std::nullopt},
      {"Voici la transcription d'une conversation en français, et la suite de la réunion.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whisper_hallucination_reason(c.text), c.reason) << c.text;
  }
}

TEST(HallucinationFilter, KeepsLongDictationsThatMerelyContainAPhrase) {
  const std::string long_texts[] = {
      "In the onboarding video we ask viewers to like and subscribe, but the analytics show that almost nobody "
      "does it, so let us drop that slide from the next version.",
      "The soundtrack has background music under every scene, which makes the dialogue in the second act hard to "
      "follow for people with hearing aids.",
      "I said no no no no at first, but after the second meeting with the supplier I changed my mind completely.",
      "She kept repeating I think that I think that I think that, until the chair asked her to finish the thought.",
  };
  for (const auto& t : long_texts) EXPECT_EQ(whisper_hallucination_reason(t), std::nullopt) << t;
  // A decoding loop is caught at any length.
  std::string loop;
  for (int i = 0; i < 30; ++i) loop += "Thank you. ";
  EXPECT_EQ(whisper_hallucination_reason(loop), "repetition_ratio");
}

TEST(HallucinationFilter, EveryKnownPhraseIsCaughtWhole) {
  const std::string phrases[] = {"See you next time!", "Stay tuned.", "Abonnez-vous !", "À bientôt.",
                                 "Sous-titrage", "amara.org", "Subtítulos por la comunidad de Amara.org",
                                 "Untertitel von Velmoren", "Bis zum nächsten Mal.", "ありがとうございました"};
  for (const auto& p : phrases) EXPECT_TRUE(whisper_known_hallucination(p)) << p;
}

TEST(HallucinationFilter, ComparisonFormKeepsApostrophesAndMarks) {
  EXPECT_EQ(meeting_filler_word_filter("  Merci d'avoir -- REGARDÉ!! "), "merci d'avoir regardé");
  EXPECT_EQ(meeting_filler_word_filter("[Music]"), "music");
  EXPECT_EQ(meeting_filler_word_filter(" \t "), "");
  // The virama and the Thai tone mark stay inside their words.
  EXPECT_EQ(meeting_filler_word_filter("प्रतिलेखन, है"), "प्रतिलेखन है");
  EXPECT_EQ(meeting_filler_word_filter("นี่คือ"), "นี่คือ");
}

TEST(HallucinationFilter, WordTokens) {
  EXPECT_EQ(transcript_word_tokens("  Hello,   WORLD -- it's 3pm… ¿qué? "),
            (std::vector<std::string>{"hello", "world", "its", "3pm", "qué"}));
  EXPECT_TRUE(transcript_word_tokens(" ... !!! ").empty());
  EXPECT_EQ(transcript_word_tokens("ΟΔΟΣ"), (std::vector<std::string>{"οδος"}));
}

}  // namespace
}  // namespace quelby::stt_local
