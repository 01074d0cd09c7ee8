// A meeting's curated note on a real notes store and meetings folder: the
// skeleton, the first save, the edit-conflict refusal and its override, the
// chosen note and notebook, and the refusals.
#include "meeting/record/meeting_note.h"

#include <gtest/gtest.h>

#include "meeting/record/meeting_history.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

// The id, title and start time are the same on each call, so a test can call this again just to
// name the meeting that SetUp stored.
Meeting curated_meeting(std::uint64_t duration_ms = 90000, std::optional<std::string> app = std::nullopt) {
  Meeting m;
  m.id = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  m.title = "Weekly sync";
  m.started_at = "2026-03-04T09:30:00Z";
  m.duration_ms = duration_ms;
  m.detected_app = std::move(app);
  return m;
}

// Minutes round to the nearest: 90000 ms is 1.5 and gives 2, 30000 ms gives 1, and 29999 ms gives
// 0, which drops the part. A missing app or zero minutes takes its separator away too, so no stray
// dot is left before the closing asterisk.
TEST(MeetingNoteSkeleton, DateAppAndRoundedMinutes) {
  // The two escaped bytes are the UTF-8 form of the middle dot, with a space on either side.
  const std::string dot = " \xC2\xB7 ";
  EXPECT_EQ(meeting_note_skeleton(curated_meeting(90000)), "# Weekly sync\n\n*2026-03-04" + dot + "2 min*\n\n## Notes\n\n");
  EXPECT_EQ(meeting_note_skeleton(curated_meeting(29999)), "# Weekly sync\n\n*2026-03-04*\n\n## Notes\n\n");
  EXPECT_EQ(meeting_note_skeleton(curated_meeting(30000, "Zoom")),
            "# Weekly sync\n\n*2026-03-04" + dot + "Zoom" + dot + "1 min*\n\n## Notes\n\n");
  EXPECT_EQ(meeting_note_skeleton(curated_meeting(0, "Teams")), "# Weekly sync\n\n*2026-03-04" + dot + "Teams*\n\n## Notes\n\n");
  // The date is the first ten characters of the start time. A shorter value has to come through
  // whole rather than fail.
  auto short_date = curated_meeting(0);
  short_date.started_at = "2026";
  EXPECT_EQ(meeting_note_skeleton(short_date), "# Weekly sync\n\n*2026*\n\n## Notes\n\n");
}

// Members are built in the order they are declared: dir has to come before meetings, whose
// initializer reads its path. Each test gets its own fixture, so it starts with one stored meeting
// and no notes.
class CuratedNote : public ::testing::Test {
protected:
  void SetUp() override {
    options.notes = notes::NotesFile(dir.path() / "notes.json");
    ASSERT_TRUE(meetings.save(curated_meeting()));
  }
  // The parameters are not in the order of the request's fields: force comes before target here,
  // but after it in the request. The "default" argument is the notebook used when the request
  // names none.
  core::Result<CuratedNoteResult> save(std::string kind, std::string body, bool force = false,
                                       std::optional<std::string> target = std::nullopt,
                                       std::optional<std::string> notebook = std::nullopt) {
    return save_meeting_curated_note(meetings, {curated_meeting().id, std::move(kind), std::move(body), std::move(target), force,
                                      std::move(notebook)},
                                     "default", options);
  }
  // Loads the meeting afresh on each call, so the checks see what a save wrote and not a copy from
  // before it. The result is dereferenced unchecked: the meeting must exist.
  Meeting stored() { return *meetings.load(curated_meeting().id); }
  notes::Note note(const std::string& id) { return *notes::notes_get_live_note(options.notes, id); }
  // Changes the note through the store as a user's revision and leaves the meeting's baseline
  // alone, which is what makes a later save see a conflict. The text in from must be present: find
  // would otherwise give npos and replace would throw. A failed ASSERT here ends only this helper,
  // not the calling test.
  void user_edits(const std::string& id, const std::string& from, const std::string& to) {
    auto content = note(id).content;
    content.replace(content.find(from), from.size(), to);
    ASSERT_TRUE(notes::notes_update_note(options.notes, id, std::nullopt, content, std::nullopt,
                                         notes::RevisionSource::user_edit()));
  }

  test::TempDir dir;
  MeetingStore meetings{dir.path() / "meetings"};
  MeetingNoteOptions options;
};

TEST_F(CuratedNote, TheFirstSaveMakesAndLinksTheNote) {
  auto r = save("summary", "  We agreed.  ");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->saved);
  EXPECT_FALSE(r->was_user_edited);
  EXPECT_EQ(r->note_title, "Weekly sync");
  const auto n = note(r->note_id);
  EXPECT_EQ(n.notebook_id, "default");
  EXPECT_EQ(n.meeting_id, curated_meeting().id);
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test.
  EXPECT_EQ(n.content.rfind("# Weekly sync\n\n*2026-03-04", 0), 0u);
  EXPECT_EQ(notes::notes_extract_section(n.content, "summary").value_or(""), "We agreed.");
  const auto m = stored();
  EXPECT_EQ(m.canonical_note_id, r->note_id);
  // The baseline is the trimmed text, the same as the section holds. The next save compares the
  // section with it to tell whether the user has changed anything.
  EXPECT_EQ(m.ai_section_baselines.at("summary"), "We agreed.");
}

