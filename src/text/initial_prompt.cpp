#include "text/initial_prompt.h"

#include <fmt/format.h>

#include <array>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"

namespace quelby::text {
namespace {

namespace ct = core::text;

constexpr std::string_view kInitialPromptLog = "quelby::stt";

constexpr std::array<SteeringSentence, 33> kSteering = {{
    {"fr", "Voici la transcription d'une conversation en français."},
    {"es", "Esta es la transcripción de una conversación en español."},
    {"de", "Dies ist die Transkription eines Gesprächs auf Deutsch."},
    {"it", "Questa è la trascrizione di una conversazione in italiano."},
    {"pt", "Esta é a transcrição de uma conversa em português."},
    {"nl", "Dit is de transcriptie van een gesprek in het Nederlands."},
    {"ru", "Это транскрипция разговора на русском языке."},
    {"ja", "これは日本語の会話の文字起こしです。"},
    {"zh", "这是中文对话的转录。"},
    {"zh-cn", "这是中文对话的转录。"},
    {"zh-tw", "这是中文对话的转录。"},
    {"ko", "한국어 대화의 전사입니다."},
    {"ar", "هذا تفريغ لمحادثة باللغة العربية."},
    {"hi", "यह हिंदी में बातचीत का प्रतिलेखन है।"},
    {"pl", "To jest transkrypcja rozmowy w języku polskim."},
    {"tr", "Bu, Türkçe bir konuşmanın transkripsiyonudur."},
    {"sv", "Detta är transkriptionen av ett samtal på svenska."},
    {"da", "Dette er en transskription af en samtale på dansk."},
    {"no", "Dette er en transkripsjon av en samtale på norsk."},
    {"nb", "Dette er en transkripsjon av en samtale på norsk."},
    {"nn", "Dette er en transkripsjon av en samtale på norsk."},
    {"fi", "Tämä on suomenkielisen keskustelun litterointi."},
    {"cs", "Toto je přepis konverzace v češtině."},
    {"uk", "Це транскрипція розмови українською мовою."},
    {"he", "זוהי תמלול של שיחה בעברית."},
    {"id", "Ini adalah transkripsi percakapan dalam Bahasa Indonesia."},
    {"th", "นี่คือการถอดเสียงการสนทนาเป็นภาษาไทย"},
    {"vi", "Đây là bản chép lời của một cuộc hội thoại bằng tiếng Việt."},
    {"ro", "Aceasta este transcrierea unei conversații în limba română."},
    {"hu", "Ez egy magyar nyelvű beszélgetés átirata."},
    {"el", "Αυτή είναι η μεταγραφή μιας συνομιλίας στα ελληνικά."},
    {"bg", "Това е транскрипцията на разговор на български език."},
    {"ca", "Aquesta és la transcripció d'una conversa en català."},
}};

struct Part {
  std::string_view name;
  std::string text;
};

// Trimmed and well-formed; empty when nothing is left.
std::string clean(std::string_view s) { return std::string(ct::trim(ct::to_valid_utf8(s))); }

bool usable_code(std::string_view code) { return !code.empty() && code != "auto"; }

std::string vocabulary(const PromptOptions& options) {
  std::unordered_set<std::string> seen;
  std::string out;
  auto add = [&](std::string_view raw) {
    const std::string term = clean(raw);
    if (term.empty() || !seen.insert(ct::to_lower_or_same(term)).second) return;
    if (!out.empty()) out += ", ";
    out += term;
  };
  for (const auto& e : options.custom_dictionary) add(e.to);
  for (const auto& v : options.user_vocabulary) add(v);
  return out;
}

std::string part_names(const std::vector<Part>& parts) {
  std::string out = "[";
  for (const auto& p : parts) {
    if (out.size() > 1) out += ", ";
    out += '"';
    out += p.name;
    out += '"';
  }
  return out + "]";
}

}  // namespace

std::optional<std::string_view> whisper_steering_sentence(std::string_view code) {
  const std::string lower = ct::to_lower_or_same(code);
  for (const auto& s : kSteering)
    if (s.code == lower) return s.sentence;
  return std::nullopt;
}

std::span<const SteeringSentence> whisper_steering_sentences() { return kSteering; }

std::optional<std::string> build_whisper_initial_prompt(const PromptOptions& options,
                                                        DictionaryPart dictionary_part,
                                                        std::optional<std::string_view> app_context,
                                                        std::optional<std::string_view> surrounding_text,
                                                        std::optional<std::string_view> language,
                                                        PromptCaller caller) {
  std::vector<Part> parts;
  auto add = [&](std::string_view name, std::string text) {
    if (!text.empty()) parts.push_back({name, std::move(text)});
  };
  if (app_context) add("app_context", clean(*app_context));
  if (surrounding_text) add("surrounding_field", clean(*surrounding_text));
  if (dictionary_part != DictionaryPart::None)
    add(dictionary_part == DictionaryPart::Dictionary ? "dictionary" : "dictionary_custom",
        clean(vocabulary(options)));

  std::string_view code = options.language;
  if (language && usable_code(*language)) {
    code = *language;
  } else if (caller == PromptCaller::Meeting && usable_code(options.meeting_language)) {
    code = options.meeting_language;
  }
  if (const auto sentence = whisper_steering_sentence(code)) add("language_steering", std::string(*sentence));
  add("user_prompt", clean(options.user_prompt));

  if (parts.empty()) return std::nullopt;

  std::size_t total = parts.size() - 1;
  for (const auto& p : parts) total += ct::char_count_lossy(p.text);
  if (total > kWhisperPromptBudget && core::log::enabled(core::log::Level::Warn, kInitialPromptLog)) {
    core::log::write(core::log::Level::Warn, kInitialPromptLog,
                     "whisper prompt over budget (log-only; will be enforced in a future release)",
                     {{"chars", std::to_string(total)},
                      {"budget", std::to_string(kWhisperPromptBudget)},
                      {"parts", part_names(parts)}});
  }

  std::string prompt;
  for (const auto& p : parts) {
    if (!prompt.empty()) prompt += '\n';
    prompt += p.text;
  }
  if (core::log::enabled(core::log::Level::Info, kInitialPromptLog)) {
    core::log::write(core::log::Level::Info, kInitialPromptLog, "whisper initial_prompt assembled",
                     {{"parts", part_names(parts)},
                      {"chars", std::to_string(ct::char_count_lossy(prompt))},
                      {"surrounding_field_present", surrounding_text ? "true" : "false"},
                      {"app_context_present", app_context ? "true" : "false"}});
  }
  return prompt;
}

}  // namespace quelby::text
