/*
 * Runs tables of inputs against the per-language formatting rules and the functions that use them.
 * A language code is first resolved to its rules; the compiled patterns and number tables found
 * there are then handed to the token search and the list formatter. The patterns are optionals, so
 * a test has to see that one holds a value before it dereferences it. The list tests share one
 * helper that does this lookup, while the digit-only rules need no language code.
 */
#include "text/language_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelby::text {
namespace {

// The part before "-" or "_" has to be exactly two letters, in either case, and name a language
// that has a table. So "en-" passes with nothing after its separator, "eng" and "auto" fail on
// length, and "ja" has the right form but no table. Both lookups must agree on each code.
TEST(LanguageTables, CodeLookupTakesTheTwoLettersBeforeTheSeparator) {
  struct Case {
    std::string code;
    const char* want;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"en", "en"},    {"EN-us", "en"}, {"de_AT", "de"}, {"fr-CA", "fr"}, {"Es", "es"}, {"it", "it"},
      {"pt_BR", "pt"}, {"nl-BE", "nl"}, {"e", nullptr},   {"eng", nullptr}, {"-en", nullptr},
      {"_de", nullptr}, {"", nullptr},  {"auto", nullptr}, {"ja", nullptr},  {"\xC3\xA9n", nullptr},
      {"en-", "en"},
  };
  for (const auto& c : cases) {
    const auto* lang = smart_format_language_for_code(c.code);
    const auto* rules = smart_format_rules_for_code(c.code);
    if (c.want == nullptr) {
      EXPECT_EQ(lang, nullptr) << c.code;
      EXPECT_EQ(rules, nullptr) << c.code;
    } else {
      ASSERT_NE(lang, nullptr) << c.code;
      ASSERT_NE(rules, nullptr) << c.code;
      EXPECT_EQ(lang->code, c.want) << c.code;
      EXPECT_EQ(rules->code, c.want) << c.code;
    }
  }
}

TEST(LanguageTables, EveryPatternOfEveryLanguageCompiles) {
  const auto& tables = smart_format_language_tables();
  ASSERT_EQ(tables.size(), 7u);
  for (const auto& [code, r] : tables) {
    EXPECT_TRUE(r.symbol_pattern.has_value()) << code;
    EXPECT_TRUE(r.number_pattern.has_value()) << code;
    EXPECT_TRUE(r.line_break_pattern.has_value()) << code;
    EXPECT_TRUE(r.paragraph_pattern.has_value()) << code;
    EXPECT_TRUE(r.backtrack_pattern.has_value()) << code;
    EXPECT_EQ(r.numbers.size(), 30u) << code << ": digits, number words and ordinals each 1..10";
    // Every spoken symbol name and every number token is found by its own
    // pattern: an escaping fault would lose one.
    for (const auto& [name, symbol] : r.symbols) {
      // The added spaces give the name a word boundary on both sides. The matched text must then
      // equal the name alone, without those spaces.
      auto m = r.symbol_pattern->find(" " + name + " ");
      ASSERT_TRUE(m && *m) << code << ": " << name;
      EXPECT_EQ((*m)->text(" " + name + " "), name) << code;
    }
    for (const auto& [token, value] : r.numbers) {
      const auto t = next_number_token(" " + token + " ", *r.number_pattern, r.numbers, 0);
      ASSERT_TRUE(t.has_value()) << code << ": " << token;
      EXPECT_EQ(t->value, value) << code << ": " << token;
      // Offsets count bytes. The length check catches a token that is cut short: "10" read as "1"
      // would give 1 where 2 is wanted.
      EXPECT_EQ(t->end - t->start, token.size()) << code << ": " << token;
    }
  }
}

TEST(LanguageTables, TransitionsAreLowerCasedLongestFirst) {
  const auto* de = smart_format_rules_for_code("de");
  ASSERT_NE(de, nullptr);
  // Starts at 1 because each step looks back at i - 1. Equal lengths may follow each other in any
  // order.
  for (std::size_t i = 1; i < de->transitions.size(); ++i)
    EXPECT_GE(de->transitions[i - 1].size(), de->transitions[i].size());
  EXPECT_EQ(de->transitions.front(), "im gegensatz dazu");
}

