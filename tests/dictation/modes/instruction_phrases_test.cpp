// The spoken instruction before anything is edited: misheard words
// repaired, the fixed edits recognised only when nothing qualifies them,
// the last sentence found, and the pill texts cut where they should be.
#include <gtest/gtest.h>

#include <string>

#include "dictation/modes/instruction_edit.h"
#include "dictation/modes/instruction_mode.h"

namespace quelby::dictation {
namespace {

// Repair happens in two steps: a misheard opening word is replaced from a table, then spelled-out
// punctuation is replaced further in. "Dill the noun" needs both to become "delete the comma".
TEST(InstructionNormalize, RepairsTheFirstWordAndSpelledOutPunctuation) {
  struct Case {
    std::string heard;
    std::string meant;
  };
  // Matching is by whole word: "exclam" becomes "exclamation mark" while "exclamations" stays.
  // "Dell," loses its comma along with the repaired word.
  const Case cases[] = {
      {"Dill the last sentence.", "delete the last sentence."},
      {"Dell,", "delete"},
      {"Bullet point this", "bullets point this"},
      {"rewriteit more formally", "rewrite it more formally"},
      {"Put a noun-di after hello", "Put a comma after hello"},
      {"add an exclam", "add an exclamation mark"},
      {"exclamations everywhere", "exclamations everywhere"},
      {"The noun after the name", "the comma after the name"},
      {"make it Upper Case and add a full stop", "make it capitalize and add a period"},
      // Not in the table: the transcript comes back exactly, untrimmed.
      {"  shorten this  ", "  shorten this  "},
      // Outside ASCII only the first word is repaired.
      {"dill the noun — now", "delete the noun — now"},
      {"rémove a noun", "rémove a noun"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_instruction(c.heard), c.meant) << c.heard;
}

// A shortcut has to match the whole phrase, so extra words usually send the instruction to the
// model. A trailing "please" is accepted after "make it shorter" but not after the bare "shorter",
// and a leading one is not accepted before "delete last".
TEST(InstructionShortcuts, TheFixedEditsAreTakenOnlyForUnqualifiedPhrases) {
  using S = InstructionShortcut;
  struct Case {
    std::string instruction;
    std::optional<S> shortcut;
  };
  const Case cases[] = {
      {"Delete the last sentence.", S::DeleteLastSentence},
      {"delete this sentence please", S::DeleteLastSentence},
      {"delete last", S::DeleteLastSentence},
      {"please delete last", std::nullopt},
      {"Undo", S::Undo},
      {"undo that", S::Undo},
      {"undo it", std::nullopt},
      {"bullets point this", S::Bulletize},
      {"turn this into a bullet list", S::Bulletize},
      {"make it shorter please", S::Shorten},
      {"shorter please", std::nullopt},
      {"in a formal tone", S::Formalize},
      {"say it in a formal tone", std::nullopt},
      {"make it more formal", S::Formalize},
      // A phrase that something else qualifies is the model's to read.
      {"delete the sentence about pricing", std::nullopt},
      {"remove the bullets", std::nullopt},
      {"make it more formal but keep the jokes", std::nullopt},
      {"undo the last two changes", std::nullopt},
      {"translate to French", std::nullopt},
  };
  for (const auto& c : cases) {
    // The classifier expects the reduced key, not the raw text: "Delete the last sentence." has to
    // lose its capital and full stop before it can match.
    const std::string key = instruction_shortcut_key(c.instruction);
    EXPECT_EQ(classify_instruction_shortcut(key), c.shortcut) << c.instruction << " -> " << key;
  }
}

TEST(InstructionShortcuts, TheKeyIsLowerCaseWordsSeparatedBySingleSpaces) {
  EXPECT_EQ(instruction_shortcut_key("  Make IT, shorter!! "), "make it shorter");
  // Lower-casing reaches beyond ASCII, and a dash with no spaces around it still separates two
  // words.
  EXPECT_EQ(instruction_shortcut_key("Übersetze—bitte"), "übersetze bitte");
}

TEST(RemoveLastSentence, ARunOfTerminatorsFollowedBySpaceIsOneBoundary) {
  struct Case {
    std::string text;
    std::string left;
  };
  // The dot in "3.50" is followed by a digit, so it ends nothing. In "He said \"go.\" Then he
  // left." the closing quote stays with the sentence before the boundary. Without an inner
  // boundary the whole text is the last sentence and an empty string is left.
  const Case cases[] = {
      {"We ship on Friday. Call me.", "We ship on Friday."},
      {"Really?! Yes, really.", "Really?!"},
      {"It costs 3.50 now. Thanks.", "It costs 3.50 now."},
      {"Wait... what? Fine", "Wait... what?"},
      {"He said \"go.\" Then he left.  ", "He said \"go.\""},
      {"One sentence only.", ""},
      {"Version 2.0.1 is out", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_last_sentence(c.text), c.left) << c.text;
}

TEST(InstructionPillTexts, PreviewsAndHeardLabelsAreCutByCharacters) {
  const std::string sixty(60, 'a');
  EXPECT_EQ(edit_target_preview(sixty), "\xE2\x80\x9C" + sixty + "\xE2\x80\x9D");
  // With the accented letter the text is 61 characters but 62 bytes. The cut falls after the 60th
  // character, and the ellipsis goes inside the closing quote.
  EXPECT_EQ(edit_target_preview(sixty + "é"), "\xE2\x80\x9C" + sixty + "\xE2\x80\xA6\xE2\x80\x9D");
  EXPECT_EQ(edit_target_preview("one\ntwo   three"), "\xE2\x80\x9Cone two three\xE2\x80\x9D");
  EXPECT_EQ(instruction_heard_label("   "), "No instruction heard");
  // 35 letters plus one two-byte letter make 36 characters in 37 bytes, so this label fits whole
  // only if characters are counted. One more letter brings the ellipsis.
  const std::string word36 = std::string(35, 'x') + "é";
  EXPECT_EQ(instruction_heard_label(" " + word36 + " "), "Heard: \"" + word36 + "\"");
  EXPECT_EQ(instruction_heard_label(word36 + "z"), "Heard: \"" + word36 + "\xE2\x80\xA6\"");
}

}  // namespace
}  // namespace quelby::dictation
