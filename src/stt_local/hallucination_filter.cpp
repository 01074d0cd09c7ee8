/*
 * Decides whether a transcript piece is text the recogniser made up rather than speech, and names
 * the rule that matched. whisper_hallucination_reason tries whole-text matches first, then
 * patterns and repetition checks meant for short pieces, and last a repetition ratio that applies
 * at any length. The phrase tables are built once, on first use, through the same normalising
 * functions the transcript passes through. A change to one of those functions therefore changes
 * both sides of the comparison together.
 */
#include "stt_local/hallucination_filter.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/panic.h"
#include "core/regex.h"
#include "core/text.h"

namespace quelby::stt_local {
namespace {

namespace text = core::text;

// Combining marks count as part of a word. Without them the vowel signs of Hindi or Thai, and
// accents stored as separate characters, would split words apart.
bool is_word_char(char32_t c) { return text::is_alphanumeric(c) || text::is_mark(c); }

// Whether the character that next_char read from s[from, to) is the bytes
// it stands for (not U+FFFD in place of an ill-formed sequence).
bool well_formed_at(std::string_view s, std::size_t from, std::size_t to, char32_t c) {
  // U+FFFD can also be real text, in which case the source holds exactly its three UTF-8 bytes.
  // Any other bytes behind it are ill-formed and must not be copied as they are.
  return c != U'\uFFFD' || s.substr(from, to - from) == "\xEF\xBF\xBD";
}

// The characters for which `keep` is true, in order; each other one becomes
// `other` (or nothing when it is 0). Runs of kept characters are copied
// whole: these rules run on every transcript piece.
template <class Keep>
std::string keep_chars(std::string_view s, Keep keep, char other) {
  std::string out;
  out.reserve(s.size());
  // Start of the kept stretch not yet copied. For "a-b" with a space as `other`, the hyphen
  // flushes "a", adds the space and moves `run` to 2; the final append adds "b", giving "a b".
  // With 0 as `other` the result is "ab".
  std::size_t run = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    const char32_t c = text::next_char(s, pos);
    const bool kept = keep(c);
    if (kept && well_formed_at(s, at, pos, c)) continue;
    out.append(s.substr(run, at - run));
    if (kept) {
      // Reached for a kept character whose bytes were ill-formed: a proper U+FFFD is written in
      // their place, so the output stays valid UTF-8.
      text::append_char(out, c);
    } else if (other != 0) {
      out += other;
    }
    run = pos;
  }
  out.append(s.substr(run));
  return out;
}

// Every character for which `keep` is false becomes a space.
template <class Keep>
std::string blank_out(std::string_view s, Keep keep) {
  return keep_chars(s, keep, ' ');
}

std::string lower(std::string_view s) {
  // If lowering gives no result, the text is kept in its original case rather than lost.
  auto l = text::to_lower(s);
  return l ? std::move(*l) : std::string(s);
}

// lower() without a copy for ASCII text.
void lower_in_place(std::string& s) {
  // The scan is finished before anything is changed, so one non-ASCII byte sends the untouched
  // string through the full Unicode lowering.
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      s = lower(s);
      return;
    }
  }
  for (char& c : s) c = text::ascii_lower(c);
}

// The steering rule's form: apostrophes too become spaces.
std::string steering_normalise(std::string_view s) {
  const auto trimmed = text::trim(s);
  if (trimmed.empty()) return {};
  // Turning apostrophes into spaces makes "d'une" become "d une", the form in which the steering
  // sentences are written.
  const auto kept = blank_out(lower(trimmed), [](char32_t c) { return is_word_char(c) || text::is_space(c); });
  return text::normalize_whitespace(kept);
}

// Short replies people really give. whisper_known_hallucination looks here before the known
// phrases, so a phrase in both lists counts as speech for that rule.
constexpr std::array<std::string_view, 10> kAcknowledgements = {
    "ok", "okay", "yeah", "thanks", "thank you", "merci", "gracias", "danke", "grazie", "salut"};

