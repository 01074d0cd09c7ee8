/*
 * Checks the whole formatting pass through rows of input, language code and wanted text, and then
 * two of its helpers directly. Snippets are expanded first, so text they insert can itself hold a
 * spoken command. Layout commands, symbol names and self-corrections are handled in the tables of
 * the chosen language. Lists and paragraph breaks are built on the corrected text, and are left
 * out when an enhancement pass follows. Rows that need other settings change a fresh set of
 * options through a function of their own.
 */
#include "text/smart_formatting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quelby::text {
namespace {

using settings::Snippet;

struct FormatCase {
  std::string input;
  std::string language;
  std::string want;
  // Adjusts the options for one row. Left empty or given as nullptr, it keeps the defaults; rows
  // pass nullptr when they only want to set the flag after it.
  std::function<void(FormattingOptions&)> tweak = {};
  bool enhancement_follows = false;
};

void run_format_cases(const std::vector<FormatCase>& cases) {
  for (const auto& c : cases) {
    // Created anew for each row, so a tweak cannot carry over to the next one.
    FormattingOptions s;
    // The test is needed because calling an empty std::function throws.
    if (c.tweak) c.tweak(s);
    EXPECT_EQ(smart_format_transcript(c.input, s, c.language, c.enhancement_follows), c.want)
        << "input: " << c.input << " language: " << c.language;
  }
}

// The lambda holds its own copy of the list, so it can be stored in a row and called after the
// argument is gone.
auto with_snippets(std::vector<Snippet> snippets) {
  return [snippets](FormattingOptions& s) { s.snippets = snippets; };
}

TEST(FormatSwitch, OffReturnsTheTextAsItIs) {
  run_format_cases({
      {"ok brb new line one", "en", "ok brb new line one",
       [](FormattingOptions& s) {
         s.enabled = false;
         // Set although formatting is off: the input holds a trigger and a layout command, and
         // neither may be acted on.
         s.snippets = {{"brb", "be right back"}};
       }},
  });
}

TEST(FormatSnippets, ExpandedInEveryLanguageBeforeAnythingElse) {
  // Triggers match as whole words in any case, and the longest one is tried first: with "sig"
  // before "sig full" the text would become "S full please". Case folding does not turn the sharp
  // s into "ss", so "STRASSE" stays while the spelling with the sharp s is replaced. An empty
  // trigger is ignored. In the last row the expansion gives "Best new line Ann", whose command
  // then becomes a line feed.
  run_format_cases({
      {"ok brb", "en", "ok be right back", with_snippets({{"brb", "be right back"}})},
      // Triggers that lower-case alike: the later one wins for both forms.
      {"brb BRB Brb", "en", "B B B", with_snippets({{"brb", "A"}, {"BRB", "B"}})},
      {"sig full please", "en", "FULL please", with_snippets({{"sig", "S"}, {"sig full", "FULL"}})},
      // A trigger ending in a non-word character never matches before a space.
      {"I like c++ a lot", "en", "I like c++ a lot", with_snippets({{"c++", "C plus plus"}})},
      // Next to punctuation, and an expansion with "$" inserted as written.
      {"see addr, then", "en", "see 12 Main St., then", with_snippets({{"addr", "12 Main St."}})},
      {"the price.", "en", "the $1.99.", with_snippets({{"price", "$1.99"}})},
      {"bye sig", "auto", "bye Best, Ann", with_snippets({{"sig", "Best, Ann"}})},
      {"hello", "en", "hello", with_snippets({{"", "X"}})},
      {"die STRASSE und die Stra\xC3\x9F" "e", "de", "die STRASSE und die Hauptstra\xC3\x9F" "e 1",
       with_snippets({{"stra\xC3\x9F" "e", "Hauptstra\xC3\x9F" "e 1"}})},
      {"mi direcci\xC3\x93N", "es", "mi Calle Mayor 5", with_snippets({{"direcci\xC3\xB3n", "Calle Mayor 5"}})},
      // An expansion holding a layout command is carried out afterwards.
      {"sign", "en", "Best\nAnn", with_snippets({{"sign", "Best new line Ann"}})},
  });
}

// The code is matched without regard to case, and a region after the separator is ignored. Each
// language knows its own command words, and the letter after an inserted break becomes a capital.
// Without a table "new line" remains plain text, but digits can still form a list because they
// need no word table.
TEST(FormatLanguage, CodeBeforeTheSeparatorSelectsTheTables) {
  run_format_cases({
      {"bonjour nouvelle ligne merci", "fr-CA", "bonjour\nMerci"},
      {"hallo neue zeile welt", "DE", "hallo\nWelt"},
      {"ol\xC3\xA1 nova linha mundo", "pt_BR", "ol\xC3\xA1\nMundo"},
      {"ciao a capo mondo", "it", "ciao\nMondo"},
      {"hallo nieuwe regel wereld", "nl", "hallo\nWereld"},
      {"hola nueva l\xC3\xADnea mundo", "es", "hola\nMundo"},
      // No language: only snippets, and digit-only lists.
      {"first item new line second", "auto", "first item new line second"},
      {"first item new line second", "", "first item new line second"},
      {"first item new line second", "e", "first item new line second"},
      {"first item new line second", "eng", "first item new line second"},
      {"first item new line second", "-en", "first item new line second"},
      {"first item new line second", "ja", "first item new line second"},
      {"My steps: 1 open 2 save.", "auto", "My steps:\n1. open\n2. save"},
      {"My steps: one open two save.", "auto", "My steps: one open two save."},
  });
}

TEST(FormatLayoutCommands, ReplacedWithTheSpaceAroundThem) {
  // A command takes the spaces around it and one mark after it, be it a comma or a full stop: "a
  // new paragraph, b" loses its comma. A mark before the command belongs to the text, so "Dear
  // Anna," keeps its own. At the end of the input the break stays, as in "the end new line.",
  // which ends with a line feed.
  run_format_cases({
      {"first item new paragraph second item", "en", "first item\n\nSecond item"},
      {"Dear Anna, new line thanks", "en", "Dear Anna,\nThanks"},
      {"the end new line.", "en", "the end\n"},
      {"a new paragraph, b", "en", "a\n\nB"},
      {"one NEXT LINE two", "en", "one\nTwo"},
      {"Hallo neuer Absatz wie geht's", "de", "Hallo\n\nWie geht's"},
      {"Hallo zeilenumbruch \xC3\xBC" "brigens", "de", "Hallo\n\n\xC3\x9C" "brigens"},
      {"hola nuevo p\xC3\xA1rrafo adi\xC3\xB3s", "es", "hola\n\nAdi\xC3\xB3s"},
      {"ok new line \xC3\xBC" "ber", "en", "ok\n\xC3\x9C" "ber"},
      // The bare nouns are everyday words, not commands.
      {"im letzten Absatz steht es", "de", "im letzten Absatz steht es"},
      {"le paragraphe est long", "fr", "le paragraphe est long"},
      {"el p\xC3\xA1rrafo es largo", "es", "el p\xC3\xA1rrafo es largo"},
      {"il paragrafo \xC3\xA8 lungo", "it", "il paragrafo \xC3\xA8 lungo"},
      {"o par\xC3\xA1grafo \xC3\xA9 longo", "pt", "o par\xC3\xA1grafo \xC3\xA9 longo"},
      {"de alinea is lang", "nl", "de alinea is lang"},
      // Part of a longer word is not a command.
      {"a newline b", "en", "a newline b"},
  });
}

TEST(FormatSymbols, SpokenNamesBecomeSymbols) {
  // The row that uses this repeats the input of the first row, so only the switch can make the
  // difference.
  auto off = [](FormattingOptions& s) { s.named_punctuation = false; };
  // Names match as whole words, so "hashtagged" is left alone, and the spaces around a name are
  // kept. Were the shorter Dutch name tried first, "liggend streepje onder" would turn into a dash
  // followed by a stray "onder".
  run_format_cases({
      {"a em dash b", "en", "a \xE2\x80\x94 b"},
      {"x EM-DASH y", "en", "x \xE2\x80\x94 y"},
      {"mail at sign home", "en", "mail @ home"},
      {"path backslash n", "en", "path \\ n"},
      {"the hashtagged post", "en", "the hashtagged post"},
      {"a em dash b", "en", "a em dash b", off},
      {"a Gedankenstrich b", "de", "a \xE2\x80\x94 b"},
      {"mail AT-ZEICHEN web", "de", "mail @ web"},
      {"nom arobase site", "fr", "nom @ site"},
      {"a barre oblique invers\xC3\xA9" "e b", "fr", "a \\ b"},
      // Longest name first: the longer name holds the shorter one.
      {"a liggend streepje onder b", "nl", "a _ b"},
      {"a liggend streepje b", "nl", "a \xE2\x80\x93 b"},
      {"a barra invertida b", "es", "a \\ b"},
      {"100 s\xC3\xADmbolo de grado", "es", "100 \xC2\xB0"},
  });
}

// Every English spoken name, each with the symbol it must give.
TEST(FormatSymbols, EveryEnglishNameGivesItsSymbol) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"em dash", "\xE2\x80\x94"},       {"em-dash", "\xE2\x80\x94"},    {"en dash", "\xE2\x80\x93"},
      {"en-dash", "\xE2\x80\x93"},       {"ellipsis", "\xE2\x80\xA6"},   {"hashtag", "#"},
      {"at sign", "@"},                   {"at symbol", "@"},              {"ampersand", "&"},
      {"percent sign", "%"},              {"tilde", "~"},                  {"underscore", "_"},
      {"forward slash", "/"},             {"backslash", "\\"},             {"trademark symbol", "\xE2\x84\xA2"},
      {"registered symbol", "\xC2\xAE"},  {"copyright symbol", "\xC2\xA9"}, {"degree symbol", "\xC2\xB0"},
  };
  // Puts each name between two letters, so that the spaces on both sides are checked along with
  // the symbol. The remaining fields keep their defaults.
  std::vector<FormatCase> cases;
  for (const auto& [name, symbol] : names) cases.push_back({"a " + name + " b", "en", "a " + symbol + " b"});
  run_format_cases(cases);
}

