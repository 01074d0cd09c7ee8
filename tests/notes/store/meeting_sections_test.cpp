/*
 * Checks how generated meeting sections are written into a note's text and read back. The upsert
 * calls are pure text functions: each takes the current content and returns the new one, so the
 * tests feed a result into the next call to show that repeated runs settle. Only the last test
 * uses the fixture's store, where it checks that a note keeps the id of its meeting.
 */
#include "notes/store/meeting_sections.h"

#include <gtest/gtest.h>

#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"
#include "notes_fixture.h"

namespace quelby::notes {
namespace {

TEST(MeetingSections, Upsert) {
  // The field what is only the label printed on failure. The others are the note text before, the
  // section id, the new body and the whole text expected after.
  struct Case {
    const char* what;
    std::string content, id, body, expected;
  } cases[] = {
      {"empty content", "", "summary", "Done.", "## Summary\n\nDone.\n\n"},
      {"before the notes heading", "Intro\n## Notes\nmine", "summary", "S",
       "Intro\n## Summary\n\nS\n\n## Notes\nmine"},
      {"replaced in place", "Intro\n## Summary\n\nold\n\n## Notes\nmine", "summary", "new",
       "Intro\n## Summary\n\nnew\n\n## Notes\nmine"},
      {"duplicates removed", "## Summary\na\n## Action Items\n- x\n## Summary\nb\n## Notes\n", "summary", "c",
       "## Summary\n\nc\n\n## Action Items\n- x\n## Notes\n"},
      {"carriage return heading", "## Summary\r\nold\n# Notes\n", "summary", "n", "## Summary\n\nn\n\n# Notes\n"},
      {"colon is not the heading", "## Summary:\nx", "summary", "n", "## Summary:\nx\n\n## Summary\n\nn\n\n"},
      {"white-space body", "x", "summary", " \n ", "x\n\n## Summary\n\n"},
      {"markers of other ids go", "<!-- qby:section=summary -->S<!-- /qby:section=summary -->", "protocol", "p",
       "S\n\n## Meeting Protocol\n\np\n\n"},
      {"unknown id untouched", "a\n\n\n\n\nb<!-- qby:section=summary -->", "notes", "x",
       "a\n\n\n\n\nb<!-- qby:section=summary -->"},
      {"blank runs collapse", "a\n\n\n\n\n\nb", "summary", "s", "a\n\n\nb\n\n## Summary\n\ns\n\n"},
      {"headings in the body are demoted", "## Notes\nmine", "summary", "x\n## Notes\n# Notes\n## Summary\ny",
       "## Summary\n\nx\n### Notes\n### Notes\n### Summary\ny\n\n## Notes\nmine"},
  };
  for (const auto& c : cases) EXPECT_EQ(notes_upsert_section(c.content, c.id, c.body), c.expected) << c.what;
}

TEST(MeetingSections, RepeatedUpsertsLeaveNoFragments) {
  std::string note = "# Weekly\n\n## Notes\n\nmine\n";
  for (int i = 0; i < 3; ++i) {
    // The body carries its own "## Notes" line on purpose. It has to be stored as "### Notes", or
    // the next round would take it for the user's heading and leave "inner" behind as a fragment.
    note = notes_upsert_section(note, "summary", "Summary " + std::to_string(i) + "\n## Notes\ninner");
    // The section goes in ahead of the user's notes heading, so it lands after the summary on the
    // first round and is replaced there on the next two.
    note = notes_upsert_section(note, "action-items", "- item " + std::to_string(i));
  }
  EXPECT_EQ(note,
            "# Weekly\n\n## Summary\n\nSummary 2\n### Notes\ninner\n\n"
            "## Action Items\n\n- item 2\n\n## Notes\n\nmine\n");
  // Extraction runs past the demoted level-three heading and ends at the next level-two one.
  EXPECT_EQ(notes_extract_section(note, "summary"), "Summary 2\n### Notes\ninner");
}

TEST(MeetingSections, MeetingNoteIsStoredWithItsMeeting) {
  testing::NotesFixture fx;
  auto note = notes_create_note_for_meeting(fx.file(), "default", "Standup", "# Standup", "01HMEETING");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->meeting_id, "01HMEETING");
  EXPECT_EQ(note->source, NoteSource::Meeting);
  // Read again by id, so the meeting id is checked in the store and not just in the returned copy.
  EXPECT_EQ(notes_get_live_note(fx.file(), note->id)->meeting_id, "01HMEETING");
  EXPECT_EQ(notes_create_note_for_meeting(fx.file(), "x", "T", "", "m").error().message, "Notebook not found: x");
  // The refused call for notebook "x" must not have added a note.
  EXPECT_EQ(fx.file().load().notes.size(), 1u);
}

}  // namespace
}  // namespace quelby::notes
