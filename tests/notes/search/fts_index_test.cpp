#include <gtest/gtest.h>

#include <sqlite3.h>

#include "notes/search/fts_index.h"
#include "../store/notes_fixture.h"
#include "search_fixture.h"

namespace quelby::notes {
namespace {

using testing::search_note;

// For answers where just the set of ids is checked and their order is left open.
std::vector<std::string> fts_sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Each test gets a database of its own. db is declared after dir, so the connection closes before
// the directory is removed.
class FtsIndex : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = SearchDb::open(dir / "quelby_notes.db");
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::make_unique<SearchDb>(std::move(*opened));
    ASSERT_TRUE(fts_create_schema(*db));
  }
  void put(const Note& n) {
    auto r = fts_upsert_note(*db, n);
    ASSERT_TRUE(r) << r.error().message;
  }
  // A failed search is recorded as a test failure and then reads as no hits. Cases that allow an
  // error call fts_search themselves. The limit of 20 also caps what a test can see here.
  std::vector<std::string> find(std::string_view text, std::optional<std::string_view> nb = std::nullopt) {
    auto r = fts_search(*db, text, nb, 20);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
    return r ? *r : std::vector<std::string>{};
  }
  // Reads the first column of the first row, so it serves for single values as well as counts. It
  // gives -1 when there is no row or the statement did not prepare, and 0 for a NULL column.
  std::int64_t count(const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db->handle(), sql, -1, &st, nullptr);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }

  test::TempDir dir;
  std::unique_ptr<SearchDb> db;
};

TEST_F(FtsIndex, ParsedExpressions) {
  // Words are quoted, so FTS5 sees plain text where the user typed something like NEAR( or a star.
  // Exclusions move behind the wanted terms wherever they stood: "-or x" becomes "x" NOT "or". An
  // OR group before NOT needs its brackets, since NOT binds tighter in FTS5. Field names ignore
  // case, but the value of any: does not: any:YES still joins with AND.
  struct Case {
    const char* text;
    const char* match;
  } cases[] = {
      {"budget title:plan -archive", R"q("budget" AND title:"plan" NOT "archive")q"},
      {"a OR b -c", R"q(("a" OR "b") NOT "c")q"},
      {"a b any:yes", R"q("a" OR "b")q"},
      {"a b any:YES", R"q("a" AND "b")q"},
      {"-or x", R"q("x" NOT "or")q"},
      {"\"or\" x", R"q("x")q"},
      {"\"big plan\"next", R"q("big plan" AND "next")q"},
      {"Title:Plan", R"q(title:"Plan")q"},
      {"tag:work body:x content:y", R"q(tags:"work" AND content:"x" AND content:"y")q"},
      {"color:red", R"q("color:red")q"},
      {"title:", R"q("title:")q"},
      {"title:\"two words\" z", R"q(title:"two words" AND "z")q"},
      {"say\"hi", R"q("say""hi")q"},
      {"\"unclosed phrase", R"q("unclosed phrase")q"},
      {":colon - dash", R"q(":colon" AND "-" AND "dash")q"},
      {"NEAR(a b) x*", R"q("NEAR(a" AND "b)" AND "x*")q"},
      {"-title:draft keep", R"q("keep" NOT title:"draft")q"},
  };
  for (const auto& c : cases) {
    auto q = fts_parse_query(c.text);
    ASSERT_TRUE(q) << c.text;
    EXPECT_EQ(q->match, c.match) << c.text;
  }
  // None of these leaves a search word or a usable filter: type:note restricts nothing, and an
  // unreadable date is dropped rather than reported as a date error.
  for (const char* empty : {"", "   ", "any:yes", "\"\"", "OR", "type:note", "created:yesterday"}) {
    auto q = fts_parse_query(empty);
    ASSERT_FALSE(q) << empty;
    EXPECT_EQ(q.error().message, kFtsNoContent);
  }
  // Filters alone make a valid query with an empty match. Of two notebook terms the later wins, so
  // abc gives way to def. Both date forms mean midnight UTC: 19844 days of 86400 seconds are
  // 1714521600.
  auto f = fts_parse_query("type:TODO created:2024-05-01 updated:20240501 notebook:abc notebookid:def");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->match.empty());
  EXPECT_TRUE(f->todo_only);
  EXPECT_EQ(f->created_after, 1714521600u);
  EXPECT_EQ(f->updated_after, 1714521600u);
  EXPECT_EQ(f->notebook_id, "def");
}