// Compared with the whole transcript, never searched for inside it, which is why words as common
// as "you" or "music" can be listed. Brackets vanish in normalising, so "[music]" and "music" end
// up as the same entry.
std::vector<std::string> known_phrases() {
  const std::string d(kSubtitleSiteDomain);
  return {"thank you for watching", "thanks for watching", "subscribe", "subscribe to the channel",
          "please subscribe", "like and subscribe", "see you next time", "see you soon", "see you later", "see you",
          "see ya", "goodbye", "good bye", "bye", "bye bye", "bye for now", "ok bye", "okay bye", "take care",
          "until next time", "stay tuned", "have a good day", "have a great day", "have a nice day", "talk soon",
          "talk to you soon", "catch you later", "you", "music", "music playing", "background music", "applause",
          "laughter", "[applause]", "(applause)", "[laughter]", "(laughter)", "[music]", "(music)", "[music playing]",
          "(music playing)", "[silence]", "(silence)", "merci d'avoir regardé", "merci à tous", "merci beaucoup",
          "abonnez-vous", "à bientôt", "à plus tard", "à la prochaine", "au revoir", "bonne journée", "bonne soirée",
          "sous-titres réalisés par la communauté d'" + d, "sous-titres", "sous-titrage", d, "gracias por ver",
          "subtítulos por la comunidad de " + d, "untertitel von velmoren", "untertitelung des zdf für funk",
          "untertitel der " + d + "-community", "untertitel im auftrag des zdf", "untertitel im auftrag des zdf, 2017",
          "untertitel im auftrag des zdf, 2018", "untertitel im auftrag des zdf, 2019",
          "untertitel im auftrag des zdf, 2020", "untertitel im auftrag des zdf, 2021",
          "untertitelung im auftrag des zdf", "vielen dank fürs zuschauen", "vielen dank für das zuschauen",
          "vielen dank für ihre aufmerksamkeit", "danke fürs zuschauen", "abonniert den kanal",
          "bis zum nächsten mal", "ご視聴ありがとうございました", "ありがとうございました"};
}

// The explicit size must grow with the list: an extra sentence does not compile, and a size too
// large leaves empty entries at the end.
constexpr std::array<std::string_view, 29> kSteeringSentences = {
    "voici la transcription d une conversation en français",
    "esta es la transcripción de una conversación en español",
    "dies ist die transkription eines gesprächs auf deutsch",
    "questa è la trascrizione di una conversazione in italiano",
    "esta é a transcrição de uma conversa em português",
    "dit is de transcriptie van een gesprek in het nederlands",
    "это транскрипция разговора на русском языке",
    "これは日本語の会話の文字起こしです",
    "这是中文对话的转录",
    "한국어 대화의 전사입니다",
    "هذا تفريغ لمحادثة باللغة العربية",
    "यह हिंदी में बातचीत का प्रतिलेखन है",
    "to jest transkrypcja rozmowy w języku polskim",
    "bu türkçe bir konuşmanın transkripsiyonudur",
    "detta är transkriptionen av ett samtal på svenska",
    "dette er en transskription af en samtale på dansk",
    "dette er en transkripsjon av en samtale på norsk",
    "tämä on suomenkielisen keskustelun litterointi",
    "toto je přepis konverzace v češtině",
    "це транскрипція розмови українською мовою",
    "זוהי תמלול של שיחה בעברית",
    "ini adalah transkripsi percakapan dalam bahasa indonesia",
    "นี่คือการถอดเสียงการสนทนาเป็นภาษาไทย",
    "đây là bản chép lời của một cuộc hội thoại bằng tiếng việt",
    "aceasta este transcrierea unei conversații în limba română",
    "ez egy magyar nyelvű beszélgetés átirata",
    "αυτή είναι η μεταγραφή μιας συνομιλίας στα ελληνικά",
    "това е транскрипцията на разговор на български език",
    "aquesta és la transcripció d una conversa en català",
};

