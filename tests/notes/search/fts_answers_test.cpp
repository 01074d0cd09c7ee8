// fts_search answers over a fixed store, compared with the answers of the
// joined statement it replaced (captured from that statement): the query
// shape may change, the ids and their order may not.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>

#include "notes/search/fts_index.h"
#include "search_fixture.h"

namespace quelby::notes {
namespace {

using testing::search_note;

// The order counts: words are picked by index, so moving, adding or removing one changes the
// seeded texts and with them the recorded answers.
const char* const kWords[] = {"budget", "plan", "milk", "bread", "paris", "review", "tax", "garden"};

// 30 generated notes (repeated words give bm25 spread), three identical ones
// (ties), and two whose rows are out of step: one without its fts_meta row,
// one with only that row.
void fts_answers_seed(const SearchDb& db) {
  // A fixed seed and unsigned 32-bit wrap-around make the sequence repeatable. The first draw is
  // 19564, and 19564 % 8 = 4, so the first word picked is "paris".
  std::uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  // Joins n drawn words with single spaces. Each call moves the shared seed on, so an added or
  // dropped call changes the words drawn after it.
  auto words = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + kWords[next() % std::size(kWords)];
    return out;
  };
  for (int i = 0; i < 30; ++i) {
    // Two padded digits keep the ids the same length, g00 to g29, which fits the buffer with its
    // terminator.
    char id[8];
    std::snprintf(id, sizeof id, "g%02d", i);
    // Bodies run from 3 to 9 words, which spreads the ranks by length. Every third note is tagged
    // work, and even ones go to nb1. Halving i gives notes equal times in pairs: g28 and g29 both
    // get 1700014000, so their order in a date-sorted answer rests on the tie.
    Note n = search_note(id, words(2), words(3 + i % 7), {i % 3 ? "home" : "work"}, i % 2 ? "nb2" : "nb1",
                         std::to_string(1700000000 + (i / 2) * 1000));
    // Steps of 500000 seconds let a date filter cut the set in the middle: 2023-10-01 is
    // 1696118400, so g12 at 1696000000 is out and g13 at 1696500000 is in.
    n.created_at = std::to_string(1690000000 + i * 500000);
    n.is_todo = i % 4 == 0;
    if (i % 8 == 0) n.todo_due = std::to_string(1710000000 + i);
    ASSERT_TRUE(fts_upsert_note(db, n));
  }
  for (const char* id : {"t1", "t2", "t3"})
    ASSERT_TRUE(fts_upsert_note(db, search_note(id, "same words", "identical budget text", {}, "nb1", "1700005000")));
  ASSERT_TRUE(fts_upsert_note(db, search_note("orphan", "budget budget budget", "budget budget", {}, "nb1")));
  // The text left behind would match "budget" strongly, yet no recorded answer holds this id: a
  // hit needs both rows.
  ASSERT_TRUE(db.exec("DELETE FROM fts_meta WHERE note_id = 'orphan'", "test"));
  ASSERT_TRUE(fts_upsert_note(db, search_note("metaonly", "budget budget", "budget", {}, "nb1")));
  ASSERT_TRUE(db.exec("DELETE FROM fts_notes WHERE note_id = 'metaonly'", "test"));
}

// One recorded query. The ids are compared as a single string, so their order is checked along
// with the set.
struct FtsAnswer {
  const char* text;
  const char* notebook;  // the caller's notebook; nullptr: none
  std::size_t limit;
  const char* answer;  // the ids joined by spaces, or "error: " and the message
};

// "<10000 words>" at the start stands for a pasted page: the eight words over and over.
std::string fts_answer_query(std::string_view text) {
  constexpr std::string_view kPage = "<10000 words>";
  if (!text.starts_with(kPage)) return std::string(text);
  std::string out;
  // Since 5 and 8 share no factor, each run of eight words holds all eight once: budget, review,
  // milk, garden, paris, plan, tax, bread.
  for (int i = 0; i < 10000; ++i) out += std::string(i ? " " : "") + kWords[(i * 5) % std::size(kWords)];
  // Whatever follows the marker is kept, so " any:yes" still acts on the long text.
  return out + std::string(text.substr(kPage.size()));
}

// Folds ids and errors into one string, so a single comparison covers both. A search that finds
// nothing gives an empty string, which differs from any "error: " text.
std::string fts_answer_text(const SearchDb& db, const FtsAnswer& c) {
  std::optional<std::string_view> nb;
  // A null pointer must stay an empty optional, which means no notebook filter; it cannot be
  // turned into a string_view.
  if (c.notebook) nb = c.notebook;
  auto r = fts_search(db, fts_answer_query(c.text), nb, c.limit);
  if (!r) return "error: " + r.error().message;
  std::string out;
  for (const auto& id : *r) out += (out.empty() ? "" : " ") + id;
  return out;
}

// Some rows pin rules that are easy to lose. A notebook: term in the text beats the caller's
// notebook. Date bounds are inclusive: updated:1700005000 keeps g10, which has exactly that time,
// and drops g08 at 1700004000. Limit 0 gives no ids and no error. The long page without any:yes
// finds nothing, as its words are all required and no note holds the eight of them.
const FtsAnswer kAnswers[] = {
    {R"q(budget)q", nullptr, 20, R"q(g24 g11 g26 g08 g09 g05 g12 t1 t2 t3 g03 g10 g17 g25 g19 g06 g13 g20 g27)q"},
    {R"q(budget)q", nullptr, 3, R"q(g24 g11 g26)q"},
    {R"q(budget)q", nullptr, 1, R"q(g24)q"},
    {R"q(budget)q", "nb1", 20, R"q(g24 g26 g08 g12 t1 t2 t3 g10 g06 g20)q"},
    {R"q(budget)q", "nb2", 5, R"q(g11 g09 g05 g03 g17)q"},
    {R"q(budget plan)q", nullptr, 20, R"q(g12 g08 g11 g26 g10 g06 g19 g25 g13 g27)q"},
    {R"q(budget OR milk)q", nullptr, 20, R"q(g26 g24 g09 g25 g19 g13 g20 g03 g10 g06 g04 g11 g28 g08 g02 g18 g05 g12 t1 t2)q"},
    {R"q(budget OR milk)q", nullptr, 5, R"q(g26 g24 g09 g25 g19)q"},
    {R"q(budget -paris)q", nullptr, 20, R"q(g26 g12 t1 t2 t3 g06)q"},
    {R"q(-paris budget)q", "nb2", 20, R"q()q"},
    {R"q(title:budget)q", nullptr, 20, R"q(g12 g08 g09 g03 g24 g25 g26)q"},
    {R"q(title:budget tag:work)q", nullptr, 20, R"q(g12 g09 g03 g24)q"},
    {R"q(tag:home milk)q", nullptr, 20, R"q(g28 g04 g02 g07 g25 g19 g26 g01 g13 g20 g16 g23 g10)q"},
    {R"q(tags:work)q", nullptr, 20, R"q(g00 g21 g15 g09 g03 g24 g18 g12 g06 g27)q"},
    {R"q(body:garden)q", nullptr, 20, R"q(g20 g16 g23 g12 g19 g13 g27 g14 g03 g17 g04 g18 g05 g06)q"},
    {R"q(content:garden title:tax)q", nullptr, 20, R"q(g23 g20 g14 g17 g05 g06)q"},
    {R"q("budget plan")q", nullptr, 20, R"q()q"},
    {R"q("plan budget")q", nullptr, 20, R"q(g08)q"},
    {R"q(milk OR bread -tax)q", nullptr, 20, R"q(g19 g15 g09 g10 g27)q"},
    {R"q(milk bread any:yes)q", nullptr, 20, R"q(g26 g18 g25 g19 g02 g16 g00 g07 g15 g20 g09 g03 g10 g06 g04 g28 g29 g27 g11 g05)q"},
    {R"q(milk bread any:no)q", nullptr, 20, R"q(g26 g18 g25 g19 g02 g16 g00 g07 g15 g20 g09 g03 g10 g06)q"},
    {R"q(budget notebook:nb2)q", "nb1", 20, R"q(g11 g09 g05 g03 g17 g25 g19 g13 g27)q"},
    {R"q(notebook:nb1)q", nullptr, 20, R"q(g28 g26 g24 g22 g20 g18 g16 g14 g12 g10 t1 t2 t3 g08 g06 g04 g02 g00)q"},
    {R"q(notebook:nb2)q", nullptr, 5, R"q(g29 g27 g25 g23 g21)q"},
    {R"q(type:todo)q", nullptr, 20, R"q(g28 g24 g20 g16 g12 g08 g04 g00)q"},
    {R"q(type:todo budget)q", nullptr, 20, R"q(g24 g08 g12 g20)q"},
    {R"q(type:todo notebook:nb1)q", nullptr, 20, R"q(g28 g24 g20 g16 g12 g08 g04 g00)q"},
    {R"q(type:todo)q", "nb2", 20, R"q()q"},
    {R"q(created:2023-10-01)q", nullptr, 20, R"q(g28 g29 g26 g27 g24 g25 g22 g23 g20 g21 g18 g19 g16 g17 g14 g15 g13 t1 t2 t3)q"},
    {R"q(created:20231001 milk)q", nullptr, 20, R"q(g28 g18 g25 g19 g26 g13 g20 g15 g16 g23 g24)q"},
    {R"q(updated:2023-11-14T22:30:00Z)q", nullptr, 20, R"q(g28 g29 g26 g27 g24 g25 g22 g23 g20 g21 g18 g19 g16 g17 g14 g15 g12 g13 g10 g11)q"},
    {R"q(updated:1700005000 budget)q", nullptr, 20, R"q(g24 g11 g26 g12 t1 t2 t3 g10 g17 g25 g19 g13 g20 g27)q"},
    {R"q(type:todo updated:2023-11-14T23:00:00Z)q", nullptr, 20, R"q(g28 g24 g20 g16 g12 g08)q"},
    {R"q(same words)q", nullptr, 20, R"q(t1 t2 t3)q"},
    {R"q(identical)q", nullptr, 2, R"q(t1 t2)q"},
    {R"q(same OR identical)q", nullptr, 20, R"q(t1 t2 t3)q"},
    {R"q(zzz)q", nullptr, 20, R"q()q"},
    {R"q(-budget)q", nullptr, 20, R"q(error: run fts_search: fts5: syntax error near "NOT")q"},
    {R"q()q", nullptr, 20, R"q(error: query has no parseable FTS content — caller should fall back)q"},
    {R"q(any:yes)q", nullptr, 20, R"q(error: query has no parseable FTS content — caller should fall back)q"},
    {R"q(budget OR)q", nullptr, 20, R"q(g24 g11 g26 g08 g09 g05 g12 t1 t2 t3 g03 g10 g17 g25 g19 g06 g13 g20 g27)q"},
    {R"q(OR budget)q", nullptr, 20, R"q(g24 g11 g26 g08 g09 g05 g12 t1 t2 t3 g03 g10 g17 g25 g19 g06 g13 g20 g27)q"},
    {R"q(paris tax review)q", nullptr, 20, R"q(g05 g07 g14 g13 g17 g03 g24 g08 g22 g29 g04 g23 g11 g18 g25 g20)q"},
    {R"q(garden OR paris OR tax)q", nullptr, 10, R"q(g20 g27 g23 g16 g17 g12 g19 g13 g14 g29)q"},
    {R"q(BUDGET)q", nullptr, 20, R"q(g24 g11 g26 g08 g09 g05 g12 t1 t2 t3 g03 g10 g17 g25 g19 g06 g13 g20 g27)q"},
    {R"q(budget type:note)q", nullptr, 20, R"q(g24 g11 g26 g08 g09 g05 g12 t1 t2 t3 g03 g10 g17 g25 g19 g06 g13 g20 g27)q"},
    {R"q(budget)q", "nb3", 20, R"q()q"},
    {R"q(budget)q", nullptr, 0, R"q()q"},
    {R"q(<10000 words>)q", nullptr, 20, R"q()q"},
    {R"q(<10000 words> any:yes)q", nullptr, 20,
     R"q(g20 g27 g23 g16 g17 g19 g12 g13 g14 g29 g03 g18 g04 g05 g06 g25 g10 g11 g26 g02)q"},
    {R"q(<10000 words> any:yes)q", "nb2", 3, R"q(g27 g23 g17)q"},
};

TEST(FtsAnswers, SameIdsInTheSameOrder) {
  test::TempDir dir;
  auto db = SearchDb::open(dir / "quelby_notes.db");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(fts_create_schema(*db));
  fts_answers_seed(*db);
  // EXPECT rather than ASSERT, so one run reports every row that differs, each with its query,
  // notebook and limit.
  for (const auto& c : kAnswers)
    EXPECT_EQ(fts_answer_text(*db, c), c.answer) << c.text << " / " << (c.notebook ? c.notebook : "-") << " / " << c.limit;
}

}  // namespace
}  // namespace quelby::notes