// The second connection a search reads beside this one: it sees each change
// this connection committed, and it cannot write.
TEST_F(FtsIndex, ReaderSeesWhatTheConnectionCommitted) {
  const SearchDb* reader = db->reader();
  ASSERT_NE(reader, nullptr);
  // Repeated calls give the same connection, which belongs to db; the test does not free it.
  EXPECT_EQ(db->reader(), reader);
  auto on_reader = [&](std::string_view text) {
    auto r = fts_search(*reader, text, std::nullopt, 20);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : std::vector<std::string>{};
  };
  // Searching before the first write matters: it shows the reader does not stay on the state it
  // saw at its first read.
  EXPECT_TRUE(on_reader("zebra").empty());
  put(search_note("z", "Zebra", "stripes"));
  EXPECT_EQ(on_reader("zebra"), std::vector<std::string>{"z"});
  // The same id with a new title: the reader must lose the old word as well as gain the new one.
  put(search_note("z", "Horse", "stripes"));
  EXPECT_TRUE(on_reader("zebra").empty());
  EXPECT_EQ(on_reader("horse"), std::vector<std::string>{"z"});
  ASSERT_TRUE(fts_delete_note(*db, "z"));
  EXPECT_TRUE(on_reader("stripes").empty());
  EXPECT_FALSE(reader->exec("DELETE FROM fts_meta", "write on the reader"));
}

