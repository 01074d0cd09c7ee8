#include "text/postprocess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelby::text {
namespace {

using settings::DictionaryEntry;

const std::vector<std::string> kDefaultFillers = {"um", "uh", "hmm"};

struct CleanCase {
  std::string input;
  std::vector<std::string> fillers;
  std::vector<DictionaryEntry> dictionary;
  std::string want;
};

void run_clean_cases(const std::vector<CleanCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(postprocess_clean_transcript(c.input, c.fillers, c.dictionary), c.want) << "input: " << c.input;
}

TEST(CleanFillers, RemovedAsWholeWordsWithTheirCommaLongestFirst) {
  run_clean_cases({
      {"um so um I think", kDefaultFillers, {}, "So I think."},
      {"So, um, I think", kDefaultFillers, {}, "So, I think."},
      {"Um, the umbrella is UH here", kDefaultFillers, {}, "The umbrella is here."},
      {"um,   so", kDefaultFillers, {}, "So."},
      // "you know" goes whole before "know" is tried.
      {"you know I like it", {"know", "you know"}, {}, "I like it."},
      // Equal lengths keep list order: the first entry wins the overlap.
      {"x a b c y", {"a b", "b c"}, {}, "X c y."},
      {"x a b c y", {"b c", "a b"}, {}, "X a y."},
      // A multi-word entry needs its exact spacing (the collapse comes later).
      {"you  know me", {"you know"}, {}, "You know me."},
      // Fillers of other languages, case folded through Unicode.
      {"\xC3\x84h, ich denke schon", {"\xC3\xA4h"}, {}, "Ich denke schon."},
      {"Euh, je pense que oui", {"euh"}, {}, "Je pense que oui."},
      {"pues EH, vale", {"eh"}, {}, "Pues vale."},
      // Metacharacters are literal.
      {"uxh is fine", {"u.h"}, {}, "Uxh is fine."},
      // A blank entry would match at every word boundary and eat commas.
      {"Well, um, yes", {"", "  ", "um"}, {}, "Well, yes."},
      {"um hello", {}, {}, "Um hello."},
  });
}

TEST(CleanWhitespace, RunsCollapseAndEndsTrim) {
  run_clean_cases({
      {"hello   world", {}, {}, "Hello world."},
      {"hello world.\n\nnew paragraph", {}, {}, "Hello world. New paragraph."},
      {"\xC2\xA0 hi there \xE3\x80\x80", {}, {}, "Hi there."},
      // A single line feed is not a run; without a sentence end before it the
      // next line keeps its case.
      {"first line\nsecond line", {}, {}, "First line\nsecond line."},
  });
}

TEST(CleanStutters, ThreeOrMoreOfAShortWordCollapse) {
  run_clean_cases({
      {"the the the cat", {}, {}, "The cat."},
      {"Uh, uh, uh, okay", {}, {}, "Uh, okay."},
      {"the the cat", {}, {}, "The the cat."},
      {"the, the, the", {}, {}, "The."},
      {"the the the", {}, {}, "The."},
      {"I I I think so", {}, {}, "I think so."},
      {"The THE the end", {}, {}, "The end."},
      {"to to to to go", {}, {}, "To go."},
      {"and\tand\tand then", {}, {}, "And then."},
      {"like, like, like, really", {}, {}, "Like, really."},
      {"a a a\na b", {}, {}, "A b."},  // a line feed is an allowed separator
      // A carriage return is not an allowed separator, nor is a full stop.
      {"the\rthe\rthe", {}, {}, "The\rthe\rthe."},
      {"the. the. the", {}, {}, "The. The. The."},
      // Only the fixed short words.
      {"very very very good", {}, {}, "Very very very good."},
      {"und und und dann", {}, {}, "Und und und dann."},
      {"don't don't don't", {}, {}, "Don't don't don't."},
      // "theme" is not "the".
      {"the the theme", {}, {}, "The the theme."},
  });
}

TEST(CleanDictionary, WholeWordsCaseInsensitiveInsertedAsWritten) {
  run_clean_cases({
      {"chat gpt rocks", {}, {{"gpt", "GPT"}}, "Chat GPT rocks."},
      {"gpts are here", {}, {{"gpt", "GPT"}}, "Gpts are here."},
      // The replacement is text, not a template.
      {"get the premium", {}, {{"premium", "$5 plan"}}, "Get the $5 plan."},
      {"pay with money", {}, {{"money", "$$ and ${1} and $0"}}, "Pay with $$ and ${1} and $0."},
      // The find text is literal.
      {"cat c.t", {}, {{"c.t", "dog"}}, "Cat dog."},
      {"call 555 now", {}, {{"\\d+", "NUM"}}, "Call 555 now."},
      // Blank entries are left out.
      {"hello, world", {}, {{"", "X"}, {"  ", "Y"}}, "Hello, world."},
      // Entries run in list order, each on the result of the one before.
      {"a1 here", {}, {{"a1", "b1"}, {"b1", "c1"}}, "C1 here."},
      // Non-ASCII case folding.
      {"\xC3\x9C" "BER alles", {}, {{"\xC3\xBC" "ber", "Ueber"}}, "Ueber alles."},
      {"die STRA\xC3\x9F" "E ist lang", {}, {{"stra\xC3\x9F" "e", "Strasse"}}, "Die Strasse ist lang."},
      {"un cafe noir", {}, {{"CAFE", "caf\xC3\xA9"}}, "Un caf\xC3\xA9 noir."},
      {"el ni\xC3\x91O juega", {}, {{"ni\xC3\xB1o", "chico"}}, "El chico juega."},
  });
}

TEST(CleanClosingPhrase, CutOnlyAfterAWholeSentenceOfEightWords) {
  run_clean_cases({
      {"I finished the report and sent it to the whole team. Thank you.", {}, {},
       "I finished the report and sent it to the whole team."},
      {"Please tell them thank you.", {}, {}, "Please tell them thank you."},
      {"One two three four five six seven. Thanks!", {}, {}, "One two three four five six seven. Thanks!"},
      {"One two three four five six seven eight. Thanks!", {}, {}, "One two three four five six seven eight."},
      {"Did you send the report to the whole team yet? Thanks.", {}, {},
       "Did you send the report to the whole team yet?"},
      // "goodbye" also ends with "bye"; only the whole phrase leaves a sentence end.
      {"We sent the report to the whole team today. Goodbye", {}, {},
       "We sent the report to the whole team today."},
      // At most one phrase per call.
      {"We sent the report to the whole team today. Thanks. Thank you.", {}, {},
       "We sent the report to the whole team today. Thanks."},
      // No "?" variant.
      {"We sent the report to the whole team today. Thank you?", {}, {},
       "We sent the report to the whole team today. Thank you?"},
      {"Ich habe den Bericht an das ganze Team geschickt, alles gut. Vielen Dank.", {}, {},
       "Ich habe den Bericht an das ganze Team geschickt, alles gut."},
      {"Ich habe den Bericht an das ganze Team geschickt, alles gut. Tsch\xC3\xBCss!", {}, {},
       "Ich habe den Bericht an das ganze Team geschickt, alles gut."},
      {"He terminado el informe y lo he enviado a todo el equipo. Adi\xC3\xB3s.", {}, {},
       "He terminado el informe y lo he enviado a todo el equipo."},
      {"J'ai fini le rapport et je l'ai envoy\xC3\xA9 \xC3\xA0 toute l'\xC3\xA9quipe. MERCI BEAUCOUP!", {}, {},
       "J'ai fini le rapport et je l'ai envoy\xC3\xA9 \xC3\xA0 toute l'\xC3\xA9quipe."},
      // The phrase alone is kept.
      {"thank you", {}, {}, "Thank you."},
  });
}

TEST(CleanCapitals, FirstLetterSentenceStartsAndTheFinalStop) {
  run_clean_cases({
      {"hi. how are you? fine! ok", {}, {}, "Hi. How are you? Fine! Ok."},
      {"done.\nnext step", {}, {}, "Done. Next step."},
      // The first letter goes through the full Unicode mapping...
      {"\xC3\xA9lan vital", {}, {}, "\xC3\x89lan vital."},
      {"\xC3\xBC" "ber alles", {}, {}, "\xC3\x9C" "ber alles."},
      {"\xC3\x9F" "tra\xC3\x9F" "e", {}, {}, "SStra\xC3\x9F" "e."},
      // ...a letter after a sentence end only for a to z.
      {"voil\xC3\xA0. \xC3\xA9t\xC3\xA9 chaud", {}, {}, "Voil\xC3\xA0. \xC3\xA9t\xC3\xA9 chaud."},
      {"is it?", {}, {}, "Is it?"},
      {"wow!", {}, {}, "Wow!"},
      {"call me at 5", {}, {}, "Call me at 5."},
      {"(aside)", {}, {}, "(aside)"},
      {"ends in \xC3\xA9", {}, {}, "Ends in \xC3\xA9."},
      {"3 cats", {}, {}, "3 cats."},
  });
}

}  // namespace
}  // namespace quelby::text
