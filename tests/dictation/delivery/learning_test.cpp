// Vocabulary suggestions mined from dictations, and dictionary entries from
// the user's corrections in the target field.
#include "dictation/delivery/learning.h"

#include <gtest/gtest.h>

#include "dictation/dictation_state.h"
#include "host/keyring.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "dictation/event_recorder.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::dictation {
namespace {

using settings::SuggestionSource;
using settings::WordSuggestion;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs_of(const std::vector<Correction>& cs) {
  Pairs out;
  for (const auto& c : cs) out.emplace_back(c.from, c.to);
  return out;
}

TEST(ExtractCorrections, KeepsOnlySmallOneWordReplacements) {
  struct Case {
    const char* earlier;
    const char* edited;
    Pairs expected;
  };
  const Case cases[] = {
      {"I recieve mail", "I receive mail", {{"recieve", "receive"}}},
      {"the kubernetis cluster", "the kubernetes cluster", {{"kubernetis", "kubernetes"}}},
      {"a cat", "a dog", {}},
      {"a big", "a huge", {}},
      {"in new york", "in New York", {}},
      {"teh cat adn dog", "the cat and dog", {{"teh", "the"}, {"adn", "and"}}},
      {"I don't know", "I do not know", {}},
      {"buy an iphone", "buy an iPhone", {{"iphone", "iPhone"}}},
      {"hello there", "Hello there", {}},
      {"Done. next step", "Done. Next step", {}},
      {"Done, next step", "Done, Next step", {{"next", "Next"}}},
      {"colour,", "color,", {{"colour", "color"}}},
      {"I use a x", "I use an x", {}},
      {"version v2", "version V2", {{"v2", "V2"}}},
      {"2024", "2025", {}},
      {"", "anything at all", {}},
      {"same text", "same text", {}},
      {"wait, what", "wait; what", {}},
      {"a naïve idea", "a naive idea", {{"naïve", "naive"}}},
      {"le café noir", "le cafe noir", {{"café", "cafe"}}},
      {"teh and teh", "the and the", {{"teh", "the"}, {"teh", "the"}}},
      {"one two three", "one three", {}},
      {"one three", "one two three", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairs_of(extract_corrections(c.earlier, c.edited, {})), c.expected)
        << "'" << c.earlier << "' -> '" << c.edited << "'";
  }
}

TEST(ExtractCorrections, TheAllowedDistanceGrowsWithTheOldWordInCodePoints) {
  // 9 letters allow 3 edits, 8 allow only 2.
  EXPECT_EQ(pairs_of(extract_corrections("x abcdefghi", "x abcdefXYZ", {})), (Pairs{{"abcdefghi", "abcdefXYZ"}}));
  EXPECT_TRUE(extract_corrections("x abcdefgh", "x abcdeXYZ", {}).empty());
  // Multi-byte letters count once each: "ééééééééé" is 9 characters.
  EXPECT_EQ(extract_corrections("x ééééééééé", "x éééééeee", {}).size(), 0u);
  EXPECT_EQ(extract_corrections("x ééééééééé", "x ééééééeee", {}).size(), 1u);
  // 33 characters is too long.
  const std::string long_word(33, 'a');
  EXPECT_TRUE(extract_corrections("x " + long_word, "x " + long_word.substr(1) + "b", {}).empty());
}

TEST(ExtractCorrections, TheDictionaryBlocksEitherSideWhateverTheCase) {
  EXPECT_TRUE(extract_corrections("teh cat", "the cat", {{"Teh", "anything"}}).empty());
  EXPECT_TRUE(extract_corrections("teh cat", "the cat", {{"something", "The"}}).empty());
  EXPECT_EQ(extract_corrections("teh cat", "the cat", {{"x", "y"}}).size(), 1u);
}

settings::AppSettings mining_settings() {
  settings::AppSettings s;
  s.auto_learn_dictionary = true;
  s.filler_words.clear();
  s.custom_dictionary.clear();
  s.user_vocabulary.clear();
  s.dismissed_suggestions.clear();
  s.word_suggestions.clear();
  return s;
}

TEST(MineCandidates, FindsAsciiWordsOfFourToThirtyTwoWithALetter) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  const std::string w32(32, 'q');
  const std::string w33(33, 'q');
  const Case cases[] = {
      {"Kubernetes kubernetes KUBERNETES", {"Kubernetes"}},
      {"API SQL the", {}},
      {"'quoted' --- ''", {"quoted"}},
      {"2024 1234-5678 mp3s", {"mp3s"}},
      {"café", {}},
      {"Because really Really", {}},
      {"", {}},
      {"   \n\t ", {}},
      {"snake_case_name", {"snake_case_name"}},
      // Ranked by count, then longer, then byte order (capitals first).
      {"alpha beta beta gamma", {"beta", "alpha", "gamma"}},
      {"abcdefg bcdefgh Zzzz aaaa bbbb cccc", {"abcdefg", "bcdefgh", "Zzzz", "aaaa", "bbbb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mine_candidates(c.text, mining_settings()), c.expected) << c.text;
  auto s = mining_settings();
  EXPECT_EQ(mine_candidates(w32 + " " + w33, s), std::vector<std::string>{w32});
}

TEST(MineCandidates, ExcludesFillersDictionaryVocabularyAndDismissedWhateverTheCase) {
  auto s = mining_settings();
  s.filler_words = {"Basically"};
  s.custom_dictionary = {{"Kuber", "Kubernetes"}};
  s.user_vocabulary = {"GRAFANA"};
  s.dismissed_suggestions = {"Prometheus"};
  EXPECT_EQ(mine_candidates("basically kuber kubernetes grafana prometheus Terraform", s),
            std::vector<std::string>{"Terraform"});
}

TEST(MergeMined, CountsOncePerDictationAndKeepsTheFirstSpellingAndSource) {
  auto s = mining_settings();
  s.word_suggestions = {{"GitHub", 4, SuggestionSource::Corrected}, {"Maxed", 4294967295u, SuggestionSource::Mined}};
  EXPECT_TRUE(merge_mined_suggestions(s, "github github maxed Kubernetes"));
  EXPECT_EQ(s.word_suggestions,
            (std::vector<WordSuggestion>{{"GitHub", 5, SuggestionSource::Corrected},
                                         {"Maxed", 4294967295u, SuggestionSource::Mined},
                                         {"Kubernetes", 1, SuggestionSource::Mined}}));
  EXPECT_FALSE(merge_mined_suggestions(s, "the and of"));
}

TEST(SuggestionCap, SortsAndCutsOnlyAboveOneHundred) {
  std::vector<WordSuggestion> list;
  for (int i = 0; i < 100; ++i) list.push_back({"word" + std::to_string(1000 + i), 5, SuggestionSource::Mined});
  auto untouched = list;
  apply_suggestion_cap(untouched);
  EXPECT_EQ(untouched, list);

  list[50].source = SuggestionSource::Corrected;
  list[50].count = 1;
  list.push_back({"aaaa", 5, SuggestionSource::Mined});  // sorts in among the count-5 words
  list.push_back({"zzzz", 1, SuggestionSource::Mined});  // lowest: cut
  apply_suggestion_cap(list);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().word, "word1050");  // corrected first, whatever its count
  EXPECT_EQ(list[1].word, "aaaa");
  EXPECT_EQ(list.back().word, "word1098");
  for (const auto& w : list) EXPECT_NE(w.word, "zzzz");
}

// The settings state and a real store in a folder of their own, and the
// events the learning sends.
class LearningTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("QUELBY_CONFIG_DIR", dir.path().c_str(), 1);
    settings::SettingsStoreOptions o;
    o.keyring = std::make_shared<host::MemoryKeyring>();
    o.sleep = [](std::chrono::milliseconds) {};
    store = std::make_shared<settings::SettingsStore>(std::move(o));
    auto s = store->settings_snapshot();
    s.auto_learn_dictionary = true;
    s.user_vocabulary = {"Quelby"};
    s.custom_dictionary.clear();
    s.word_suggestions.clear();
    ASSERT_TRUE(store->save_settings(s));
    state->value = s;
  }
  void TearDown() override { ::unsetenv("QUELBY_CONFIG_DIR"); }
  LearningSink sink() { return LearningSink{.settings = state, .store = store, .emit = recorder.sink()}; }
  std::size_t count_events(std::string_view name) { return recorder.payloads(name).size(); }

