#include "text/initial_prompt.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quelby::text {
namespace {


struct PromptCase {
  std::string label;
  std::function<void(PromptOptions&)> tweak;
  DictionaryPart part;
  std::optional<std::string> app_context;
  std::optional<std::string> surrounding;
  std::optional<std::string> language;
  PromptCaller caller;
  std::optional<std::string> want;
};

std::optional<std::string> run_prompt(const PromptCase& c) {
  PromptOptions s;
  if (c.tweak) c.tweak(s);
  auto view = [](const std::optional<std::string>& o) -> std::optional<std::string_view> {
    if (!o) return std::nullopt;
    return std::string_view(*o);
  };
  return build_whisper_initial_prompt(s, c.part, view(c.app_context), view(c.surrounding), view(c.language),
                                      c.caller);
}

constexpr auto kDict = DictionaryPart::Dictionary;
constexpr auto kNone = DictionaryPart::None;
constexpr auto kDictation = PromptCaller::Dictation;
constexpr auto kMeeting = PromptCaller::Meeting;
const std::string kGerman = "Dies ist die Transkription eines Gespr\xC3\xA4" "chs auf Deutsch.";
const std::string kFrench = "Voici la transcription d'une conversation en fran\xC3\xA7" "ais.";

TEST(InitialPrompt, PartsInOrderTrimmedAndJoinedByLineFeeds) {
  auto vocab = [](PromptOptions& s) {
    s.custom_dictionary = {{"kubernetes", "Kubernetes"}, {"x", "  "}, {"gpt", "GPT"}};
    s.user_vocabulary = {"kubernetes", " Quelby ", "", "gpt"};
  };
  auto everything = [&](PromptOptions& s) {
    vocab(s);
    s.language = "de";
    s.user_prompt = "  Formal tone.  ";
  };
  const std::vector<PromptCase> cases = {
      {"nothing, English", nullptr, kDict, std::nullopt, std::nullopt, std::nullopt, kDictation, std::nullopt},
      {"blank inputs", nullptr, kDict, " ", "\n", std::nullopt, kDictation, std::nullopt},
      {"app context", nullptr, kDict, "  Slack, a chat app  ", std::nullopt, std::nullopt, kDictation,
       "Slack, a chat app"},
      {"field text", nullptr, kDict, std::nullopt, " Dear Anna, ", std::nullopt, kDictation, "Dear Anna,"},
      {"vocabulary de-duplicated without case, first form wins", vocab, kDict, std::nullopt, std::nullopt,
       std::nullopt, kDictation, "Kubernetes, GPT, Quelby"},
      {"vocabulary left out", vocab, kNone, std::nullopt, std::nullopt, std::nullopt, kDictation, std::nullopt},
      {"vocabulary under its other name", vocab, DictionaryPart::DictionaryCustom, std::nullopt, std::nullopt,
       std::nullopt, kDictation, "Kubernetes, GPT, Quelby"},
      {"non-ASCII case folding",
       [](PromptOptions& s) { s.user_vocabulary = {"\xC3\x9C" "ber", "\xC3\xBC" "ber", "\xC3\x89" "COLE", "\xC3\xA9" "cole"}; },
       kDict, std::nullopt, std::nullopt, std::nullopt, kDictation, "\xC3\x9C" "ber, \xC3\x89" "COLE"},
      {"all five parts", everything, kDict, "Mail", "Hallo", std::nullopt, kDictation,
       "Mail\nHallo\nKubernetes, GPT, Quelby\n" + kGerman + "\nFormal tone."},
  };
  for (const auto& c : cases) EXPECT_EQ(run_prompt(c), c.want) << c.label;
}

TEST(InitialPrompt, SteeringLanguageChoice) {
  auto langs = [](std::string meeting, std::string dictation) {
    return [=](PromptOptions& s) {
      s.meeting_language = meeting;
      s.language = dictation;
    };
  };
  const std::vector<PromptCase> cases = {
      {"caller's language first", langs("de", "fr"), kNone, {}, {}, "de", kDictation, kGerman},
      {"upper case code", langs("", "en"), kNone, {}, {}, "DE", kDictation, kGerman},
      {"auto: a meeting caller takes the meeting language", langs("de", "fr"), kNone, {}, {}, "auto", kMeeting,
       kGerman},
      {"auto: dictation keeps its own language", langs("de", "fr"), kNone, {}, {}, "auto", kDictation, kFrench},
      {"no language: dictation keeps its own", langs("de", "fr"), kNone, {}, {}, std::nullopt, kDictation,
       kFrench},
      {"empty language: meeting", langs("de", "fr"), kNone, {}, {}, "", kMeeting, kGerman},
      {"meeting language auto", langs("auto", "fr"), kNone, {}, {}, "auto", kMeeting, kFrench},
      {"meeting language empty", langs("", "fr"), kNone, {}, {}, std::nullopt, kMeeting, kFrench},
      {"only whole codes", langs("", "en"), kNone, {}, {}, "pt-BR", kDictation, std::nullopt},
      {"zh-CN lower-cased", langs("", "en"), kNone, {}, {}, "zh-CN", kDictation,
       "\xE8\xBF\x99\xE6\x98\xAF\xE4\xB8\xAD\xE6\x96\x87\xE5\xAF\xB9\xE8\xAF\x9D\xE7\x9A\x84\xE8\xBD\xAC\xE5\xBD\x95"
       "\xE3\x80\x82"},
      {"nb", langs("", "nb"), kNone, {}, {}, std::nullopt, kDictation,
       "Dette er en transkripsjon av en samtale p\xC3\xA5 norsk."},
      {"English has none", langs("", "en"), kNone, {}, {}, "en", kDictation, std::nullopt},
      {"unknown code", langs("", "xx"), kNone, {}, {}, std::nullopt, kDictation, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run_prompt(c), c.want) << c.label;
  EXPECT_EQ(whisper_steering_sentence("th"), "\xE0\xB8\x99\xE0\xB8\xB5\xE0\xB9\x88\xE0\xB8\x84\xE0\xB8\xB7\xE0\xB8\xAD"
                                             "\xE0\xB8\x81\xE0\xB8\xB2\xE0\xB8\xA3\xE0\xB8\x96\xE0\xB8\xAD\xE0\xB8\x94"
                                             "\xE0\xB9\x80\xE0\xB8\xAA\xE0\xB8\xB5\xE0\xB8\xA2\xE0\xB8\x87\xE0\xB8\x81"
                                             "\xE0\xB8\xB2\xE0\xB8\xA3\xE0\xB8\xAA\xE0\xB8\x99\xE0\xB8\x97\xE0\xB8\x99"
                                             "\xE0\xB8\xB2\xE0\xB9\x80\xE0\xB8\x9B\xE0\xB9\x87\xE0\xB8\x99\xE0\xB8\xA0"
                                             "\xE0\xB8\xB2\xE0\xB8\xA9\xE0\xB8\xB2\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2");
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(InitialPrompt, BudgetCountsCharactersAndSeparatorsAndNeverCuts) {
  struct BudgetCase {
    std::string label;
    std::string context;
    std::string user_prompt;
    bool warned;
    std::string chars;  // the logged total
  };
  const std::vector<BudgetCase> cases = {
      {"850 in one part", repeat("a", 850), "", true, "chars=850"},
      {"400 + 400 + one separator", repeat("a", 400), repeat("b", 400), true, "chars=801"},
      {"399 + 400 + one separator", repeat("a", 399), repeat("b", 400), false, "chars=800"},
      // 800 bytes of "é" are 400 characters.
      {"characters, not bytes", repeat("\xC3\xA9", 400), repeat("b", 399), false, "chars=800"},
  };
  const std::string over = "whisper prompt over budget (log-only; will be enforced in a future release)";
  const std::string assembled = "whisper initial_prompt assembled";
  for (const auto& c : cases) {
    test::LogCapture log;
    // Lines logged before a logger is installed arrive with it.
    const auto over_before = log.count(over);
    const auto assembled_before = log.count(assembled);
    const auto chars_before = log.count(c.chars + " budget=800");
    PromptCase p{c.label,
                 [&](PromptOptions& s) { s.user_prompt = c.user_prompt; },
                 kNone,
                 c.context,
                 std::nullopt,
                 std::nullopt,
                 kDictation,
                 std::nullopt};
    const auto prompt = run_prompt(p);
    ASSERT_TRUE(prompt.has_value()) << c.label;
    EXPECT_EQ(*prompt, c.user_prompt.empty() ? c.context : c.context + "\n" + c.user_prompt) << c.label;
    EXPECT_EQ(log.count(over) - over_before, c.warned ? 1u : 0u) << c.label;
    if (c.warned) {
      EXPECT_EQ(log.count(c.chars + " budget=800") - chars_before, 1u) << c.label << "\n" << log.text();
    }
    EXPECT_EQ(log.count(assembled) - assembled_before, 1u) << c.label;
  }
}

TEST(InitialPrompt, AssemblyLogNamesThePartsAndWhatWasGiven) {
  test::LogCapture log;
  const auto before = log.text().size();
  PromptOptions s;
  s.user_vocabulary = {"Quelby"};
  const auto prompt = build_whisper_initial_prompt(s, DictionaryPart::DictionaryCustom, std::nullopt, "",
                                                   std::nullopt, kDictation);
  ASSERT_EQ(prompt, "Quelby");
  const auto text = log.text().substr(before);
  EXPECT_NE(text.find("quelby::stt"), std::string::npos) << text;
  EXPECT_NE(text.find("parts=[\"dictionary_custom\"]"), std::string::npos) << text;
  EXPECT_NE(text.find("chars=6"), std::string::npos) << text;
  EXPECT_NE(text.find("surrounding_field_present=true"), std::string::npos) << text;
  EXPECT_NE(text.find("app_context_present=false"), std::string::npos) << text;
}

}  // namespace
}  // namespace quelby::text