// The baseline moves only when a save is written: "We agreed.", then "Second take.", still "Second
// take." after the refusal, and "Third take." once forced.
TEST_F(CuratedNote, AUserEditIsRefusedUnlessForcedAndWhitespaceIsNoEdit) {
  auto first = save("summary", "We agreed.");
  ASSERT_TRUE(first);
  // Only the space around the text changes, so the unforced save that follows must go through.
  user_edits(first->note_id, "We agreed.", "  We agreed.\n");
  auto same = save("summary", "Second take.");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->saved);
  EXPECT_FALSE(same->was_user_edited);

  user_edits(first->note_id, "Second take.", "Mine now.");
  const auto before = note(first->note_id).content;
  auto refused = save("summary", "Third take.");
  // A conflict is a successful result with saved set to false, not an error, so a caller has to
  // look at saved as well.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->saved);
  EXPECT_TRUE(refused->was_user_edited);
  EXPECT_EQ(refused->note_id, first->note_id);
  EXPECT_EQ(note(first->note_id).content, before);
  EXPECT_EQ(stored().ai_section_baselines.at("summary"), "Second take.");

  auto forced = save("summary", "Third take.", true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->saved);
  // The override still reports that it wrote over a user's edit.
  EXPECT_TRUE(forced->was_user_edited);
  EXPECT_EQ(notes::notes_extract_section(note(first->note_id).content, "summary").value_or(""), "Third take.");
  EXPECT_EQ(stored().ai_section_baselines.at("summary"), "Third take.");
}

TEST_F(CuratedNote, ADeletedNoteIsFoundAgainByMeetingIdOrMadeAnew) {
  auto first = save("action-items", "- call Bob");
  ASSERT_TRUE(first);
  ASSERT_TRUE(notes::notes_delete_note(options.notes, first->note_id));
  // The meeting's link still names the deleted note at this point. The save must not write there:
  // it makes a new note and moves the link to it.
  auto again = save("follow-up", "Send notes");
  ASSERT_TRUE(again);
  EXPECT_NE(again->note_id, first->note_id);
  EXPECT_EQ(stored().canonical_note_id, again->note_id);
}

TEST_F(CuratedNote, AChosenNoteIsWrittenWithoutTouchingTheMeetingAndAnotherNotebookMovesTheNote) {
  auto chosen = notes::notes_create_note(options.notes, "default", "Mine", "text", notes::NoteSource::Manual, {});
  ASSERT_TRUE(chosen);
  auto r = save("protocol", "Minutes", false, chosen->id);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->saved);
  EXPECT_EQ(r->note_id, chosen->id);
  // A save into a chosen note leaves no link and no baseline on the meeting, so it cannot affect
  // the conflict check of the meeting's own note.
  EXPECT_FALSE(stored().canonical_note_id);
  EXPECT_TRUE(stored().ai_section_baselines.empty());

  auto first = save("summary", "S");
  ASSERT_TRUE(first);
  auto other = notes::notes_create_notebook(options.notes, "Meetings");
  ASSERT_TRUE(other);
  // The notebook id is padded with spaces and must be trimmed to match. The section still equals
  // its baseline "S", so no force is needed, and the same note changes notebook instead of a
  // second one being made.
  auto moved = save("summary", "S2", false, std::nullopt, " " + other->id + " ");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(note(first->note_id).notebook_id, other->id);
}

TEST_F(CuratedNote, Refusals) {
  auto chosen = notes::notes_create_note(options.notes, "default", "Gone", "", notes::NoteSource::Manual, {});
  ASSERT_TRUE(chosen);
  // Gives the last case an id that was once valid, so the refusal is about a deleted note and not
  // a malformed id.
  ASSERT_TRUE(notes::notes_delete_note(options.notes, chosen->id));
  struct Case {
    CuratedNoteRequest request;
    std::string error;
  };
  const std::string id = curated_meeting().id;
  // Section kinds match exactly, case included: "Summary" is refused although "summary" is a kind.
  const Case cases[] = {
      {{id, "Summary", "x", std::nullopt, false, std::nullopt}, "Unknown section kind: Summary"},
      {{id, "scratchpad", "x", std::nullopt, false, std::nullopt}, "Unknown section kind: scratchpad"},
      {{id, "summary", "x", chosen->id, false, std::nullopt}, "Note not found: " + chosen->id},
  };
  for (const auto& c : cases) {
    auto r = save_meeting_curated_note(meetings, c.request, "default", options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // An id that is not one safe path component never reaches the file system.
  auto escaping =
      save_meeting_curated_note(meetings, {"../x", "summary", "x", std::nullopt, false, std::nullopt}, "default", options);
  EXPECT_FALSE(escaping);
  EXPECT_FALSE(stored().canonical_note_id);
  // The loaded list still holds deleted notes, so a count of 1 shows that no refused request made
  // a note before it failed.
  EXPECT_EQ(options.notes.load().notes.size(), 1u);  // only the deleted one
}

}  // namespace
}  // namespace quelby::meeting
