/*
 * Exercises the combined note search in its different setups: with no index, with full text alone,
 * and with full text plus embeddings. A test seeds the notes file first and then calls open_index,
 * which fills the database from that file and puts it into the state the search reads. Later edits
 * to the file do not reach the index, and several tests use that gap to check that deleted notes
 * stay hidden. The second half covers an empty index, index files removed while open, ranking
 * across two connections and very long queries.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "notes/notes_state.h"
#include "notes/search/fts_index.h"
#include "notes/search/note_search.h"
#include "notes/search/vector_index.h"
#include "notes/store/note_ops.h"
#include "../store/notes_fixture.h"
#include "search_fixture.h"

namespace quelby::notes {
namespace {

using testing::search_ids;
using testing::search_note;

class NoteSearch : public ::testing::Test {
protected:
  // Runs before a test body can open a database, because vector_create_table in open_index relies
  // on the extension.
  void SetUp() override { testing::search_register_vec(); }

  // The index as the warm-up leaves it: both tables filled from the notes.
  void open_index(bool with_embedder) {
    // Call this after the notes are saved, since it indexes what the file holds at that moment. It
    // returns void because the ASSERT macros require that; the results are left in state.
    auto opened = SearchDb::open(fx.dir() / "quelby_notes.db");
    ASSERT_TRUE(opened);
    auto db = std::make_shared<SearchDb>(std::move(*opened));
    ASSERT_TRUE(vector_create_table(*db));
    ASSERT_TRUE(fts_create_schema(*db));
    // A null embedder skips the vector rows and leaves state.embedder empty, which is how a test
    // gets the full-text side alone.
    std::shared_ptr<LocalEmbedder> e = with_embedder ? testing::search_embedder() : nullptr;
    for (const auto& n : fx.file().load().notes) {
      ASSERT_TRUE(fts_upsert_note(*db, n));
      if (e) {
        ASSERT_TRUE(vector_upsert_note(*db, *e, n));
      }
    }
    // The database is handed to the state only after both tables are filled, so a search finds
    // either no index or a complete one.
    state.search_db.put(db);
    if (e) state.embedder.put(e);
  }
  std::vector<std::string> find(std::string_view text, std::optional<std::string_view> nb = std::nullopt,
                                std::size_t limit = 24) {
    return search_ids(semantic_search_notes(state, fx.file(), text, nb, limit));
  }

  testing::NotesFixture fx;
  NotesState state;
};

void nsearch_seed(const NotesFile& file) {
  Note todo = search_note("todo", "Buy milk", "grocery", {}, "nb1", "1700000400");
  todo.is_todo = true;
  Note old_todo = search_note("oldtodo", "Call the bank", "x", {}, "nb1", "1700000100");
  old_todo.is_todo = true;
  testing::search_save_notes(file, {search_note("groceries", "grocery list", "milk bread eggs", {}, "nb1", "1700000300"),
                                    search_note("budget", "budget plan", "q3 budget", {}, "nb1", "1700000200"),
                                    search_note("groceries2", "grocery list", "milk bread eggs", {}, "nb2", "1700000500"),
                                    todo, old_todo});
}

TEST_F(NoteSearch, KeywordScanWithoutAnIndex) {
  nsearch_seed(fx.file());
  EXPECT_EQ(find("budget"), std::vector<std::string>{"budget"});
  EXPECT_EQ(find("grocery", std::string_view("nb2")), std::vector<std::string>{"groceries2"});
  EXPECT_EQ(find("", std::string_view("nb1"), 2), (std::vector<std::string>{"todo", "groceries"}));
  EXPECT_TRUE(find("budget", std::nullopt, 0).empty());
}

// What the voice agent gets for a spoken request: the same ranking, at most
// the limit, live notes only, nothing for a blank request.
TEST_F(NoteSearch, RelevantNotesForARequest) {
  nsearch_seed(fx.file());
  const auto relevant = [&](std::string_view text, std::size_t limit) {
    return search_ids(notes_find_relevant(state, fx.file(), text, std::nullopt, limit));
  };
  // The first pass has no database in the state and the second has one, so both ways of answering
  // must meet the same expectations.
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed);
    if (indexed) open_index(false);
    EXPECT_EQ(relevant("what was my budget plan", 3), std::vector<std::string>{"budget"});
    // Only the number is checked: several notes mention groceries, and which one comes first is
    // left open.
    EXPECT_EQ(relevant("my grocery list please", 1).size(), 1u);
    EXPECT_TRUE(relevant("   ", 3).empty());
    EXPECT_TRUE(relevant("zebra", 3).empty());
  }
  // The delete is given the file and not the state, so the index opened in the second pass still
  // holds the note. The search must drop it by looking at the store.
  ASSERT_TRUE(notes_delete_note(fx.file(), "budget"));
  EXPECT_TRUE(relevant("what was my budget plan", 3).empty());
}

TEST_F(NoteSearch, FullTextWithoutEmbedder) {
  nsearch_seed(fx.file());
  open_index(false);
  EXPECT_EQ(find("type:todo"), (std::vector<std::string>{"todo", "oldtodo"}));
  // groceries2 contains "bread" as well, so this shows the notebook filter at work on full-text
  // hits.
  EXPECT_EQ(find("bread", std::string_view("nb1")), std::vector<std::string>{"groceries"});
  // Nothing in the index for the text: the keyword scan answers.
  EXPECT_EQ(find("budge"), std::vector<std::string>{"budget"});
  // A note deleted after it was indexed never comes back.
  ASSERT_TRUE(fx.file().update([](NotesStore& s) -> core::Result<bool> {
    for (auto& n : s.notes)
      if (n.id == "budget") n.deleted_at = "1700000999";
    return true;
  }));
  EXPECT_TRUE(find("budget").empty());
}

TEST_F(NoteSearch, HybridRankingKeepsTheNotebook) {
  nsearch_seed(fx.file());
  open_index(true);
  // Words that match nothing still find the notes whose vectors lie near.
  EXPECT_EQ(find("grocery list milk bread eggs", std::string_view("nb1"), 1), std::vector<std::string>{"groceries"});
  // The other notebook's notes rank as high but never push this one out.
  EXPECT_EQ(find("milk bread eggs", std::string_view("nb2"), 1), std::vector<std::string>{"groceries2"});
  EXPECT_EQ(find("milk bread eggs", std::string_view("nb1"), 1), std::vector<std::string>{"groceries"});
  for (const auto& id : find("milk", std::string_view("nb2"))) EXPECT_EQ(id, "groceries2");
}

TEST_F(NoteSearch, HostileAndHugeQueriesAlwaysAnswer) {
  nsearch_seed(fx.file());
  open_index(true);
  std::string huge;
  while (huge.size() < 100 * 1024) huge += "milk \"' OR NEAR(* ";
  // Full-text query syntax left open or misused, and invalid UTF-8. These texts need only produce
  // an answer within the limit; which notes come back is not fixed.
  for (std::string text : {std::string("\"unbalanced"), std::string("-budget"), std::string("' OR 1=1 --"),
                           std::string("milk \xff\xfe"), std::string("title:\"") , huge}) {
    auto got = semantic_search_notes(state, fx.file(), text, std::nullopt, 5);
    EXPECT_LE(got.size(), 5u);
  }
  // The minus sign excludes the budget note and "bank" finds oldtodo. The embedder is loaded here,
  // and near vectors must not bring further notes in.
  EXPECT_EQ(find("-budget bank"), std::vector<std::string>{"oldtodo"});
}

}  // namespace
}  // namespace quelby::notes

namespace quelby::notes {
namespace {

// Joins the ids into one line, with a space before each id except the first, so a ranking can be
// compared with a plain string.
std::string nsearch_joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : " ") + id;
  return out;
}

// A pasted page: 10,000 words of the seed's vocabulary.
std::string nsearch_page() {
  // Stepping by 3 through 8 words reaches all of them before repeating, since 3 and 8 share no
  // factor: milk, bank, eggs, bread and so on. Each word occurs 1,250 times.
  const char* words[] = {"milk", "bread", "budget", "bank", "grocery", "plan", "eggs", "q3"};
  std::string out;
  for (int i = 0; i < 10000; ++i) out += std::string(i ? " " : "") + words[(i * 3) % std::size(words)];
  return out;
}

TEST_F(NoteSearch, EmptyIndexAnswersNothing) {
  testing::search_save_notes(fx.file(), {});
  open_index(true);
  // The tables exist but hold no rows, and the store is empty too, so the fallback scan has
  // nothing to offer either.
  for (const char* text : {"milk", "type:todo", "", "-budget"}) EXPECT_TRUE(find(text).empty()) << text;
}

TEST_F(NoteSearch, IndexFileDeletedUnderTheConnection) {
  nsearch_seed(fx.file());
  open_index(true);
  // Asks once while the files are in place, to have an answer to compare with afterwards.
  const std::string before = nsearch_joined(find("milk bread"));
  EXPECT_EQ(before, "groceries groceries2");
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    std::filesystem::remove(fx.dir() / (std::string("quelby_notes.db") + suffix));
  // On POSIX systems a removed file stays readable through handles that are already open, so the
  // index keeps answering. "budge" goes to the keyword scan, which reads the notes file instead.
  EXPECT_EQ(nsearch_joined(find("milk bread")), before);
  EXPECT_EQ(nsearch_joined(find("type:todo")), "todo oldtodo");
  EXPECT_EQ(nsearch_joined(find("budge")), "budget");
}

// The command asks the full-text candidates of a second connection while it
// embeds the text and asks for the neighbours on the first: its answer is the
// ranking both halves give on the one connection, ties and all.
TEST_F(NoteSearch, HybridAnswerIsTheOneConnectionRanking) {
  const char* words[] = {"milk", "bread", "budget", "bank", "grocery", "plan"};
  std::vector<Note> notes;
  // The content repeats every 36 notes and the title changes every 36, so notes 0 and 216 have
  // identical text. For i = 100 the title is "budget" and the content "grocery grocery list".
  for (int i = 0; i < 240; ++i) {
    // Few distinct texts: most notes tie with many others for bm25.
    const std::string content = std::string(words[i % 6]) + " " + words[(i / 6) % 6] + " list";
    char id[8];
    std::snprintf(id, sizeof id, "n%03d", i);
    notes.push_back(search_note(id, words[(i / 36) % 6], content, {}, i % 2 ? "nb1" : "nb2",
                                std::to_string(1700000000 + i)));
  }
  testing::search_save_notes(fx.file(), notes);
  open_index(true);
  const auto db = state.search_db.get();
  const auto e = state.embedder.get();
  // Without the second connection the command could not split its work, and the comparison below
  // would prove nothing.
  ASSERT_NE(db->reader(), nullptr);
  for (const char* text : {"list", "milk", "milk bread", "bread OR bank", "list -plan", "title:grocery list"}) {
    SCOPED_TRACE(text);
    auto candidates = fts_search(*db, text, std::nullopt, fts_candidate_limit(24));
    ASSERT_TRUE(candidates);
    // An empty candidate list would send the command to the keyword scan, which ranks differently.
    ASSERT_FALSE(candidates->empty());
    std::vector<std::string> want;
    // Takes the first 24 of the fused ranking, the same number as the default limit in find.
    for (const auto& [id, score] : vector_fuse_ranking(*candidates, *db, *e, text, fts_candidate_limit(24)))
      if (want.size() < 24) want.push_back(id);
    EXPECT_EQ(find(text), want);
  }
}

TEST_F(NoteSearch, TenThousandWordQuery) {
  nsearch_seed(fx.file());
  open_index(true);
  EXPECT_EQ(nsearch_joined(find(nsearch_page())), "budget groceries2 groceries todo oldtodo");
  EXPECT_EQ(nsearch_joined(find(nsearch_page(), std::string_view("nb2"), 3)), "groceries2");
  (void)state.embedder.take();  // the full-text side alone
  EXPECT_EQ(nsearch_joined(find(nsearch_page())), "budget groceries2 groceries todo oldtodo");
}

}  // namespace
}  // namespace quelby::notes
