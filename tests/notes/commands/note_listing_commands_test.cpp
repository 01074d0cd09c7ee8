// The note listings over the bridge: by source, trash, revisions, backlinks,
// graph, and the limit of the note search.
#include "notes/commands/note_commands_fixture.h"
#include "notes/search/note_search.h"

namespace quelby::notes {
namespace {

using testing::commands_notebook;
using testing::search_note;

// Seeds 33 notes: one live and one trashed manual note that both link to Target, Target itself,
// and 30 dictations to run into the search limit. The times set the expected order, and the
// trashed note is the newest.
class NoteListingCommands : public testing::NoteCommandsFixture {
protected:
  void SetUp() override {
    NotesStore store;
    store.notebooks = {commands_notebook("nb1", "Work"), commands_notebook("nb2", "Home")};
    auto manual = search_note("m1", "Manual one", "see [[Target]]", {"a", "b"}, "nb1", "1700000003");
    manual.source = NoteSource::Manual;
    auto trashed = search_note("m2", "Manual trashed", "also [[Target]]", {}, "nb2", "1700000009");
    trashed.source = NoteSource::Manual;
    // Trashed but otherwise a match for the source filter and the link to Target, so each listing
    // shows whether it counts the trash.
    trashed.deleted_at = "1700000010";
    auto target = search_note("t1", "Target", "the target", {}, "nb2", "1700000001");
    target.source = NoteSource::Agent;
    // Thirty is more than the 24 results a search gives by default. Their times start at
    // 1600000000, so they are older than the three notes above.
    for (int i = 0; i < 30; ++i) {
      auto n = search_note("s" + std::to_string(i), "budget " + std::to_string(i), "x", {}, "nb1",
                           std::to_string(1600000000 + i));
      n.source = NoteSource::Dictation;
      store.notes.push_back(n);
    }
    store.notes.insert(store.notes.begin(), {manual, trashed, target});
    seed(store);
    start_commands([](commands::ArmRegistry& arms) { register_search_commands(arms); });
  }
  // Keeps the order of the answer, so a comparison with a list of ids checks the sorting too.
  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n["id"]);
    return out;
  }
};

TEST_F(NoteListingCommands, FilterBySourceIsExactAndIncludesTheTrash) {
  // m2 comes first because its time, 1700000009, is later than m1's 1700000003; being in the trash
  // does not keep it out.
  EXPECT_EQ(ids(ok("filter_notes", {{"source", "Manual"}})), (std::vector<std::string>{"m2", "m1"}));
  EXPECT_EQ(ids(ok("filter_notes", {{"source", "Manual"}, {"notebookId", "nb1"}})), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(ids(ok("filter_notes", {{"source", "Manual"}, {"notebookId", nullptr}})).size(), 2u);
  // Case and spaces are not smoothed over. An unknown source is an empty result, while a value
  // that is not a string is an error.
  for (const char* miss : {"manual", " Manual", "Nothing"}) EXPECT_TRUE(ok("filter_notes", {{"source", miss}}).empty());
  EXPECT_FALSE(error("filter_notes", {{"source", 1}}).empty());
}

TEST_F(NoteListingCommands, TrashBacklinksAndGraph) {
  EXPECT_EQ(ids(ok("get_trashed_notes")), (std::vector<std::string>{"m2"}));
  // m2 links to Target as well but is in the trash, so m1 is the one backlink left.
  EXPECT_EQ(ids(ok("get_note_backlinks", {{"noteId", "t1"}})), (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(ok("get_note_backlinks", {{"noteId", "unknown"}}).empty());
  auto graph = ok("get_note_graph", {{"notebookId", nullptr}});
  ASSERT_TRUE(graph.contains("nodes") && graph.contains("edges"));
  EXPECT_EQ(graph["edges"], Json::parse(R"([{"source":"m1","target":"t1"}])"));
  // Of the notes in nb2, m2 is trashed and t1 remains. The link into t1 starts from m1 in nb1, so
  // its edge drops out along with that node.
  auto home = ok("get_note_graph", {{"notebookId", "nb2"}});
  EXPECT_EQ(ids(home["nodes"]), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(home["edges"], Json::array());
  for (const auto& node : graph["nodes"]) {
    if (node["id"] == "m1") {
      EXPECT_EQ(node["tag_count"], 2);
    }
  }
}

TEST_F(NoteListingCommands, RevisionsNewestFirstInTheirStoredForm) {
  // A note that was never edited has no revisions at all, not even one for its present text.
  EXPECT_EQ(ok("get_note_revisions", {{"noteId", "t1"}}), Json::array());
  ASSERT_TRUE(ok("update_note", {{"noteId", "t1"}, {"content", "v2"}}).is_object());
  auto revisions = ok("get_note_revisions", {{"noteId", "t1"}});
  // One edit gives two revisions: the text before it and the new text, with the older one as
  // parent of the newer.
  ASSERT_EQ(revisions.size(), 2u);
  EXPECT_EQ(revisions[0]["content"], "v2");
  EXPECT_EQ(revisions[0]["source"], "UserEdit");
  EXPECT_EQ(revisions[1]["content"], "the target");
  EXPECT_EQ(revisions[0]["parent_revision_id"], revisions[1]["revision_id"]);
}

TEST_F(NoteListingCommands, SearchLimitIsAWholeNonNegativeNumber) {
  // All 30 seeded titles contain the word, so 24 is the default limit at work; null and a missing
  // limit both select it.
  EXPECT_EQ(ok("semantic_search_notes", {{"query", "budget"}, {"limit", nullptr}}).size(), 24u);
  EXPECT_EQ(ok("semantic_search_notes", {{"query", "budget"}}).size(), 24u);
  // Zero is a limit of its own and gives an empty list; it must not be taken for "not given".
  EXPECT_TRUE(ok("semantic_search_notes", {{"query", "budget"}, {"limit", 0}}).empty());
  for (const Json& bad : {Json(-1), Json(2.5), Json("3")})
    EXPECT_FALSE(error("semantic_search_notes", {{"query", "budget"}, {"limit", bad}}).empty()) << bad;
}

}  // namespace
}  // namespace quelby::notes