// The fill from the store: its live notes, newest first (the rows' order
// settles equal ranks), the trash left out.
TEST_F(FtsIndex, BackfillFromTheStoreTakesItsLiveNotesNewestFirst) {
  testing::NotesFixture fx;
  // Its time is the newest of the four, so a fill that let trashed notes in would put it first.
  Note trashed = search_note("t", "Gone", "milk", {}, "nb1", "1700000500");
  trashed.deleted_at = "1700000600";
  testing::search_save_notes(fx.file(), {search_note("old", "Old", "milk", {}, "nb1", "1700000100"), trashed,
                                         search_note("new", "New", "milk", {}, "nb1", "1700000300"),
                                         search_note("mid", "Mid", "milk", {}, "nb2", "1700000200")});
  auto r = fts_backfill_if_needed(*db, fx.file(), "now");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->indexed, 3u);
  std::vector<std::string> order;
  sqlite3_stmt* st = nullptr;
  // Row ids grow with insertion, so reading by rowid shows the order in which the fill wrote the
  // notes: times ending in 300, 200, 100.
  sqlite3_prepare_v2(db->handle(), "SELECT note_id FROM fts_notes ORDER BY rowid", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) order.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  EXPECT_EQ(order, (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_EQ(count("SELECT count(*) FROM fts_meta"), 3);
  EXPECT_EQ(find("milk", std::string_view("nb2")), std::vector<std::string>{"mid"});
  // The first fill left its marker, so the same store is not read in a second time.
  EXPECT_EQ(fts_backfill_if_needed(*db, fx.file(), "again")->kind, FtsBackfill::Kind::AlreadyDone);
}

// A first fill of a store of several hundred notes, from the file, in the
// holds of its lock the fill takes: every live note is found by its own
// word, each trashed one is not.
TEST_F(FtsIndex, TheFirstFillFromTheStoreFindsEveryNoteOfAStoreOfHundreds) {
  testing::NotesFixture fx;
  constexpr int kNotes = 700;
  // Spells i + 676 in base 26, lowest digit first. The offset puts the numbers between 676 and
  // 1375, so each word has exactly three letters after "kw" and no two are alike: 0 gives kwaab, 1
  // gives kwbab.
  const auto word = [](int i) {
    std::string w = "kw";
    for (int n = i + 26 * 26; n > 0; n /= 26) w += static_cast<char>('a' + n % 26);
    return w;
  };
  std::vector<Note> notes;
  for (int i = 0; i < kNotes; ++i) {
    // 7919 and 700 share no factor, so the 700 times are all different and out of step with the
    // ids: n0 gets 1700000000, n1 gets 1700000219. Sorting by time therefore really reorders the
    // notes.
    Note n = search_note("n" + std::to_string(i), "Note " + std::to_string(i), "about " + word(i), {}, "nb1",
                         std::to_string(1700000000 + (i * 7919) % kNotes));
    // Trashes n4, n13 and so on up to n697: 78 notes, which leaves 622 live ones.
    if (i % 9 == 4) n.deleted_at = "1700009999";
    notes.push_back(std::move(n));
  }
  testing::search_save_notes(fx.file(), notes);
  auto r = fts_backfill_if_needed(*db, fx.file(), "now");
  ASSERT_TRUE(r) << r.error().message;
  int live = 0;
  for (int i = 0; i < kNotes; ++i) {
    const bool trashed = i % 9 == 4;
    live += trashed ? 0 : 1;
    EXPECT_EQ(find(word(i)), trashed ? std::vector<std::string>{} : std::vector<std::string>{"n" + std::to_string(i)})
        << word(i);
  }
  // The fill's own count, the words found and the meta rows must agree, so a note skipped or
  // written twice between two holds of the lock would show.
  EXPECT_EQ(r->indexed, static_cast<std::size_t>(live));
  EXPECT_EQ(count("SELECT count(*) FROM fts_meta"), live);
}

TEST_F(FtsIndex, DateFilterValues) {
  EXPECT_EQ(fts_date_filter_secs("2024-05-01"), 1714521600u);
  // Spaces around the value are ignored; a date without a time means midnight UTC.
  EXPECT_EQ(fts_date_filter_secs(" 20240501 "), 1714521600u);
  EXPECT_EQ(fts_date_filter_secs("2024-05-01T00:00:00Z"), 1714521600u);
  EXPECT_EQ(fts_date_filter_secs("yesterday"), std::nullopt);
  EXPECT_EQ(fts_date_filter_secs(""), std::nullopt);
}

TEST_F(FtsIndex, UpsertReplacesBothRows) {
  put(search_note("n1", "Budget", "first", {"a", "b"}));
  Note again = search_note("n1", "Garden", "second", {});
  // An unreadable time must not fail the upsert; it is stored as 0, which the count below reads
  // back.
  again.created_at = "not a time";
  put(again);
  EXPECT_EQ(count("SELECT count(*) FROM fts_notes"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM fts_meta"), 1);
  EXPECT_EQ(count("SELECT created_at FROM fts_meta WHERE note_id = 'n1'"), 0);
  EXPECT_TRUE(find("budget").empty());
  EXPECT_EQ(find("garden"), std::vector<std::string>{"n1"});
  ASSERT_TRUE(fts_delete_note(*db, "n1"));
  // Deleting an id the index does not hold is a success, so callers need not check first.
  ASSERT_TRUE(fts_delete_note(*db, "never-indexed"));
  EXPECT_EQ(count("SELECT count(*) FROM fts_meta"), 0);
}

TEST_F(FtsIndex, SearchesWordsPhrasesFiltersAndRank) {
  // The times and notebooks are set apart so that each filter below splits the notes, and "budget"
  // appears in three of them with different weight.
  put(search_note("plan", "Quarterly plan", "the café budget for Q3", {"work"}, "nb1", "1700000100"));
  put(search_note("mention", "Notes", "budget once", {}, "nb1", "1700000200"));
  put(search_note("other", "Budget budget", "budget budget budget", {}, "nb2", "1700000300"));
  Note todo = search_note("todo", "Buy milk", "grocery", {}, "nb1", "1700000400");
  todo.is_todo = true;
  put(todo);
  Note old_todo = search_note("oldtodo", "Call", "x", {}, "nb1", "1600000000");
  old_todo.is_todo = true;
  put(old_todo);

  EXPECT_EQ(find("CAFE"), std::vector<std::string>{"plan"});  // case and accents ignored
  EXPECT_EQ(find("budget")[0], "other");                       // bm25
  EXPECT_EQ(fts_sorted(find("budget", std::string_view("nb1"))), (std::vector<std::string>{"mention", "plan"}));
  // The notebook named in the text replaces the one passed by the caller; the two are not
  // combined.
  EXPECT_EQ(find("budget notebook:nb2", std::string_view("nb1")), std::vector<std::string>{"other"});
  EXPECT_EQ(find("tag:work"), std::vector<std::string>{"plan"});
  EXPECT_EQ(find("\"budget for\""), std::vector<std::string>{"plan"});
  EXPECT_EQ(find("budget -once -other", std::string_view("nb1")), std::vector<std::string>{"plan"});
  EXPECT_EQ(fts_sorted(find("milk OR café")), (std::vector<std::string>{"plan", "todo"}));
  // The exclusion covers both sides of the OR: "Buy milk" holds grocery and drops out, which
  // leaves the call.
  EXPECT_EQ(find("milk OR call -grocery"), std::vector<std::string>{"oldtodo"});
  EXPECT_EQ(find("type:todo"), (std::vector<std::string>{"todo", "oldtodo"}));  // newest first
  EXPECT_EQ(find("type:todo updated:2023-01-01"), std::vector<std::string>{"todo"});
  auto limited = fts_search(*db, "budget", std::nullopt, 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
}

TEST_F(FtsIndex, HostileTextsNeverBreakTheStatement) {
  put(search_note("n1", "O'Brien \"quoted\" report", "NEAR star* OR; DROP TABLE fts_meta; --", {"x"}));
  const char* hostile[] = {
      "\"", "\"\"\"", "'", "' OR 1=1 --", "'); DROP TABLE fts_meta; --", "NEAR(report star)", "NEAR/2",
      "star*", "*", "^report", "report AND", "AND OR NOT", "title:", "content:\"", "notebook_id:x",
      "note_id:n1", "{title content}:report", "(report", "report)", "\\", "%", "_", ":", "-", "- -", "a:b:c",
      "\xff\xfe", "report \xc3",
  };
  for (const char* text : hostile) {
    // Two outcomes are allowed: a result, or the message for a query without content. An FTS5 or
    // SQL syntax error fails the test, as it would mean that user text reached the statement as
    // syntax.
    auto r = fts_search(*db, text, std::nullopt, 20);
    if (!r) {
      EXPECT_EQ(r.error().message, kFtsNoContent) << text;
    }
  }
  // The note must still be found by its odd words after all those queries. The star and quotes are
  // punctuation to the tokenizer, so "star*" finds the plain word star, not a prefix.
  EXPECT_EQ(find("O'Brien"), std::vector<std::string>{"n1"});
  EXPECT_EQ(find("\"quoted\""), std::vector<std::string>{"n1"});
  EXPECT_EQ(find("DROP TABLE"), std::vector<std::string>{"n1"});
  EXPECT_EQ(find("star*"), std::vector<std::string>{"n1"});
  EXPECT_EQ(find("NEAR"), std::vector<std::string>{"n1"});
  EXPECT_EQ(count("SELECT count(*) FROM fts_meta"), 1);
  // Grows to just over 100 KiB, 14629 times the same word. The count afterwards shows that the
  // connection still works.
  std::string huge;
  while (huge.size() < 100 * 1024) huge += "report ";
  (void)fts_search(*db, huge, std::nullopt, 20);  // an error is fine, a crash is not
  EXPECT_EQ(count("SELECT count(*) FROM fts_meta"), 1);
}

TEST_F(FtsIndex, BackfillRunsOnce) {
  // Even a fill with no notes sets the marker, so the note offered in the second call is not
  // indexed. Notes that turn up later need an upsert or the catch-up.
  std::vector<Note> none;
  auto first = fts_backfill_if_needed(*db, none, "2024-01-01T00:00:00+00:00");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, FtsBackfill::Kind::NoNotes);
  EXPECT_TRUE(fts_backfill_is_done(*db));
  auto second = fts_backfill_if_needed(*db, {search_note("n", "t", "c")}, "x");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, FtsBackfill::Kind::AlreadyDone);
  EXPECT_EQ(count("SELECT count(*) FROM fts_notes"), 0);
}

TEST_F(FtsIndex, BackfillCountsNotes) {
  auto r = fts_backfill_if_needed(*db, {search_note("a", "t", "c"), search_note("b", "u", "d")}, "now");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, FtsBackfill::Kind::Indexed);
  EXPECT_EQ(r->indexed, 2u);
  EXPECT_EQ(r->failed, 0u);
}


// Builds one case of each kind of drift: a repeated text row (n1), a missing meta row (half), an
// indexed note that is gone from the list, a new note, and one changed field in each of n2 to n8.
TEST_F(FtsIndex, CatchUpRewritesWhatDiffersAndNamesStaleVectors) {
  std::vector<Note> notes;
  for (int i = 0; i < 9; ++i)
    notes.push_back(search_note("n" + std::to_string(i), "title" + std::to_string(i), "word" + std::to_string(i), {"t"}));
  for (const auto& n : notes) put(n);
  put(search_note("gone", "old", "old words"));
  put(search_note("half", "half", "row"));
  notes.push_back(search_note("half", "half", "row"));
  ASSERT_TRUE(db->exec("DELETE FROM fts_meta WHERE note_id = 'half'", "test"));
  ASSERT_TRUE(db->exec("INSERT INTO fts_notes(note_id, title, content, tags, notebook_id) VALUES ('n1', 'title1', "
                       "'word1', 't', 'nb1')",
                       "test"));
  // One change per field; n0 stays as it was.
  notes[2].title = "retitled";
  notes[3].content = "reworded";
  notes[4].tags = {"t", "u"};
  notes[5].notebook_id = "nb2";
  notes[6].updated_at = "1700000999";
  notes[7].is_todo = true;
  notes[8].todo_due = "1700000500";
  notes.push_back(search_note("fresh", "fresh", "new words"));

  auto caught = fts_catch_up(*db, notes);
  ASSERT_TRUE(caught) << caught.error().message;
  EXPECT_EQ(caught->upserted, 10u);  // n1 to n8, half, fresh
  // Just "gone", which is indexed but absent from the list.
  EXPECT_EQ(caught->deleted, 1u);
  EXPECT_EQ(caught->failed, 0u);
  EXPECT_EQ(fts_sorted(caught->stale_vectors), (std::vector<std::string>{"fresh", "gone", "n1", "n2", "n3", "n4"}));
  // n0 to n8 are nine rows, with half and fresh eleven; the repeated row of n1 is gone.
  EXPECT_EQ(count("SELECT count(*) FROM fts_notes"), 11);
  EXPECT_EQ(count("SELECT count(*) FROM fts_meta"), 11);
  EXPECT_EQ(find("retitled"), std::vector<std::string>{"n2"});
  // The old title has to leave the index too, or the note would still be found by words it no
  // longer has.
  EXPECT_TRUE(find("title2").empty());
  EXPECT_EQ(find("half"), std::vector<std::string>{"half"});
  EXPECT_TRUE(find("old").empty());
  EXPECT_EQ(find("word5 notebook:nb2"), std::vector<std::string>{"n5"});
  EXPECT_EQ(find("type:todo"), std::vector<std::string>{"n7"});
  EXPECT_EQ(count("SELECT todo_due FROM fts_meta WHERE note_id = 'n8'"), 1700000500);

  // In step now: nothing is written.
  const int before = sqlite3_total_changes(db->handle());
  // The second pass gets the same notes. sqlite3_total_changes counts each row written on this
  // connection, so even rewriting a row with equal values would be noticed.
  auto again = fts_catch_up(*db, notes);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->upserted + again->deleted, 0u);
  EXPECT_TRUE(again->stale_vectors.empty());
  EXPECT_EQ(sqlite3_total_changes(db->handle()), before);
}


