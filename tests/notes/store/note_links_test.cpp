/*
 * Covers what is derived from a store's notes: the link graph, backlinks, the revision list and
 * undo. Notes are made and edited through the ordinary note calls, and the links under test come
 * from the [[title]] text in their content. Each check then goes back to the fixture's file, so it
 * sees the stored state and not the copies the test holds. The fixture's clock moves only when
 * told to, which is why tests on order or stamps advance it between steps.
 */
#include "notes/store/note_links.h"

#include <gtest/gtest.h>

#include "notes/store/note_ops.h"
#include "notes_fixture.h"

namespace quelby::notes {
namespace {

using testing::NotesFixture;

// Gives the tests a note whose links are resolved by the code under test, not set by hand.
Note linked_note(const NotesFixture& fx, std::string_view notebook, std::string title, std::string content,
                 std::vector<std::string> tags = {}) {
  auto n = notes_create_note(fx.file(), notebook, title, content, NoteSource::Manual, std::move(tags));
  EXPECT_TRUE(n) << n.error().message;
  return *n;
}

TEST(NoteGraph, NodesAndEdgesOfLiveNonBlankNotes) {
  NotesFixture fx;
  // B, C and Other do not exist yet when A is created. The edges expected below show that such
  // links are resolved once a note with that title appears.
  Note a = linked_note(fx, "default", "A", "[[B]] [[C]] [[A]] [[Other]]");
  Note b = linked_note(fx, "default", "B", "[[A]]");
  Note c = linked_note(fx, "default", "C", "");
  // A note with the placeholder title, in any case and with outer spaces, and no content is left
  // out of the graph. The next one has the same title and no content either, but its tag keeps it
  // in.
  Note blank = linked_note(fx, "default", "  UNTITLED note ", "  ");
  Note tagged = linked_note(fx, "default", "Untitled Note", "", {"t"});
  Note other = linked_note(fx, "unfiled", "Other", "[[A]]");
  ASSERT_TRUE(notes_delete_note(fx.file(), c.id));

  NoteGraph g = notes_build_graph(fx.file());
  std::vector<std::string> nodes;
  for (const auto& n : g.nodes) nodes.push_back(n.id);
  EXPECT_EQ(nodes, (std::vector<std::string>{a.id, b.id, tagged.id, other.id}));
  EXPECT_EQ(g.nodes[2].tag_count, 1u);
  // A names four titles but yields two edges: C is in the trash, and a link to itself gives none.
  EXPECT_EQ(g.edges, (std::vector<GraphEdge>{{a.id, b.id}, {a.id, other.id}, {b.id, a.id}, {other.id, a.id}}));

  NoteGraph in_default = notes_build_graph(fx.file(), "default");
  // Limited to one notebook, edges to or from a note outside it go too, so both pairs with Other
  // vanish.
  EXPECT_EQ(in_default.edges, (std::vector<GraphEdge>{{a.id, b.id}, {b.id, a.id}}));
  EXPECT_TRUE(notes_build_graph(fx.file(), "nowhere").nodes.empty());
  (void)blank;
}

TEST(NoteBacklinks, LiveLinkersNewestFirst) {
  NotesFixture fx;
  // Links to itself, and must not show up among its own backlinks.
  Note target = linked_note(fx, "default", "Target", "[[Target]]");
  Note older = linked_note(fx, "default", "Older", "[[target]]");
  fx.advance(5);
  // Titles match without regard to case, and the text after the bar is not part of the title.
  Note newer = linked_note(fx, "default", "Newer", "see [[TARGET|it]]");
  Note trashed = linked_note(fx, "default", "Trashed", "[[Target]]");
  ASSERT_TRUE(notes_delete_note(fx.file(), trashed.id));
  auto links = notes_backlinks(fx.file(), target.id);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].id, newer.id);
  EXPECT_EQ(links[1].id, older.id);

