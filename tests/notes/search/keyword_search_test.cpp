/*
 * Pins the keyword ranking at three levels: splitting a query into words, scoring a single note,
 * and searching a saved notes file. The score table goes through kw_score, which builds the
 * phrase, words and pairs itself, so it needs no store. The file tests save notes through the
 * shared fixture and compare ordered ids, which checks the notebook filter, the trash, ties and
 * the limit together.
 */
#include <gtest/gtest.h>

#include "core/text.h"
#include "notes/search/keyword_search.h"
#include "../store/notes_fixture.h"
#include "search_fixture.h"

namespace quelby::notes {
namespace {

using testing::search_ids;
using testing::search_note;

TEST(KeywordSearch, QueryWords) {
  // Word length counts in bytes, and one-byte words are dropped: "don't" splits at the apostrophe
  // into "don" and "t", and only "don" stays. Stop words such as "the" go as well. Repeats are
  // kept, because the scorer counts a repeated word again.
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"Meeting notes: Q3 budget & the plan", {"meeting", "notes", "q3", "budget", "plan"}},
      {"don't", {"don"}},
      {"e-mail", {"mail"}},
      {"C++", {}},
      {"a b the", {}},
      {"\xc3\xa9 x", {"\xc3\xa9"}},          // é is two bytes and stays
      {"\xce\xa3\xce\x9f\xce\xa3", {"\xcf\x83\xce\xbf\xcf\x82"}},  // ΣΟΣ -> σος (final sigma)
      {"snake_case ½ x² y", {"snake", "case", "½", "x²"}},  // No digits count too
      {"Ⅻ ١٢", {"ⅻ", "١٢"}},  // Nl and Nd digits are word characters
      {"budget budget", {"budget", "budget"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_query_words(c.text), c.words) << c.text;
}

struct ScoreCase {
  const char* what;
  Note note;
  const char* text;
  std::int64_t score;
};

// Prepares the scorer's inputs from raw text. The phrase keeps its stop words while the word list
// loses them, so "the plan" is searched as that whole phrase but only as the one word "plan".
std::int64_t kw_score(const Note& n, std::string_view text) {
  std::string phrase = core::text::to_lower_or_same(core::text::trim(text));
  auto words = keyword_query_words(core::text::trim(text));
  std::vector<std::string> pairs;
  // Pairs join neighbours in the filtered list, so "plan for Q3" yields "plan q3". Writing i + 1 <
  // size() avoids size() - 1, which would wrap around when there are no words.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) pairs.push_back(words[i] + " " + words[i + 1]);
  return keyword_score_note(n, phrase, words, pairs);
}

Note with_source(Note n, NoteSource s) {
  n.source = s;
  return n;
}

TEST(KeywordSearch, ScoresTable) {
  // The first score adds up as 42 for the phrase in the title, 18 for each of two title words, 4
  // for each of two "budget" in the content and 14 for the pair in the title: 42 + 36 + 8 + 14 =
  // 100. The capped case has six hits worth 4, but 20 is the most they add to the 24 for the
  // phrase.
  const ScoreCase cases[] = {
      {"phrase in title, tokens, content twice, pair",
       search_note("a", "q3 budget plan", "the budget and more budget"), "budget plan", 100},
      {"title token with a colon is only contained", search_note("a", "Budget: ideas", ""), "budget", 42 + 12},
      {"content counts cap at 20", search_note("a", "", "plan plan plan plan plan plan"), "plan", 24 + 20},
      {"tag equal", search_note("a", "", "", {"work", "plan"}), "plan", 28 + 16},
      {"tag contained once per word", search_note("a", "", "", {"planning", "plans"}), "plan", 28 + 10},
      {"origin meeting", with_source(search_note("a", "", "x"), NoteSource::Meeting), "meeting", 8},
      {"origin voice on dictation", with_source(search_note("a", "", "x"), NoteSource::Dictation), "voice", 8},
      {"origin dictation on dictation", with_source(search_note("a", "", "x"), NoteSource::Dictation), "dictation", 8},
      {"no origin bonus elsewhere", with_source(search_note("a", "", "x"), NoteSource::Agent), "voice", 0},
      {"stop words alone score nothing", search_note("a", "", "the dog"), "the plan", 0},
      {"repeated word scores twice, pair once", search_note("a", "budget budget", ""), "budget budget",
       42 + 18 + 18 + 14},
      {"pair in content", search_note("a", "", "our plan q3 is"), "plan for Q3", 4 + 4 + 8},
  };
  for (const auto& c : cases) EXPECT_EQ(kw_score(c.note, c.text), c.score) << c.what;
}

class KeywordSearchFile : public ::testing::Test {
protected:
  testing::NotesFixture fx;
};

TEST_F(KeywordSearchFile, RanksFiltersAndCuts) {
  // Matches the query in title and content, so only its deletion date keeps it out of the results
  // below.
  Note trashed = search_note("t", "budget", "budget");
  trashed.deleted_at = "1700000001";
  testing::search_save_notes(
      fx.file(), {search_note("old", "budget", "", {}, "nb1", "1700000001"), search_note("none", "garden", "tomatoes"),
                  search_note("new", "budget", "", {}, "nb1", "1700000009"), trashed,
                  search_note("other", "budget budget", "budget", {}, "nb2"),
                  search_note("same1", "x", "budget", {}, "nb1", "1700000005"),
                  search_note("same2", "y", "budget", {}, "nb1", "1700000005")});
  // Equal scores: newest first, then store order; nothing for a note that
  // matches nothing, whatever its date.
  EXPECT_EQ(search_ids(notes_keyword_search(fx.file(), "budget", std::string_view("nb1"), 10)),
            (std::vector<std::string>{"new", "old", "same1", "same2"}));
  // Across notebooks "other" wins despite its older date, since it matches in both title and
  // content. Score comes before date.
  EXPECT_EQ(search_ids(notes_keyword_search(fx.file(), "budget", std::nullopt, 1)), std::vector<std::string>{"other"});
  EXPECT_TRUE(notes_keyword_search(fx.file(), "budget", std::nullopt, 0).empty());
  EXPECT_TRUE(notes_keyword_search(fx.file(), "budget", std::string_view("nope"), 5).empty());
  // Blank: the live notes, newest first.
  EXPECT_EQ(search_ids(notes_keyword_search(fx.file(), "  \t", std::string_view("nb1"), 2)),
            (std::vector<std::string>{"new", "same1"}));
}

// "C++" leaves no query words, so the whole lowered phrase is looked for instead. The tag match
// "c" comes before the title match "a" because it is newer; with the score table's weights the
// title would win. Note "b" holds only "c" and stays out.
TEST_F(KeywordSearchFile, TextWithoutWordsMatchesThePhrase) {
  testing::search_save_notes(fx.file(), {search_note("a", "learning C++", "", {}, "nb1", "1700000001"),
                                         search_note("b", "c", "no"), search_note("c", "", "", {"c++17"}, "nb1", "1700000003")});
  EXPECT_EQ(search_ids(notes_keyword_search(fx.file(), "C++", std::nullopt, 10)), (std::vector<std::string>{"c", "a"}));
}

TEST_F(KeywordSearchFile, HugeAndIllFormedTextsAnswer) {
  // The note shares just the word "budget" with both queries. The bytes FF and FE never occur in
  // valid UTF-8, yet the readable word beside them must still match.
  testing::search_save_notes(fx.file(), {search_note("a", "budget", "plan")});
  std::string huge;
  while (huge.size() < 100 * 1024) huge += "budget ";
  EXPECT_EQ(search_ids(notes_keyword_search(fx.file(), huge, std::nullopt, 5)), std::vector<std::string>{"a"});
  EXPECT_EQ(search_ids(notes_keyword_search(fx.file(), "budget \xff\xfe", std::nullopt, 5)), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace quelby::notes