// A match takes the spaces on both sides and at most one punctuation mark after the phrase. In "a
// new line., b" the full stop goes but the comma and its space stay, which gives "a|, b". The
// space inside the phrase is required, so "newline" does not match.
TEST(LanguageTables, CommandPatternSwallowsSpaceAndOneStop) {
  const std::string_view phrases[] = {"new line", "next line"};
  const auto re = build_command_pattern(phrases);
  ASSERT_TRUE(re.has_value());
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"a new line b", "a|b"},
                                         {"a  NEW LINE.  b", "a|b"},
                                         {"a new line., b", "a|, b"},
                                         {"a newline b", "a newline b"},
                                         {"a next line", "a|"}})
    EXPECT_EQ(*re->replace_all(c.in, "|"), c.want) << c.in;
  // An empty phrase list yields no pattern, so the result has to be tested before use.
  EXPECT_FALSE(build_command_pattern({}).has_value());
}

struct ListCase {
  std::string input;
  std::string want;
};

void run_list_cases(std::string_view code, const std::vector<ListCase>& cases) {
  const auto* rules = smart_format_rules_for_code(code);
  // A failed ASSERT leaves only this helper; the calling test goes on with its next table.
  ASSERT_NE(rules, nullptr);
  for (const auto& c : cases)
    EXPECT_EQ(format_numbered_lists(c.input, *rules->number_pattern, rules->numbers), c.want) << c.input;
}

TEST(NumberedLists, EnglishEnumerations) {
  // "steps " and 95 letters make 101 characters, so a window of 97 cuts into the word "steps" and
  // no lead noun is found. With 90 letters, as in the later row, the intro is 96 long and the noun
  // is still seen whole.
  const std::string far_intro = "steps " + std::string(95, 'x') + " one a two b";
  // A list needs a fitting intro and at least the numbers 1 and 2 in sequence. A number that does
  // not continue the run stays item text: in "one a two b five c" the second item becomes "b five
  // c". A comma right after a number word is kept as part of the item.
  run_list_cases("en", {
      {"My goals: one finish the report two call the client three book the flight.",
       "My goals:\n1. finish the report\n2. call the client\n3. book the flight"},
      // No intro.
      {"one finish the report two call the client.", "one finish the report two call the client."},
      // A lead noun needs no colon.
      {"Here are the steps one open the file two save it.", "Here are the steps\n1. open the file\n2. save it"},
      {"Remember \xE2\x80\x94 one a two b", "Remember \xE2\x80\x94\n1. a\n2. b"},
      {"Remember - one a two b", "Remember -\n1. a\n2. b"},
      // A conjunction ending an item but the last vetoes the run.
      {"My options: one and two.", "My options: one and two."},
      {"Options: one tea or two coffee", "Options: one tea or two coffee"},
      {"Options: one tea, and, two coffee", "Options: one tea, and, two coffee"},
      {"Options: one tea two coffee or", "Options:\n1. tea\n2. coffee or"},
      // No intro that ends in a colon or dash or holds a lead noun.
      {"Pick one two three", "Pick one two three"},
      {"Colours: one red two blue", "Colours:\n1. red\n2. blue"},
      {"Note: one thing.", "Note: one thing."},
      // Runs start at 1 and step by 1.
      {"Steps: two a three b", "Steps: two a three b"},
      {"Steps: one a three b", "Steps: one a three b"},
      {"My plan: first wake up second eat.", "My plan:\n1. wake up\n2. eat"},
      {"Steps: one open 2 save.", "Steps:\n1. open\n2. save"},
      {"Steps: ONE open TWO save.", "Steps:\n1. open\n2. save"},
      {"Shopping list: one, milk two, eggs.", "Shopping list:\n1. , milk\n2. , eggs"},
      // The sentence end after the last item is consumed; a line feed stays.
      {"Tasks: one a two b\nrest", "Tasks:\n1. a\n2. b\nrest"},
      {"Tasks: one a two b. Then more.", "Tasks:\n1. a\n2. b Then more."},
      {"Tasks: one a two b five c.", "Tasks:\n1. a\n2. b five c"},
      // Two lists; a rejected run stays in the next intro.
      {"Plan: one a two b. Goals: one c two d.", "Plan:\n1. a\n2. b Goals:\n1. c\n2. d"},
      {"Pick one two. Goals: one c two d.", "Pick one two. Goals:\n1. c\n2. d"},
      // Only the last 97 characters of the intro are searched for a lead noun.
      {far_intro, far_intro},
      {"steps " + std::string(90, 'x') + " one a two b", "steps " + std::string(90, 'x') + "\n1. a\n2. b"},
      {"no numbers here", "no numbers here"},
      {"", ""},
  });
}