  // The index follows later changes.
  ASSERT_TRUE(notes_update_note(fx.file(), older.id, std::nullopt, std::string("no link"), std::nullopt,
                                RevisionSource::user_edit()));
  EXPECT_EQ(notes_backlinks(fx.file(), target.id).size(), 1u);
  EXPECT_TRUE(notes_backlinks(fx.file(), "unknown").empty());
}

TEST(NoteRevisions, ListedNewestFirst) {
  NotesFixture fx;
  Note n = linked_note(fx, "default", "N", "v0");
  fx.advance(1);
  ASSERT_TRUE(notes_update_note(fx.file(), n.id, std::nullopt, std::string("v1"), std::nullopt,
                                RevisionSource::user_edit()));
  ASSERT_TRUE(notes_update_note(fx.file(), n.id, std::nullopt, std::string("v2"), std::nullopt,
                                RevisionSource::user_edit()));
  std::vector<std::string> contents;
  for (const auto& r : notes_list_revisions(fx.file(), n.id)) contents.push_back(r.content);
  // v1 and v2 share one second, so they keep their stored order. The baseline v0 bears the
  // creation time, a second earlier, and comes last.
  EXPECT_EQ(contents, (std::vector<std::string>{"v1", "v2", "v0"}));
}

TEST(NoteUndo, WalksTheParentChainAndRelinks) {
  NotesFixture fx;
  Note target = linked_note(fx, "default", "Target", "");
  Note n = linked_note(fx, "default", "N", "A");
  ASSERT_TRUE(notes_update_note(fx.file(), n.id, std::string("N2"), std::string("B [[Target]]"),
                                std::vector<std::string>{"t"}, RevisionSource::user_edit()));
  ASSERT_TRUE(notes_update_note(fx.file(), n.id, std::nullopt, std::string("C"), std::nullopt,
                                RevisionSource::user_edit()));
  // Moves the clock on so that the stamp of an undo can be told from that of the revision it
  // returns to.
  fx.advance(9);
  auto u1 = notes_undo_last_change(fx.file(), n.id);
  ASSERT_TRUE(u1);
  EXPECT_EQ(u1->content, "B [[Target]]");
  EXPECT_EQ(u1->title, "N2");
  EXPECT_EQ(u1->updated_at, fx.now_text());
  // Links are worked out again from the restored content; the next undo, back to "A", leaves none.
  EXPECT_EQ(u1->outgoing_links, std::vector<std::string>{target.id});
  auto u2 = notes_undo_last_change(fx.file(), n.id);
  ASSERT_TRUE(u2);
  EXPECT_EQ(u2->content, "A");
  EXPECT_TRUE(u2->tags.empty());
  EXPECT_TRUE(u2->outgoing_links.empty());
  // The note now stands on the baseline, which has no parent to go back to.
  auto u3 = notes_undo_last_change(fx.file(), n.id);
  ASSERT_FALSE(u3);
  EXPECT_EQ(u3.error().message, "Nothing to undo");
  // Undo moves the current position only. The baseline and both edits are still stored.
  EXPECT_EQ(notes_list_revisions(fx.file(), n.id).size(), 3u);
}

TEST(NoteUndo, NothingToUndoCases) {
  NotesFixture fx;
  Note fresh = linked_note(fx, "default", "N", "A");
  EXPECT_EQ(notes_undo_last_change(fx.file(), fresh.id).error().message, "Nothing to undo");
  EXPECT_EQ(notes_undo_last_change(fx.file(), "ghost").error().message, "Note not found: ghost");
  NotesStore s = fx.file().load();
  // The current revision names an id that is not stored. Undo must report that there is nothing to
  // undo and not fall back on the unrelated revision "r", although it belongs to this note.
  s.notes[0].current_revision = "vanished";
  s.revisions.push_back({"r", fresh.id, std::nullopt, "t", "c", {}, "1", RevisionSource::user_edit()});
  ASSERT_TRUE(fx.file().save(s));
  EXPECT_EQ(notes_undo_last_change(fx.file(), fresh.id).error().message, "Nothing to undo");
}

}  // namespace
}  // namespace quelby::notes
