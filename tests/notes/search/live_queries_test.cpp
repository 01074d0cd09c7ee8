/*
 * Checks the queries that return only live notes and notebooks: lookup by id, sorted lists,
 * substring search, and the variants that write JSON directly. The tests share a small store saved
 * in SetUp, whose dates, trashed note and deleted notebook are chosen so that a wrong order or a
 * missed filter changes the ids. Two tests then alter that store, one to see that lookups follow
 * the change, the other to compare the JSON variants with the serialized copies.
 */
#include "notes/search/live_queries.h"

#include <gtest/gtest.h>

#include "notes/store/note_ops.h"
#include "notes/store/notes_json.h"
#include "notes/store/notebook_ops.h"
#include "../store/notes_fixture.h"

namespace quelby::notes {
namespace {

using testing::NotesFixture;

std::vector<std::string> live_ids(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.id);
  return out;
}

// The dates are strings, as in the store, and deleted_at is left unset, so a note made here is
// live until a test trashes it.
Note stored(std::string id, std::string notebook, std::string title, std::string updated,
            std::string content = "", std::vector<std::string> tags = {}) {
  Note n;
  n.id = std::move(id);
  n.notebook_id = std::move(notebook);
  n.title = std::move(title);
  n.content = std::move(content);
  n.tags = std::move(tags);
  n.created_at = "1";
  n.updated_at = std::move(updated);
  return n;
}

class LiveQueries : public ::testing::Test {
protected:
  void SetUp() override {
    NotesStore s;
    s.notebooks = {{"a", "A", "1", "1", std::nullopt}, {"b", "B", "1", "1", "5"}, {"c", "C", "1", "1", std::nullopt}};
    // Notes 1 and 5 share a date to show that ties keep store order. Note 6 has a nine-digit date,
    // which is smaller as a number but larger as text.
    s.notes = {stored("1", "a", "Planning day", "1700000001"),
               stored("2", "a", "Other", "1700000003", "we PLAN"),
               stored("3", "c", "Third", "1700000002", "", {"x", "planning"}),
               stored("4", "a", "Plan trashed", "1700000009"),
               stored("5", "a", "Tie", "1700000001"),
               stored("6", "a", "Short", "999999999")};
    // Index 3 is note "4", the one with the newest ten-digit date, so it would stand near the top
    // of a list that let the trash through.
    s.notes[3].deleted_at = "1700000010";
    ASSERT_TRUE(fx.file().save(s));
  }
  NotesFixture fx;
};

TEST_F(LiveQueries, GetMatchesExactLiveIds) {
  EXPECT_TRUE(notes_get_live_note(fx.file(), "1"));
  EXPECT_FALSE(notes_get_live_note(fx.file(), "4"));
  // Ids are compared exactly: the leading space is not trimmed away.
  EXPECT_FALSE(notes_get_live_note(fx.file(), " 1"));
  NotesFixture empty;
  EXPECT_FALSE(notes_get_live_note(empty.file(), "1"));
  EXPECT_TRUE(notes_list_live_notes(empty.file()).empty());
}

// The lookup's index follows every change: a trashed note, one edited in
// place, a whole store saved, the file changed by another writer, and of a
// repeated id the first live copy.
TEST_F(LiveQueries, GetFollowsEveryChangeOfTheStore) {
  // Looks the note up before anything changes, so an answer remembered from this call would show
  // up as stale in the checks that follow.
  ASSERT_EQ(notes_get_live_note(fx.file(), "1")->title, "Planning day");
  ASSERT_TRUE(fx.file().update([](NotesStore& s) -> core::Result<bool> {
    s.notes[0].deleted_at = "1700000020";
    s.notes[1].title = "Renamed";
    return true;
  }));
  EXPECT_FALSE(notes_get_live_note(fx.file(), "1"));
  EXPECT_EQ(notes_get_live_note(fx.file(), "2")->title, "Renamed");

  NotesStore s = fx.file().load();
  // The trashed original still holds id "1" ahead of these two. The lookup has to pass over it and
  // stop at the second copy, not at the first or the last entry with that id.
  s.notes.push_back(stored("1", "a", "Second copy", "1700000030"));
  s.notes.push_back(stored("1", "a", "Third copy", "1700000031"));
  ASSERT_TRUE(fx.file().save(s));
  EXPECT_EQ(notes_get_live_note(fx.file(), "1")->title, "Second copy");

  std::string text = fx.disk();
  // Changes the file's text directly, bypassing the store's own save and update. The 11 is the
  // length of "Second copy"; the new title is longer, so the file's size changes too.
  text.replace(text.find("Second copy"), 11, "Edited elsewhere");
  fx.write_disk(text);
  EXPECT_EQ(notes_get_live_note(fx.file(), "1")->title, "Edited elsewhere");
}

TEST_F(LiveQueries, ListsSortNewestFirstStably) {
  // Dates compare as text: "999999999" sorts above "1700000003" because "9" is greater than "1",
  // which puts note 6 first. Notes 1 and 5 tie and stay in store order.
  EXPECT_EQ(live_ids(notes_list_live_notes(fx.file())), (std::vector<std::string>{"6", "2", "3", "1", "5"}));
  EXPECT_EQ(live_ids(notes_list_live_notes(fx.file(), "c")), std::vector<std::string>{"3"});
  EXPECT_TRUE(notes_list_live_notes(fx.file(), "zzz").empty());
  auto books = notes_list_live_notebooks(fx.file());
  ASSERT_EQ(books.size(), 2u);
  EXPECT_EQ(books[0].id, "a");
  EXPECT_EQ(books[1].id, "c");
}

TEST_F(LiveQueries, SearchNeverShowsTheTrash) {
  // The three hits come from different fields: content for 2, a tag for 3 and the title for 1.
  // Their order is by date, not by where the match was found.
  EXPECT_EQ(live_ids(notes_search_live_notes(fx.file(), "Plan")), (std::vector<std::string>{"2", "3", "1"}));
  EXPECT_EQ(live_ids(notes_search_live_notes(fx.file(), "plan", "a")), (std::vector<std::string>{"2", "1"}));
  // The space is part of the query: "Planning day" does not match, "we PLAN" does.
  EXPECT_EQ(live_ids(notes_search_live_notes(fx.file(), " plan")), std::vector<std::string>{"2"});
  // A query of nothing but whitespace counts as no query and lists the live notes, unlike " plan",
  // whose space has to match.
  EXPECT_EQ(live_ids(notes_search_live_notes(fx.file(), " \n\t")), live_ids(notes_list_live_notes(fx.file())));
  EXPECT_TRUE(notes_search_live_notes(fx.file(), "trashed").empty());
}


// The answers written from the store under its lock are the texts of the
// copies they replaced; the matching, the case mapping and the order alike.
TEST_F(LiveQueries, AnswersWrittenInPlaceMatchTheCopies) {
  // Non-ASCII text and queries whose lower case differs in length or lands
  // in ASCII (the Kelvin sign lowers to "k").
  ASSERT_TRUE(fx.file().update([](NotesStore& s) -> core::Result<bool> {
    s.notes.push_back(stored("7", "a", "Ärger im Büro", "1700000005", "STRASSE und Straße"));
    // The Kelvin sign takes three bytes and its lower case "k" takes one, so offsets in lowered
    // text do not fit the original. The quotes and the line break need escaping in the JSON.
    s.notes.push_back(stored("8", "c", "Kilo", "1700000004", "\xE2\x84\xAA-Zahl \"quoted\"\n", {"TAG"}));
    // The dotted capital İ goes the other way: two bytes lower to three, "i" followed by a
    // combining dot. One of the queries below spells out that form.
    s.notes.push_back(stored("9", "a", "İstanbul", "1700000005", "ok"));
    return true;
  }));
  // Runs the queries without a notebook, with a filled one and with an unknown one, so the empty
  // answer is compared as text too.
  for (std::optional<std::string_view> nb : {std::optional<std::string_view>{}, std::optional<std::string_view>{"a"},
                                            std::optional<std::string_view>{"zzz"}}) {
    EXPECT_EQ(notes_list_live_notes_json(fx.file(), nb), notes_to_json(notes_list_live_notes(fx.file(), nb)));
    for (const char* query : {"plan", "PLAN", " plan", "", " \n", "ärger", "ÄRGER", "straße", "STRASSE", "k",
                              "\xE2\x84\xAA", "tag", "i\xCC\x87stanbul", "istanbul", "\"quoted", "trashed"}) {
      EXPECT_EQ(notes_search_live_notes_json(fx.file(), query, nb),
                notes_to_json(notes_search_live_notes(fx.file(), query, nb)))
          << query;
    }
  }
  // The loop only compares two routes with each other, so this fixes an actual result. The query
  // lowers to "k", which is found in the "ok" of note 9 and in "Kilo" of note 8, newest first.
  EXPECT_EQ(live_ids(notes_search_live_notes(fx.file(), "\xE2\x84\xAA")), (std::vector<std::string>{"9", "8"}));
}

}  // namespace
}  // namespace quelby::notes
