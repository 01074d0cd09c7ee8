/*
 * Checks which shortcuts are accepted, warned about or blocked, and the sentences that go with
 * each verdict. A table runs combinations and keyboard layouts through the safety check; a second
 * test covers the common spelling of a combination and the browser conflict lookup. The sentences
 * are compared in full, so changing one in the program means changing it here.
 */
#include "dictation/hotkeys/hotkey_safety.h"

#include <gtest/gtest.h>

namespace quelby::dictation {
namespace {

// Expected from both the safety check and the browser lookup, so the two have to give the same
// words.
constexpr const char* kBrowser =
    "This shortcut is commonly reserved by Chrome and Firefox, so it may not work while a browser is focused. "
    "Consider a different combination.";
constexpr const char* kGeneric = "A single key with no modifier can be triggered by accident or reserved by an app.";
constexpr const char* kTypes = "This key types a character, so using it alone would block normal typing.";
constexpr const char* kTry = "Try Right Ctrl, or add a modifier like Ctrl or Alt.";
constexpr const char* kAltGr =
    "On your keyboard layout the right Alt key is AltGr — it types characters like @ { } [ ] \\, so using it alone "
    "would block typing.";
constexpr const char* kRightAlt = "Right Alt may be needed to type some characters depending on your layout.";

// Covers spelling, single keys, layouts and mouse buttons in one table. Where two rows differ in a
// single detail, that detail marks the edge of a rule.
TEST(HotkeySafety, VerdictTable) {
  struct Case {
    const char* hotkey;
    const char* layout;
    const char* level;
    // Null stands for an accepted shortcut, which must carry neither a reason nor a suggestion.
    const char* reason;  // nullptr: null
  };
  // Some edges: case, blanks and modifier order do not matter, so " shift + CTRL +t " is the
  // reserved Ctrl+Shift+T, but a further key, as in "Ctrl+Shift+T+X", is no longer a match. F13 to
  // F24 pass, while F25 is treated like any lone key. Right Alt is blocked for "de-DE", "de_CH"
  // and "DE" but only warned about for "dex", so the language must match as a whole part and not
  // as a prefix. "§" and "é" count as one typed character though they take two bytes in UTF-8.
  const Case cases[] = {
      {"", "", "ok", nullptr},
      {" + ", "", "ok", nullptr},
      {"Ctrl+Shift+T", "", "warn", kBrowser},
      {" shift + CTRL +t ", "", "warn", kBrowser},
      {"Control+Shift+z", "", "warn", kBrowser},
      {"Ctrl+Shift+F", "", "ok", nullptr},
      {"Ctrl+Shift+L", "", "ok", nullptr},
      {"Ctrl+Alt+T", "", "ok", nullptr},
      {"Ctrl+Shift+T+X", "", "ok", nullptr},
      {"Shift", "", "warn", kGeneric},
      {"Alt", "", "warn", kGeneric},
      {"RightShift", "", "warn", "Shift alone is used while typing, so it may be unreliable as a trigger."},
      {"Shift+Ctrl", "", "warn", "This is only modifier keys — add a main key (or use a single safe key)."},
      {"A", "", "block", kTypes},
      {"1", "", "block", kTypes},
      {"§", "", "block", kTypes},
      {"é", "", "block", kTypes},
      {"Space", "", "block", kTypes},
      {"Escape", "", "warn", kGeneric},
      {"F12", "", "warn", "Function keys F1–F12 are often reserved by the system or the focused app."},
      {"F1", "", "warn", "Function keys F1–F12 are often reserved by the system or the focused app."},
      {"F13", "", "ok", nullptr},
      {"F24", "", "ok", nullptr},
      {"F25", "", "warn", kGeneric},
      {"RightAlt", "de-DE", "block", kAltGr},
      {"RightAlt", "de_CH", "block", kAltGr},
      {"AltGr", "DE", "block", kAltGr},
      {"ralt", "qwertz", "block", kAltGr},
      {"Right Alt", "AZERTY", "block", kAltGr},
      {"RightAlt", "en-US", "warn", kRightAlt},
      {"RightAlt", "", "warn", kRightAlt},
      {"RightAlt", "dex", "warn", kRightAlt},
      {"RightCtrl", "", "ok", nullptr},
      {"Win", "", "block", "This is the OS menu key (Start / Command), reserved by the system."},
      {"Win+D", "", "ok", nullptr},
      {"Ctrl++", "", "warn", kGeneric},
      {"Mouse4", "", "ok", nullptr},
      {"mouse1", "", "block", "Left and right mouse buttons can't be used — they'd break normal clicking."},
      {"MiddleClick", "", "warn",
       "The middle mouse button is used for autoscroll (and paste on Linux), so binding it can interfere."},
      {"Mouse7", "", "warn",
       "On Windows, only the middle and the first two thumb buttons (Mouse 4 / Mouse 5) can be detected — this "
       "button may not work."},
      {"Fn", "", "warn", "The Fn key usually can't be captured as a global shortcut on this OS."},
      {"Caps Lock", "", "warn", "Caps Lock is an OS toggle and may not work reliably as a trigger."},
  };
  for (const auto& c : cases) {
    const auto v = check_hotkey_safety(c.hotkey, c.layout);
    EXPECT_EQ(v.level, c.level) << "'" << c.hotkey << "' " << c.layout;
    // A verdict that gives a reason must also offer a way out, so the two fields come together or
    // not at all.
    if (c.reason) {
      // The fallback text turns a missing reason into a readable mismatch, where reading an empty
      // optional with `value()` would throw.
      EXPECT_EQ(v.reason.value_or("<null>"), c.reason) << c.hotkey;
      EXPECT_TRUE(v.suggestion.has_value()) << c.hotkey;
    } else {
      EXPECT_FALSE(v.reason.has_value()) << c.hotkey;
      EXPECT_FALSE(v.suggestion.has_value()) << c.hotkey;
    }
  }
  // The table only asks whether a suggestion exists; these two lines pin the words for a browser
  // conflict and for a lone key.
  EXPECT_EQ(check_hotkey_safety("Ctrl+Shift+T").suggestion,
            "This still works outside browsers. Pick a different combo to avoid the conflict.");
  EXPECT_EQ(check_hotkey_safety("Escape").suggestion, kTry);
}

TEST(HotkeySafety, BrowserConflictUsesTheCanonicalCombination) {
  // "Ctrl" and "Control" are the same modifier and appear once, and the order typed is lost. In
  // the next line Option becomes "alt" and Cmd becomes "super", but Win keeps a name of its own,
  // so Cmd and Win do not merge.
  EXPECT_EQ(canonical_hotkey_combo("Shift + Ctrl + Control + K"), "ctrl+shift+k");
  EXPECT_EQ(canonical_hotkey_combo("Cmd+Option+Win+X"), "alt+super+win+x");
  // Three spellings in different case and order reach the same reserved entries, which works only
  // if the lookup compares the common form.
  for (const char* reserved : {"ctrl+shift+a", "Shift+Ctrl+W", "CONTROL+SHIFT+Q"}) {
    EXPECT_EQ(check_hotkey_browser_conflict(reserved), kBrowser) << reserved;
  }
  // Near misses: letters that are not reserved, a digit, an additional Alt, a missing Shift, and
  // "tt", which must not match by its first letter.
  for (const char* free : {"ctrl+shift+f", "ctrl+shift+l", "ctrl+shift+u", "ctrl+shift+1", "ctrl+alt+shift+t",
                           "ctrl+shift+tt", "ctrl+t"}) {
    EXPECT_FALSE(check_hotkey_browser_conflict(free).has_value()) << free;
  }
}

}  // namespace
}  // namespace quelby::dictation