// More notes than one transaction takes, over rows an interrupted fill left
// behind: every note ends with one row, the later of two notes of one id
// wins across the batches, and rows of other ids stay.
TEST_F(FtsIndex, BackfillInBatchesReplacesWhatAnEarlierFillLeft) {
  std::vector<Note> notes;
  for (int i = 0; i < 4200; ++i)
    notes.push_back(search_note("n" + std::to_string(i), "title" + std::to_string(i), "body" + std::to_string(i)));
  // Comes last, far from the first n5, so the two fall into different batches and the later one
  // has to replace a row that is already committed.
  notes.push_back(search_note("n5", "again", "second of its id"));
  // Old rows for a note near the start and for the last of the numbered ones, so replacing is
  // tested in more than one batch.
  put(search_note("n1", "old", "stale words"));
  put(search_note("n4199", "old", "stale words"));
  put(search_note("other", "other", "kept words"));
  auto r = fts_backfill_if_needed(*db, notes, "now");
  ASSERT_TRUE(r) << r.error().message;
  // Counts the notes handled, 4201 with both versions of n5. The tables also hold 4201 rows, but
  // for another reason: 4200 different ids and "other".
  EXPECT_EQ(r->indexed, notes.size());
  EXPECT_EQ(r->failed, 0u);
  EXPECT_EQ(count("SELECT count(*) FROM fts_notes"), 4201);
  EXPECT_EQ(count("SELECT count(*) FROM fts_meta"), 4201);
  EXPECT_EQ(count("SELECT count(*) FROM (SELECT note_id FROM fts_notes GROUP BY note_id HAVING count(*) > 1)"), 0);
  EXPECT_TRUE(find("stale").empty());
  EXPECT_EQ(find("body4199"), std::vector<std::string>{"n4199"});
  EXPECT_EQ(find("second"), std::vector<std::string>{"n5"});
  // The word is matched whole, so body50 and the like do not count; just the overwritten first
  // version of n5 held it.
  EXPECT_TRUE(find("body5").empty());
  EXPECT_EQ(find("kept"), std::vector<std::string>{"other"});
  EXPECT_TRUE(fts_backfill_is_done(*db));
}

