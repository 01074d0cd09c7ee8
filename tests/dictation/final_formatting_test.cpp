// The formatting pass after enhancement, and the choice of paste shortcut.
#include "dictation/final_injection.h"

#include <gtest/gtest.h>

#include <memory>

#include "host/win32.h"

namespace quelby::dictation {
namespace {

// One row of the table. `pre` is the dictation before enhancement and `final_text` is what the
// model made of it; the function under test takes them the other way round, final text first.
struct FormatCase {
  const char* name;
  std::string pre;
  std::string final_text;
  std::string category;
  std::string expected;
};

// Sets both switches itself, so the tests do not depend on the defaults. Removing a chat message's
// full stop needs both of them on.
settings::AppSettings formatting_on() {
  auto s = settings::app_settings_default();
  s.smart_formatting_enabled = true;
  s.smart_formatting_messenger_strip_period = true;
  return s;
}

// Each repair depends on what the dictation or the text already holds. An em dash turns into a
// comma only if the dictation had none, and lines are joined only if the dictation had no line
// feed. A numbered line, a bullet or a heading ending in a colon also leaves the lines alone.
TEST(PostEnhancementFormat, RepairsTheHabitsOfLanguageModels) {
  // Line joining traced: in "A one. A two.", "B one. B two.", "C.", "D.", "E." the last three
  // lines have one sentence each and form a run of three, so they become "C. D. E."; the longer
  // lines become paragraphs of their own, set apart by blank lines. A run of two is too short, so
  // "One." and "Two." stay on their lines.
  const std::vector<FormatCase> cases = {
      {"em dash between clauses", "we ship today it works", "We ship today \u2014 it works.", "other",
       "We ship today, it works."},
      {"horizontal bar without spaces", "a b", "Alpha\u2015beta", "other", "Alpha, beta"},
      {"en dash is not a dash here", "a b", "Pages 3\u20134 done", "other", "Pages 3\u20134 done"},
      {"dash already in the dictation stays", "yes \u2014 no", "Yes \u2014 no.", "other", "Yes \u2014 no."},
      {"leading dash is stripped", "hello", "\u2014 Hello there", "other", "Hello there"},
      {"comma before other mark collapses", "a", "Done \u2014. Next", "other", "Done. Next"},
      {"five one-sentence lines become a paragraph", "x",
       "One is here.\nTwo is here.\nThree is here.\nFour is here.\nFive is here.", "other",
       "One is here. Two is here. Three is here. Four is here. Five is here."},
      {"long lines and a run of three", "x", "A one. A two.\nB one. B two.\nC.\nD.\nE.", "other",
       "A one. A two.\n\nB one. B two.\n\nC. D. E."},
      {"four long lines stay", "x", "A. B.\nC. D.\nE. F.\nG. H.", "other", "A. B.\nC. D.\nE. F.\nG. H."},
      {"runs of two are not joined", "x", "One.\nTwo.\nThree. Four.\nFive.\nSix.", "other",
       "One.\nTwo.\nThree. Four.\nFive.\nSix."},
      {"a numbered line marks a list", "x", "Steps.\n1. open it\nthen close.", "other",
       "Steps.\n1. open it\nthen close."},
      {"a bullet marks a list", "x", "Items.\n\u2022 milk\nmore.", "other", "Items.\n\u2022 milk\nmore."},
      {"a heading with trailing blanks", "x", "Agenda:  \nfirst.\nsecond.\nthird.", "other",
       "Agenda:  \nfirst.\nsecond.\nthird."},
      {"two lines stay", "x", "First.\nSecond.", "other", "First.\nSecond."},
      {"carriage returns are dropped when joined", "x", "One.\r\nTwo.\r\nThree.", "other", "One. Two. Three."},
      {"line feeds in the dictation leave the lines", "a\nb", "One.\nTwo.\nThree.", "other", "One.\nTwo.\nThree."},
      {"ellipsis and ?! count as two ends", "x", "Wait... what?!\nA.\nB.\nC.", "other",
       "Wait... what?!\n\nA. B. C."},
      {"chat full stop goes", "see you", "See you soon.", "chat-app", "See you soon"},
      {"chat full stop goes, trailing blank kept", "ok", "Ok.  ", "chat-app", "Ok  "},
      {"three marks keep the last stop", "x", "One. Two. Three.", "chat-app", "One. Two. Three."},
      {"question mark is not a full stop", "x", "Coming?", "chat-app", "Coming?"},
      {"other categories keep the stop", "x", "See you soon.", "email-client", "See you soon."},
  };
  const auto s = formatting_on();
  for (const auto& c : cases) {
    // The category decides about the full stop: "See you soon." loses it under "chat-app" and
    // keeps it under "email-client".
    EXPECT_EQ(post_enhancement_format(c.final_text, c.pre, c.category, s), c.expected) << c.name;
  }
}

TEST(PostEnhancementFormat, NothingRunsWithSmartFormattingOffOrTheChatOptionOff) {
  auto off = formatting_on();
  off.smart_formatting_enabled = false;
  EXPECT_EQ(post_enhancement_format("See you \u2014 soon.", "x", "chat-app", off), "See you \u2014 soon.");
  EXPECT_EQ(post_enhancement_format("A.\nB.\nC.", "x", "other", off), "A.\nB.\nC.");
  auto no_strip = formatting_on();
  // Now only the chat option is off, and that alone is enough to keep the stop.
  no_strip.smart_formatting_messenger_strip_period = false;
  EXPECT_EQ(post_enhancement_format("See you soon.", "x", "chat-app", no_strip), "See you soon.");
}

TEST(SentenceEnds, AMaximalRunCountsOnce) {
  EXPECT_EQ(count_sentence_ends("No end"), 0u);
  EXPECT_EQ(count_sentence_ends("Well... really?!"), 2u);
  EXPECT_EQ(count_sentence_ends("So\u2026 yes."), 2u);
  EXPECT_EQ(count_sentence_ends("Hm.\u2026!"), 1u);
}

TEST(DictationPasteCategory, TerminalModeAndTheOverrideComeFirst) {
  auto desktop = std::make_shared<host::win32::Desktop>();
  input::AppContext context(desktop);
  auto s = settings::app_settings_default();
  const std::optional<std::string> slack = "Slack";
  const std::optional<std::string> shell = "Windows PowerShell";
  // An `expected` of nullopt means that no category is chosen at all, which is a different result
  // from any named one.
  struct Case {
    std::string override_;
    bool focus_aware;
    bool terminal_mode;
    std::optional<std::string> app;
    std::optional<std::string> expected;
  };
  // Terminal mode wins even over the "standard" override, and the "terminal" override needs
  // neither an app nor focus awareness. "standard" gives no category even for PowerShell. The
  // override is matched by exact case: "Terminal" is not recognised and the row falls through to
  // the app, so Slack gives "chat-app".
  const std::vector<Case> cases = {
      {"auto", true, false, slack, "chat-app"},
      {"auto", true, false, shell, "terminal"},
      {"auto", false, false, shell, std::nullopt},
      {"auto", true, false, std::nullopt, std::nullopt},
      {"standard", true, false, shell, std::nullopt},
      {"standard", true, true, slack, "terminal"},
      {"terminal", false, false, std::nullopt, "terminal"},
      {"Terminal", true, false, slack, "chat-app"},
  };
  for (const auto& c : cases) {
    // The settings object is shared by the rows, so both fields are written each time and no row
    // inherits from the one before.
    s.paste_shortcut_override = c.override_;
    s.focus_aware_paste = c.focus_aware;
    EXPECT_EQ(dictation_paste_category(s, c.terminal_mode, c.app, &context), c.expected)
        << c.override_ << " " << c.app.value_or("-");
  }
}

}  // namespace
}  // namespace quelby::dictation
