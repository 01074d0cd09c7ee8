/*
 * Runs spoken phrases through the app lookup and compares the command of the entry it picks. The
 * table test keeps one list of apps and varies the phrase, an empty optional standing for no
 * match. The second test builds small lists of its own for ties and for letters outside ASCII.
 */
#include "text/voice_launch_lookup.h"

#include <gtest/gtest.h>

namespace quelby::text {
namespace {

using Entries = std::vector<settings::VoiceLaunchEntry>;

TEST(VoiceLaunchLookup, PicksTheBestScoringEntry) {
  // The order counts: "Code" stands before "visual studio code", and "Notepad" before the equally
  // long "OneNote", so the exact-match and tie rows depend on it. The blank name must not match a
  // blank phrase.
  const Entries apps = {{"Code", "code"},       {"visual studio code", "vscode"}, {"Spotify", "spotify"},
                        {"Notepad", "notepad"}, {"OneNote", "onenote"},           {"Word", "word"},
                        {"WordPad", "wordpad"}, {"Microsoft Teams", "teams"},     {"Calculator", "calc"},
                        {"   ", "blank"}};
  struct Case {
    std::string phrase;
    std::optional<std::string> command;
  };
  const std::vector<Case> cases = {
      {"Visual Studio Code", "vscode"},   // a later exact match beats an earlier contained name
      {"open spotify please", "spotify"},
      {"note", "notepad"},                // both contain it, same length: the earlier one
      {"Word", "word"},
      {"word pad", "wordpad"},            // spaces are ignored
      {"microsoftteams", "teams"},
      {"teams", "teams"},
      {"the calculator app", "calc"},
      {"calc", "calc"},
      {"WORD\u00a0PAD", "wordpad"},       // no-break space
      {"one note", "onenote"},
      {"note pad", "notepad"},
      {"spotify.", "spotify"},
      {"visual studio", "vscode"},
      {"spotty", std::nullopt},
      {" \t\u3000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = voice_launch_find_entry(c.phrase, apps);
    if (!c.command) {
      // The message is built only when the check fails, so found holds an entry whenever it is
      // read here.
      EXPECT_FALSE(found.has_value()) << c.phrase << " -> " << found->command;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << c.phrase;
    EXPECT_EQ(found->command, *c.command) << c.phrase;
  }
  EXPECT_FALSE(voice_launch_find_entry("word", {}).has_value());
}

TEST(VoiceLaunchLookup, LongerNamesWinTiesAndFullLowerCasingApplies) {
  // "code editor" contains both names: the longer one wins.
  EXPECT_EQ(voice_launch_find_entry("code editor", {{"Code", "a"}, {"Code Editor X", "b"}, {"Editor", "c"}})->command,
            "c");
  EXPECT_EQ(voice_launch_normalize(" Ärger\tIM Büro "), "ärgerimbüro");
  // Lower-casing ASCII alone would leave the Greek capitals unchanged and find nothing.
  EXPECT_EQ(voice_launch_find_entry("ΣΟΦΊΑ", {{"σοφία", "greek"}})->command, "greek");
}

}  // namespace
}  // namespace quelby::text