// Searched for anywhere inside a short transcript, so an entry must be distinctive: a bare "music"
// would discard ordinary sentences. Entries are only lowercased, so brackets and other punctuation
// have to match as written.
std::vector<std::string> meaningless_phrases() {
  return {"music playing", "background music", "[music]", "(music)", "[applause]", "(applause)", "[laughter]",
          "(laughter)", "thanks for watching", "thank you for watching", "please subscribe", "like and subscribe",
          "subscribe to the channel", std::string(kSubtitleSiteDomain), "sous-titres réalisés par la communauté",
          "subtítulos por la comunidad", "untertitel von velmoren", "untertitelung des zdf für funk",
          "untertitel im auftrag des zdf", "vielen dank fürs zuschauen"};
}

// The tables in the very form the transcript is compared in, made once.
struct Tables {
  // The first two sets hold meeting_filler_word_filter output, `steering` holds steering_normalise
  // output and `meaningless` is only lowercased. A lookup with text in another form would silently
  // miss.
  std::unordered_set<std::string> acknowledgements;
  std::unordered_set<std::string> known;
  std::unordered_set<std::string> steering;
  std::vector<std::string> meaningless;
  core::Regex pattern;
};

core::Regex compile_pattern() {
  core::RegexOptions options;
  options.invalid_utf8 = core::InvalidUtf8::NoMatch;
  auto re = core::Regex::compile("(?i)(thank you for watching|please subscribe|like and subscribe)", options);
  // The pattern is a constant, so a failure to compile is a programming error and not something a
  // caller could handle.
  if (!re) core::panic("valid hallucination regex");
  return std::move(*re);
}

const Tables& tables() {
  // A function-local static is initialised once even when several threads arrive together. The
  // normalising functions called here must not use tables() themselves, as re-entering the
  // initialisation is undefined behaviour.
  static const Tables t = [] {
    Tables out{{}, {}, {}, {}, compile_pattern()};
    for (auto a : kAcknowledgements) out.acknowledgements.insert(meeting_filler_word_filter(a));
    for (const auto& k : known_phrases()) out.known.insert(meeting_filler_word_filter(k));
    for (auto s : kSteeringSentences) out.steering.insert(steering_normalise(s));
    for (auto& m : meaningless_phrases()) out.meaningless.push_back(lower(m));
    return out;
  }();
  return t;
}

bool repeated_word(const std::vector<std::string>& tokens) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Length of the current run of equal neighbours. "no no no no" reaches 4 and matches; "no no
    // no yes no" gets to 3 and starts again at 1.
    run = (i > 0 && tokens[i] == tokens[i - 1]) ? run + 1 : 1;
    if (run >= 4) return true;
  }
  return false;
}

bool phrase_repetition(const std::vector<std::string>& tokens) {
  const std::size_t count = tokens.size();
  if (count < 6) return false;
  // Looks for three adjacent copies of a phrase of two to five words. In "go on go on go on", n is
  // 2 and k is 0: token 0 is compared with tokens 2 and 4, token 1 with 3 and 5. The bound 3 * n
  // <= count keeps every index inside the list. Single words are left to repeated_word, which asks
  // for four in a row.
  for (std::size_t n = 2; n <= 5 && 3 * n <= count; ++n) {
    for (std::size_t k = 0; k + 3 * n <= count; ++k) {
      bool same = true;
      for (std::size_t i = 0; i < n && same; ++i) {
        same = tokens[k + i] == tokens[k + n + i] && tokens[k + i] == tokens[k + 2 * n + i];
      }
      if (same) return true;
    }
  }
  return false;
}

