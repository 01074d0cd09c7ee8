// Free text saved as a note: the derived title, the notebook rule and the
// store's refusal.
#include "notes/store/text_notes.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quelby::notes {
namespace {

TEST(TextNotes, TheTitleIsTheLabelAndTheFirstNonBlankLine) {
  // Exactly at the limit: 64 characters stay whole, and a 65th is replaced by "...".
  const std::string x64(64, 'x');
  std::string accents;
  // 63 two-byte characters, so the three-byte one added in the last case is the 64th and the
  // four-byte one the 65th. The kept part is 129 bytes long, which a limit counted in bytes would
  // cut far too early.
  for (int i = 0; i < 63; ++i) accents += "\xC3\xA9";
  struct Case {
    NoteSource source;
    std::string text;
    std::string title;
  };
  // The chosen line loses its outer spaces and its "\r". Text with nothing but blanks gives the
  // bare label, without a colon.
  const Case cases[] = {
      {NoteSource::Dictation, "\n\n   Buy milk  \r\nand eggs", "Dictation: Buy milk"},
      {NoteSource::Agent, "  \n\t\r\n ", "Assistant"},
      {NoteSource::Meeting, x64, "Meeting: " + x64},
      {NoteSource::Meeting, x64 + "y", "Meeting: " + x64 + "..."},
      // Two-, three- and four-byte characters: cut after the 64th, never inside one.
      {NoteSource::Dictation, accents + "\xE2\x82\xAC\xF0\x9F\x98\x80", "Dictation: " + accents + "\xE2\x82\xAC..."},
  };
  for (const auto& c : cases) EXPECT_EQ(text_note_title(c.source, c.text), c.title) << c.text;
}

// An id is trimmed before use, and a blank one counts as absent. The first argument wins, then the
// second, then "default".
TEST(TextNotes, TheNotebookRule) {
  EXPECT_EQ(notes_resolve_notebook_id(" abc ", "nb"), "abc");
  EXPECT_EQ(notes_resolve_notebook_id("  ", ""), "default");
  EXPECT_EQ(notes_resolve_notebook_id(std::nullopt, " nb "), "nb");
  EXPECT_EQ(notes_resolve_notebook_id(std::nullopt, "   "), "default");
}

TEST(TextNotes, SavedUnchangedWithABlankTitleTreatedAsAbsentAndUnknownNotebooksRefused) {
  test::TempDir dir;
  const NotesFile file(dir.path() / "notes.json");
  const std::string text = "\n\nBuy milk\r\nthen home";
  // Both notebook ids are blank, so the note lands in "default", which is accepted although this
  // test creates no notebook.
  auto note = notes_save_text_as_note(file, "", "  ", "   ", text, NoteSource::Dictation, {"dictation"}, "raw");
  ASSERT_TRUE(note) << note.error().message;
  EXPECT_EQ(note->title, "Dictation: Buy milk");
  // Trimming applies to the title alone: the content keeps its leading blank lines and its "\r\n".
  EXPECT_EQ(note->content, text);
  EXPECT_EQ(note->notebook_id, "default");
  EXPECT_EQ(note->raw_transcription, "raw");
  EXPECT_EQ(note->tags, std::vector<std::string>{"dictation"});

  auto titled = notes_save_text_as_note(file, "default", std::nullopt, "  Chat  ", "x", NoteSource::Agent, {}, {});
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->title, "Chat");

  auto refused = notes_save_text_as_note(file, "nope", std::nullopt, std::nullopt, "x", NoteSource::Agent, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Notebook not found: nope");
  // The two accepted saves are there, and the refused one added nothing.
  EXPECT_EQ(file.load().notes.size(), 2u);
}

}  // namespace
}  // namespace quelby::notes