TEST(NumberedLists, OtherLanguagesAndDigitsOnly) {
  run_list_cases("de", {
      {"Ziele: eins Brot zwei Milch.", "Ziele:\n1. Brot\n2. Milch"},
      {"Ziele: eins Brot und zwei Milch.", "Ziele: eins Brot und zwei Milch."},
      {"Meine Priorit\xC3\xA4ten erstens schlafen zweitens essen", "Meine Priorit\xC3\xA4ten\n1. schlafen\n2. essen"},
      {"Die Aufgaben: EINS putzen ZWEI kochen DREI waschen.",
       "Die Aufgaben:\n1. putzen\n2. kochen\n3. waschen"},
  });
  run_list_cases("fr", {
      {"Mes \xC3\xA9tapes: un ouvrir deux fermer.", "Mes \xC3\xA9tapes:\n1. ouvrir\n2. fermer"},
      {"Mes \xC3\xA9tapes: un ouvrir ou deux fermer.", "Mes \xC3\xA9tapes: un ouvrir ou deux fermer."},
  });
  // The literals are split before "es" because a hex escape takes in all hex digits that follow
  // it, and "e" is one.
  run_list_cases("pt", {
      {"Minhas op\xC3\xA7\xC3\xB5" "es: um caf\xC3\xA9 dois ch\xC3\xA1.",
       "Minhas op\xC3\xA7\xC3\xB5" "es:\n1. caf\xC3\xA9\n2. ch\xC3\xA1"},
  });
  // The formatter receives a pattern and a number table but no language code. Lead nouns such as
  // "Ziele" and conjunctions such as "y" therefore have to be recognised with these rules too,
  // although number words are not.
  const auto digits = universal_digit_rules();
  struct Case {
    std::string in, want;
  };
  // The row up to 10 needs the two-digit token taken whole; read as 1, it would not continue the
  // run after 9.
  for (const auto& c : std::vector<Case>{
           {"Meine Ziele 1 Brot 2 Milch", "Meine Ziele\n1. Brot\n2. Milch"},
           {"Meine Ziele eins Brot zwei Milch", "Meine Ziele eins Brot zwei Milch"},
           {"Lista: 1 pan y 2 leche", "Lista: 1 pan y 2 leche"},
           {"\xE7\x9B\xAE\xE6\xA8\x99: 1 a 2 b 3 c", "\xE7\x9B\xAE\xE6\xA8\x99:\n1. a\n2. b\n3. c"},
           {"Steps: 1 aa 2 bb 3 cc 4 dd 5 ee 6 ff 7 gg 8 hh 9 ii 10 jj",
            "Steps:\n1. aa\n2. bb\n3. cc\n4. dd\n5. ee\n6. ff\n7. gg\n8. hh\n9. ii\n10. jj"},
           // "e" is a conjunction of its own.
           {"Steps: 1 a 2 e 3 c", "Steps: 1 a 2 e 3 c"},
       })
    EXPECT_EQ(format_numbered_lists(c.in, digits.number_pattern, digits.numbers), c.want) << c.in;
}

}  // namespace
}  // namespace quelby::text
