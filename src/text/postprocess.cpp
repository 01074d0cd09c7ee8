#include "text/postprocess.h"

#include <array>

#include "core/regex.h"
#include "core/text.h"
#include "text/rule_text.h"
#include "text/user_patterns.h"

namespace quelby::text {
namespace {

namespace ct = core::text;

// Short words a recogniser repeats when the speaker hesitates.
constexpr std::array<std::string_view, 17> kRepeatCollapseWords = {
    "a", "an", "and", "of", "or", "to", "the", "in", "it", "i", "uh", "um", "er", "ah", "hmm", "hm", "like"};

// Phrases recognisers add at the end of finished speech, in the order tried.
constexpr std::array<std::string_view, 17> kClosingPhrases = {
    "thank you", "thanks",       "thanks for watching", "thank you for watching", "bye", "goodbye",
    "danke",     "vielen dank",  "tschüss",             "auf wiedersehen",        "merci", "merci beaucoup",
    "au revoir", "gracias",      "muchas gracias",      "adiós",                  "hasta luego"};

// A closing phrase is cut only after a real sentence of this many words.
constexpr std::size_t kClosingMinWords = 8;

struct FixedPatterns {
  core::Regex multi_space;
  core::Regex sentence_start;
};

const FixedPatterns& fixed_patterns() {
  static const FixedPatterns p{compile_fixed_rule("\\s{2,}", "white-space regex"),
                               compile_fixed_rule("([.!?])\\s+([a-z])", "sentence-start regex")};
  return p;
}

bool is_stutter_separator(std::string_view sep) {
  for (const char c : sep)
    if (c != ' ' && c != '\t' && c != '\n' && c != ',') return false;
  return true;
}

// The lower-case form of a word run when it is one of the repeat-collapse
// words, else empty.
std::string collapse_key(std::string_view word) {
  if (word.size() > 16) return {};
  std::string lower = ct::to_lower_or_same(word);
  for (auto w : kRepeatCollapseWords)
    if (lower == w) return lower;
  return {};
}

struct Run {
  std::string_view text;
  bool word;
};

std::vector<Run> split_runs(std::string_view s) {
  std::vector<Run> runs;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    const char32_t c = ct::next_char(s, pos);
    const bool word = c == U'\'' || ct::is_alphanumeric(c);
    if (at == 0) {
      in_word = word;
    } else if (word != in_word) {
      runs.push_back({s.substr(start, at - start), in_word});
      start = at;
      in_word = word;
    }
  }
  if (start < s.size()) runs.push_back({s.substr(start), in_word});
  return runs;
}

// "the the the cat" -> "the cat": three or more of the same short word in a
// row keep the first; two stay as they are.
std::string collapse_stutters(std::string_view s) {
  const auto runs = split_runs(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < runs.size();) {
    const auto& run = runs[i];
    if (run.word) {
      const std::string key = collapse_key(run.text);
      if (!key.empty()) {
        std::size_t last = i;
        std::size_t count = 1;
        while (last + 2 < runs.size() && is_stutter_separator(runs[last + 1].text) && runs[last + 2].word &&
               ct::to_lower_or_same(runs[last + 2].text) == key) {
          last += 2;
          ++count;
        }
        if (count >= 3) {
          out += run.text;
          i = last + 1;
          continue;
        }
      }
    }
    out += run.text;
    ++i;
  }
  return out;
}

bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

// Cuts at most one closing phrase that follows a sentence of at least eight
// words.
void cut_closing_phrase(std::string& text) {
  // The tail is enough for the suffix test (the longest variant is 23 bytes).
  const std::string lower = ct::to_lower_or_same(last_chars(text, 64));
  for (auto phrase : kClosingPhrases) {
    for (const char* suffix : {"", ".", "!"}) {
      const std::string variant = std::string(phrase) + suffix;
      if (!std::string_view(lower).ends_with(variant)) continue;
      const std::size_t cut = text.size() >= variant.size() ? text.size() - variant.size() : 0;
      if (!is_char_boundary(text, cut)) continue;
      const auto prefix = ct::trim_end(std::string_view(text).substr(0, cut));
      if (prefix.empty() || ct::count_words(prefix) < kClosingMinWords || !is_sentence_end(last_char(prefix)))
        continue;
      text.resize(prefix.size());
      return;
    }
  }
}

void capitalise_first_letter(std::string& text) {
  std::size_t end = 0;
  const char32_t c = ct::next_char(text, end);
  const bool lower = (c >= U'a' && c <= U'z') || (c >= 0x80 && ct::is_alphabetic(c) && ct::is_lowercase(c));
  if (!lower) return;
  text.replace(0, end, ct::to_upper_or_same(std::string_view(text).substr(0, end)));
}

std::string trimmed(std::string_view s) { return std::string(ct::trim(s)); }

}  // namespace

std::string postprocess_clean_transcript(std::string_view input, const std::vector<std::string>& filler_words,
                                         const std::vector<settings::DictionaryEntry>& custom_dictionary) {
  std::string text = ct::is_valid_utf8(input) ? std::string(input) : ct::to_valid_utf8(input);
  const auto& fixed = fixed_patterns();

  if (!filler_words.empty()) {
    const auto fillers = filler_patterns(filler_words);
    for (const auto& re : fillers->patterns) (void)re.replace_all_in(text, " ");
  }

  (void)fixed.multi_space.replace_all_in(text, " ");
  text = trimmed(text);

  text = collapse_stutters(text);

  if (!custom_dictionary.empty()) {
    const auto dictionary = dictionary_patterns(custom_dictionary);
    for (const auto& entry : dictionary->entries) {
      // The replacement goes in as written: "$5 plan" keeps its "$5".
      (void)entry.pattern.replace_each_in(
          text, [&](std::string_view, const core::RegexMatch&, std::string& out) { out += entry.to; });
    }
  }

  text = trimmed(text);
  if (text.empty()) return {};

  cut_closing_phrase(text);

  text = trimmed(text);
  if (text.empty()) return {};

  capitalise_first_letter(text);

  (void)fixed.sentence_start.replace_each_in(text, [](std::string_view s, const core::RegexMatch& m, std::string& out) {
    out += m.text(s, 1);
    out += ' ';
    out += static_cast<char>(m.text(s, 2)[0] - 'a' + 'A');
  });

  if (ct::is_alphanumeric(last_char(text))) text += '.';
  return text;
}

}  // namespace quelby::text