  test::TempDir dir;
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<settings::SettingsState> state = std::make_shared<settings::SettingsState>();
  std::shared_ptr<DictationState> dictation = std::make_shared<DictationState>();
  test_events::EventRecorder recorder;
};

TEST_F(LearningTest, MiningSavesAndAnnouncesOnlyWhenSwitchedOnAndSomethingWasFound) {
  state->value.auto_learn_dictionary = false;
  mine_word_suggestions(sink(), "Kubernetes rollout");
  EXPECT_TRUE(store->settings_snapshot().word_suggestions.empty());
  state->value.auto_learn_dictionary = true;
  mine_word_suggestions(sink(), "the and");
  EXPECT_EQ(count_events("settings-changed"), 0u);
  mine_word_suggestions(sink(), "Kubernetes rollout");
  const auto saved = store->settings_snapshot().word_suggestions;
  EXPECT_EQ(saved, (std::vector<WordSuggestion>{{"Kubernetes", 1, SuggestionSource::Mined},
                                                {"rollout", 1, SuggestionSource::Mined}}));
  EXPECT_EQ(count_events("settings-changed"), 1u);
}

TEST_F(LearningTest, ASaveFromTheWorkingCopyKeepsTheTotalsADictationSavedMeanwhile) {
  // The working copy is behind: a dictation has just saved higher totals.
  auto cached = store->settings_snapshot();
  cached.lifetime_words = 900;
  cached.pending_celebration_tier = 1;
  ASSERT_TRUE(store->save_settings(cached));
  state->value.lifetime_words = 100;
  mine_word_suggestions(sink(), "Kubernetes");
  EXPECT_EQ(store->settings_snapshot().lifetime_words, 900u);
  EXPECT_EQ(store->settings_snapshot().pending_celebration_tier, 1u);
}