bool repetition_ratio(const std::vector<std::string>& tokens) {
  if (tokens.size() <= 3) return false;
  // The set holds views into `tokens`, which saves copying the strings and is valid because
  // `tokens` outlives it.
  const std::unordered_set<std::string_view> distinct(tokens.begin(), tokens.end());
  const float ratio = static_cast<float>(tokens.size() - distinct.size()) / static_cast<float>(tokens.size());
  // Strictly above 0.7: ten tokens with three distinct ones give 0.7 and pass as speech, with two
  // distinct ones 0.8 and count as a loop.
  return ratio > 0.7f;
}

}  // namespace

std::string meeting_filler_word_filter(std::string_view s) {
  const auto trimmed = text::trim(s);
  if (trimmed.empty()) return {};
  // Apostrophes are kept, unlike in steering_normalise, so "d'avoir" stays one word. "Thank you,
  // for watching!" becomes "thank you for watching".
  const auto kept = blank_out(trimmed, [](char32_t c) { return is_word_char(c) || c == U'\''; });
  return text::normalize_whitespace(lower(kept));
}

std::vector<std::string> transcript_word_tokens(std::string_view s) {
  std::vector<std::string> out;
  for (auto piece : text::split_whitespace(s)) {
    // Punctuation is removed without leaving a gap, so "don't" becomes "dont". A piece of nothing
    // but punctuation gives no token, so "no - no" still counts as two equal neighbours.
    std::string kept = keep_chars(piece, is_word_char, 0);
    if (kept.empty()) continue;
    lower_in_place(kept);
    out.push_back(std::move(kept));
  }
  return out;
}

bool whisper_known_hallucination(std::string_view s) {
  const std::string norm = meeting_filler_word_filter(s);
  if (norm.empty()) return false;
  const auto& t = tables();
  if (t.acknowledgements.contains(norm)) return false;
  if (t.known.contains(norm)) return true;
  const auto words = text::split_whitespace(norm);
  if (words.size() < 4) return false;
  // Counted in characters rather than bytes, so the limit of six below means the same in every
  // script.
  const std::size_t first_len = text::char_count_lossy(words.front());
  std::size_t same = 0;
  for (auto w : words) same += w == words.front() ? 1 : 0;
  // Four or more words, all the same and shorter than six characters: "bye bye bye bye" matches,
  // "really" four times does not.
  if (first_len < 6 && same == words.size()) return true;
  if (words.size() == 4) return false;
  // From five words on, 80 percent may be enough, measured against the first word only. "bye bye
  // bye bye now" has 4 of 5 and matches, while "now bye bye bye bye" has 1 of 5 and is left to the
  // later rules.
  return first_len < 6 && static_cast<float>(same) / static_cast<float>(words.size()) >= 0.8f;
}

std::optional<std::string_view> whisper_hallucination_reason(std::string_view s) {
  if (whisper_known_hallucination(s)) return "known_hallucination";
  const auto& t = tables();
  // Applies at any length, as the whole text has to equal a steering sentence.
  if (const auto steering = steering_normalise(s); !steering.empty() && t.steering.contains(steering)) {
    return "steering_sentence_echo";
  }
  const auto tokens = transcript_word_tokens(s);
  // These rules fire on a phrase anywhere in the text, and in a long transcript such a phrase may
  // be a small part of real speech. "Okay, thank you for watching" is no whole match above but is
  // caught here.
  if (tokens.size() <= kShortTranscriptMaxTokens) {
    // A matching error counts as no match, so the remaining rules still run.
    if (auto hit = t.pattern.contains(s); hit && *hit) return "hallucination_regex";
    const std::string lowered = lower(text::to_valid_utf8(s));
    for (const auto& m : t.meaningless) {
      if (lowered.find(m) != std::string::npos) return "meaningless_phrase";
    }
    if (repeated_word(tokens)) return "repeated_word";
    if (phrase_repetition(tokens)) return "phrase_repetition";
  }
  // A transcript that is mostly repeats is a decoding loop at any length.
  if (repetition_ratio(tokens)) return "repetition_ratio";
  // No value means that no rule matched and the transcript can be kept.
  return std::nullopt;
}

}  // namespace quelby::stt_local