// The word before the cue and the cue itself go, and the word after it stays: "at five actually
// six." becomes "at six." Both words need the same shape, so "five actually Six" is kept. In the
// rows that change, the new word is followed by punctuation or the end of the text; "good and
// more" is not, and "was" survives. Two corrections in one text are both made.
TEST(FormatBacktrack, TheWordTakenBackGoes) {
  auto off = [](FormattingOptions& s) { s.backtrack = false; };
  run_format_cases({
      {"at five actually six.", "en", "at six."},
      {"call John sorry Jane", "en", "call Jane"},
      {"it was actually good and more", "en", "it was actually good and more"},
      {"five actually Six", "en", "five actually Six"},
      {"5 actually 6, then", "en", "6, then"},
      {"meet Monday I mean Tuesday.", "en", "meet Tuesday."},
      {"five actually six, seven actually eight.", "en", "six, eight."},
      {"at five actually six.", "en", "at five actually six.", off},
      {"ask M\xC3\xBCller sorry M\xC3\xB6ller.", "en", "ask M\xC3\xB6ller."},
      {"um drei eigentlich vier.", "de", "um vier."},
      {"el lunes en realidad martes.", "es", "el martes."},
      {"\xC3\xA0 cinq plut\xC3\xB4t six!", "fr", "\xC3\xA0 six!"},
      // Mixed shapes stay.
      {"room 5 actually six.", "en", "room 5 actually six."},
      {"call JOHN sorry Jane.", "en", "call JOHN sorry Jane."},
  });
}

