// The note search command through the dispatcher on a running shell.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "commands/dispatch.h"
#include "notes/notes_state.h"
#include "notes/search/note_search.h"
#include "search_fixture.h"
#include "support/recording_shell.h"

namespace quelby::notes {
namespace {

using Json = nlohmann::json;

// Runs a shell with the search command registered, over 30 saved notes. The state is created
// without an index or embedder being put into it.
class SearchCommandTest : public test::RecordingShell {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", config.path().c_str(), 1);
    std::vector<Note> many;
    // Odd numbers go to nb1 and even ones to nb2, 15 each. Each note matches "budget" equally well
    // in its title, so the rising dates decide and n29 comes first.
    for (int i = 0; i < 30; ++i)
      many.push_back(testing::search_note("n" + std::to_string(i), "budget " + std::to_string(i), "x", {},
                                          i % 2 ? "nb1" : "nb2", std::to_string(1700000000 + i)));
    testing::search_save_notes(notes_file(), many);
    // The registry is moved into the dispatcher, so the command has to be registered before that.
    commands::ArmRegistry arms;
    register_search_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.invoke_handler(dispatcher->handler());
      b.manage(state);
    });
  }
  // The environment belongs to the whole process; clearing the variable keeps this folder from
  // reaching later tests.
  void TearDown() override { ::unsetenv("QUELBY_CONFIG_DIR"); }
  // Arguments travel as JSON text and so does the answer, which the tests parse themselves.
  core::Result<std::string> invoke(std::string_view command, const Json& args) {
    return h().invoke(command, args.dump(), "main");
  }

  test::TempDir config;
  std::shared_ptr<NotesState> state = std::make_shared<NotesState>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
};

TEST_F(SearchCommandTest, AnswersNotesBestFirstWithTheDefaultLimit) {
  auto all = invoke("semantic_search_notes", {{"query", "budget"}});
  ASSERT_TRUE(all) << all.error().message;
  auto notes = Json::parse(*all);
  // Without a limit the command returns 24 of the 30 matching notes.
  ASSERT_EQ(notes.size(), 24u);
  EXPECT_EQ(notes[0]["id"], "n29");
  // The argument is spelled notebookId, while the returned notes carry notebook_id. Of the even
  // notes, n28 is the newest.
  auto some = invoke("semantic_search_notes", {{"query", "budget"}, {"notebookId", "nb2"}, {"limit", 2}});
  ASSERT_TRUE(some);
  auto two = Json::parse(*some);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["notebook_id"], "nb2");
  EXPECT_EQ(two[0]["id"], "n28");
  auto none = invoke("semantic_search_notes", {{"query", "nothing here"}, {"limit", 5}});
  ASSERT_TRUE(none);
  // No match is a successful answer holding an empty array, not an error.
  EXPECT_EQ(*none, "[]");
}

TEST_F(SearchCommandTest, RefusesArgumentsOfTheWrongKind) {
  // A missing query is refused, although a blank one is valid for the search itself.
  EXPECT_FALSE(invoke("semantic_search_notes", {{"limit", 5}}));
  EXPECT_FALSE(invoke("semantic_search_notes", {{"query", "x"}, {"limit", "five"}}));
}

}  // namespace
}  // namespace quelby::notes