TEST_F(LearningTest, ACorrectionBecomesADictionaryEntryAndACorrectedSuggestion) {
  test::LogCapture logs;
  state->value.word_suggestions = {{"Receive", 3, SuggestionSource::Mined}};
  learn_from_correction(sink(), "I recieve mail from teh team", "I receive mail from the team");
  const auto s = store->settings_snapshot();
  EXPECT_EQ(s.custom_dictionary,
            (std::vector<settings::DictionaryEntry>{{"recieve", "receive"}, {"teh", "the"}}));
  EXPECT_EQ(s.word_suggestions, (std::vector<WordSuggestion>{{"Receive", 3, SuggestionSource::Corrected},
                                                             {"the", 1, SuggestionSource::Corrected}}));
  const auto evs = recorder.events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].first, "settings-changed");
  EXPECT_EQ(evs[1].first, "dictionary-corrected");
  EXPECT_EQ(evs[1].second, R"([{"from":"recieve","to":"receive"},{"from":"teh","to":"the"}])");
  EXPECT_EQ(logs.count("auto-learned 2 correction(s) from user edits"), 1u);
  // The user's words never reach the log.
  EXPECT_EQ(logs.text().find("recieve"), std::string::npos);

  // The same edit seen again later in the watch learns nothing.
  recorder.clear();
  learn_from_correction(sink(), "I recieve mail from teh team", "I receive mail from the team");
  EXPECT_EQ(recorder.events().size(), 0u);
  EXPECT_EQ(logs.count("extract_corrections returned 0 entries"), 1u);
}

TEST_F(LearningTest, VocabularyAndDismissedWordsAreNotSuggestedButStillLearned) {
  state->value.dismissed_suggestions = {"THE"};
  learn_from_correction(sink(), "teh big quelbi app", "the big Quelby app");
  const auto s = store->settings_snapshot();
  EXPECT_EQ(s.custom_dictionary.size(), 2u);
  EXPECT_TRUE(s.word_suggestions.empty());
}

TEST_F(LearningTest, WatchStartsAreSkippedByTheSwitchesAndForBlankText) {
  test::LogCapture logs;
  struct Case {
    bool learn, paste;
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {false, true, "hello", "watch skipped: learn_from_corrections is OFF"},
      {true, false, "hello", "watch skipped: auto_paste is OFF (no canonical original to diff against)"},
      {true, true, "  \n\t ", "watch skipped: original_text is empty after trim"},
  };
  for (const auto& c : cases) {
    state->value.learn_from_corrections = c.learn;
    state->value.auto_paste = c.paste;
    watch_for_corrections(sink(), *dictation, c.text, 42);
    EXPECT_EQ(logs.count(c.line), 1u) << c.line;
  }
  EXPECT_EQ(dictation->correction_watch.get(), nullptr);
}

}  // namespace
}  // namespace quelby::dictation