TEST(FormatParagraphs, LongMonologuesSplitAtTransitionsAndEveryEightSentences) {
  // Holds no transition word, so only the limit of eight sentences can split it, before the ninth.
  const std::string nine = "S1 x. S2 x. S3 x. S4 x. S5 x. S6 x. S7 x. S8 x. S9 x.";
  auto off = [](FormattingOptions& s) { s.paragraphs = false; };
  // Three sentences are too few to split, even with a transition in the third; with a fourth one
  // the break goes before "However". The transition is found in any case and behind an opening
  // quote or bracket. A letter right after the break becomes a capital, but "(in conclusion)"
  // keeps its small letter because the bracket comes first. The last two rows repeat the first
  // input, once with the switch off and once with an enhancement pass to follow.
  run_format_cases({
      {"One is here. Two is here. However, three. Four is here.", "en",
       "One is here. Two is here.\n\nHowever, three. Four is here."},
      {"One is here. Two is here. However, three.", "en", "One is here. Two is here. However, three."},
      {nine, "en", "S1 x. S2 x. S3 x. S4 x. S5 x. S6 x. S7 x. S8 x.\n\nS9 x."},
      {"a b. c d. e f. however g.", "en", "a b. c d. e f.\n\nHowever g."},
      {"a b. c d. e f. \"However, g.\"", "en", "a b. c d. e f.\n\n\"However, g.\""},
      {"a b. c d. e f. (in conclusion) g.", "en", "a b. c d. e f.\n\n(in conclusion) g."},
      // A transition must end at a non-word character.
      {"a b. c d. e f. Alsoran g.", "en", "a b. c d. e f. Alsoran g."},
      // "3.5" holds no sentence end.
      {"It is 3.5 now. b c. d e. However f.", "en", "It is 3.5 now. b c. d e.\n\nHowever f."},
      {"Das ist gut. Das ist sch\xC3\xB6n. Das ist fein. Au\xC3\x9F" "erdem ist es sp\xC3\xA4t.", "de",
       "Das ist gut. Das ist sch\xC3\xB6n. Das ist fein.\n\nAu\xC3\x9F" "erdem ist es sp\xC3\xA4t."},
      {"C'est bon. C'est beau. C'est fini. Cependant il pleut.", "fr",
       "C'est bon. C'est beau. C'est fini.\n\nCependant il pleut."},
      // Already holding a line break: not re-paragraphed (the capital comes from
      // the layout step).
      {"a b.\nc d. e f. However g.", "en", "a b.\nC d. e f. However g."},
      {"One is here. Two is here. However, three. Four is here.", "en",
       "One is here. Two is here. However, three. Four is here.", off},
      {"One is here. Two is here. However, three. Four is here.", "en",
       "One is here. Two is here. However, three. Four is here.", nullptr, true},
  });
}