// A new table is paired from the start; an older one only once a catch-up
// brought every row in line. Until then a note without a meta row may still
// have rows, and its upsert removes them.
TEST(FtsRowPairs, OnlyAProvenIndexSkipsTheReadForNewNotes) {
  test::TempDir dir;
  auto fresh = SearchDb::open(dir / "fresh.db");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fts_create_schema(*fresh));
  // A table created empty has no unpaired rows, so the marker can be set at once.
  EXPECT_TRUE(search_marker_present(*fresh, kFtsRowsPairedKey));

  auto opened = SearchDb::open(dir / "old.db");
  ASSERT_TRUE(opened);
  SearchDb& db = *opened;
  // Makes the text table by hand, without a meta table, so the schema call finds two rows that
  // have no partner.
  ASSERT_TRUE(db.exec("CREATE VIRTUAL TABLE fts_notes USING fts5(note_id UNINDEXED, title, content, tags, notebook_id "
                      "UNINDEXED, tokenize='unicode61 remove_diacritics 2');"
                      "INSERT INTO fts_notes(note_id, title, content, tags, notebook_id) VALUES "
                      "('stray', 'x', 'orphan words', '', 'nb1'), ('lost', 'y', 'orphan too', '', 'nb1');",
                      "old rows"));
  ASSERT_TRUE(fts_create_schema(db));
  EXPECT_FALSE(search_marker_present(db, kFtsRowsPairedKey));
  auto rows = [&](const char* id) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.handle(), "SELECT count(*) FROM fts_notes WHERE note_id = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id, -1, SQLITE_STATIC);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  };
  // Without the marker the upsert cannot take a missing meta row as proof that the note is new. It
  // has to look for old text rows, or "stray" would end up with two.
  ASSERT_TRUE(fts_upsert_note(db, search_note("stray", "x", "found again")));
  EXPECT_EQ(rows("stray"), 1);
  // The list names both ids, so afterwards each text row has its meta row and the marker may be
  // set.
  auto caught = fts_catch_up(db, {search_note("stray", "x", "found again"), search_note("lost", "y", "orphan too")});
  ASSERT_TRUE(caught) << caught.error().message;
  EXPECT_TRUE(search_marker_present(db, kFtsRowsPairedKey));
  // From here the marker is present. "new" goes in during round 0 without any earlier row; round 1
  // must then replace that row, not add a second.
  for (int round = 0; round < 2; ++round)
    for (const char* id : {"lost", "stray", "new"})
      ASSERT_TRUE(fts_upsert_note(db, search_note(id, id, "round " + std::to_string(round))));
  for (const char* id : {"lost", "stray", "new"}) EXPECT_EQ(rows(id), 1) << id;
}

}  // namespace
}  // namespace quelby::notes