TEST(FormatLists, EnumerationsBecomeNumberedLines) {
  auto off = [](FormattingOptions& s) { s.list_detection = false; };
  // In the row with the correction, "call Anna sorry Jane, three" first becomes "call Jane,
  // three", and only then is it cut into items. The comma at the end of an item is dropped, just
  // as the full stop after the last one is. Snippets are expanded before that too, so an item can
  // hold a whole address.
  run_format_cases({
      {"My goals: one finish the report two call the client three book the flight.", "en",
       "My goals:\n1. finish the report\n2. call the client\n3. book the flight"},
      {"My goals: one finish the report two call the client.", "en",
       "My goals: one finish the report two call the client.", off},
      {"My goals: one finish the report two call the client.", "en",
       "My goals: one finish the report two call the client.", nullptr, true},
      {"Meine Ziele: eins Brot kaufen zwei Anna anrufen.", "de", "Meine Ziele:\n1. Brot kaufen\n2. Anna anrufen"},
      {"Mes id\xC3\xA9" "es: un pain deux lait.", "fr", "Mes id\xC3\xA9" "es:\n1. pain\n2. lait"},
      {"Mis tareas: uno comprar pan dos llamar a Ana.", "es", "Mis tareas:\n1. comprar pan\n2. llamar a Ana"},
      // A self-correction inside a list is made before the list is built.
      {"My tasks: one buy milk, two call Anna sorry Jane, three pay rent.", "en",
       "My tasks:\n1. buy milk\n2. call Jane\n3. pay rent"},
      // A snippet inside a list item.
      {"My steps: one open addr two save.", "en", "My steps:\n1. open 12 Main St\n2. save",
       with_snippets({{"addr", "12 Main St"}})},
      // Commands and lists together: the line break stays before the list.
      {"Hi new line my plan: one rest two read.", "en", "Hi\nMy plan:\n1. rest\n2. read"},
  });
}

// One row passes through four steps: the snippet expands, the command becomes a line feed, the
// dash name becomes its symbol, and "five actually six" shrinks to "six". The capital "A" comes
// from the inserted break.
TEST(FormatEnhancement, ModelGetsCommandsSymbolsAndBacktrackOnly) {
  run_format_cases({
      {"brb new line a em dash b at five actually six.", "en", "be right back\nA \xE2\x80\x94 b at six.",
       with_snippets({{"brb", "be right back"}}), true},
  });
}

TEST(FormatHelpers, CapitalsAfterLineBreaksAndWordShapes) {
  struct Cap {
    std::string in, want;
  };
  // Blanks and further line feeds after a break are skipped until another character is met. If
  // that is a letter it is raised with the full Unicode mapping, so one sharp s grows into "SS".
  // If it is not, as in "1b", the line is left alone and no later letter is tried. A break at the
  // end of the text has nothing to raise.
  for (const auto& c : std::vector<Cap>{{"a\nb", "a\nB"},
                                        {"a\n\n  \tb", "a\n\n  \tB"},
                                        {"a\n\xC3\xA9t\xC3\xA9", "a\n\xC3\x89t\xC3\xA9"},
                                        {"a\n\xC3\x9F", "a\nSS"},
                                        {"a\n1b", "a\n1b"},
                                        {"a\r\nb", "a\r\nB"},
                                        {"a\n b\n", "a\n B\n"}})
    EXPECT_EQ(capitalize_after_newlines(c.in), c.want) << c.in;

  struct Shape {
    std::string token;
    WordShape want;
  };
  // Only ASCII digits count as Digits, and a token that mixes kinds, such as "a1" or "McDonald",
  // is Other, as is the empty one. Letters beyond ASCII count by their case. These shapes tell
  // apart the pairs left alone in the backtrack rows: "5" is Digits and "six" Lowercase, while
  // "JOHN" is Other and "Jane" Capitalized.
  for (const auto& c : std::vector<Shape>{{"123", WordShape::Digits},
                                          {"Anna", WordShape::Capitalized},
                                          {"\xC3\x89mile", WordShape::Capitalized},
                                          {"anna", WordShape::Lowercase},
                                          {"m\xC3\xBCller", WordShape::Lowercase},
                                          {"ANNA", WordShape::Other},
                                          {"McDonald", WordShape::Other},
                                          {"a1", WordShape::Other},
                                          {"\xD9\xA5", WordShape::Other},  // Arabic-Indic five
                                          {"", WordShape::Other}})
    EXPECT_EQ(word_shape(c.token), c.want) << c.token;
}

}  // namespace
}  // namespace quelby::text