namespace quelby::notes {
namespace {

// A database written before the meta rows named their full-text row: one
// note with a repeated row, one row without its meta row. Linking on open
// must leave each edit removing every old row of its note, and keep the rest.
TEST(FtsRowLink, EditsAfterLinkingAnOlderDatabaseLeaveOneRowPerNote) {
  test::TempDir dir;
  auto opened = SearchDb::open(dir / "quelby_notes.db");
  ASSERT_TRUE(opened);
  SearchDb& db = *opened;
  // The meta table has no column naming its text row yet, and its rows stand in another order than
  // the texts, so linking has to go by note id. "a" owns two text rows, more than one link can
  // name.
  ASSERT_TRUE(db.exec("CREATE VIRTUAL TABLE fts_notes USING fts5(note_id UNINDEXED, title, content, tags, notebook_id "
                      "UNINDEXED, tokenize='unicode61 remove_diacritics 2');"
                      "CREATE TABLE fts_meta(note_id TEXT PRIMARY KEY, created_at INTEGER NOT NULL DEFAULT 0, "
                      "updated_at INTEGER NOT NULL DEFAULT 0, is_todo INTEGER NOT NULL DEFAULT 0, todo_due INTEGER);"
                      "INSERT INTO fts_notes(note_id, title, content, tags, notebook_id) VALUES "
                      "('stray', 'x', 'orphan words', '', 'nb1'), ('a', 'a', 'alpha first', '', 'nb1'), "
                      "('b', 'b', 'beta', '', 'nb1'), ('a', 'a', 'alpha again', '', 'nb1');"
                      "INSERT INTO fts_meta(note_id) VALUES ('b'), ('a');",
                      "old schema"));
  ASSERT_TRUE(fts_create_schema(db));
  // The condition is pasted into the SQL, so "1" counts every row. It takes the test's own
  // literals only.
  auto count = [&](const std::string& where) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.handle(), ("SELECT count(*) FROM fts_notes WHERE " + where).c_str(), -1, &st, nullptr);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  };
  EXPECT_EQ(count("1"), 4);  // linking moves and drops nothing
  // Round 0 must clear the rows from before the link, both of them for "a"; round 1 clears the
  // rows that round 0 wrote. "c" is new and covers a note without any old row.
  for (int round = 0; round < 2; ++round) {
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_TRUE(fts_upsert_note(db, search_note(id, id, std::string("edited ") + id + std::to_string(round))));
    }
  }
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(count(std::string("note_id = '") + id + "'"), 1) << id;
  // No edit named this id, so its unpaired row has to survive.
  EXPECT_EQ(count("note_id = 'stray'"), 1);
  auto found = fts_search(db, "edited", std::nullopt, 10);
  ASSERT_TRUE(found);
  // Each edited text is found once per note, so no row of round 0 is left to show up as a second
  // hit.
  EXPECT_EQ(found->size(), 3u);
  ASSERT_TRUE(fts_delete_note(db, "b"));
  EXPECT_EQ(count("note_id = 'b'"), 0);
  // A second open finds the link made and leaves the rows alone.
  ASSERT_TRUE(fts_create_schema(db));
  // Four notes less the deleted "b": stray, a and c.
  EXPECT_EQ(count("1"), 3);
}

}  // namespace
}  // namespace quelby::notes
