#include "text/smart_formatting.h"

#include <vector>

#include "core/regex.h"
#include "core/text.h"
#include "text/language_tables.h"
#include "text/rule_text.h"
#include "text/user_patterns.h"

namespace quelby::text {
namespace {

namespace ct = core::text;

// A paragraph holds at most this many sentences.
constexpr std::size_t kMaxParagraphSentences = 8;
// Automatic paragraphs start at this many sentences.
constexpr std::size_t kMinSentencesForParagraphs = 4;

const core::Regex& newline_letter_pattern() {
  static const core::Regex re = compile_fixed_rule("(\\n+)([ \\t]*)(\\p{Ll})", "newline capital regex");
  return re;
}

bool is_letter_upper(char32_t c) { return (c >= U'A' && c <= U'Z') || ct::is_uppercase(c); }
bool is_letter_lower(char32_t c) { return (c >= U'a' && c <= U'z') || ct::is_lowercase(c); }

std::string expand_snippets(std::string text, const std::vector<settings::Snippet>& snippets) {
  if (snippets.empty()) return text;
  const auto compiled = snippet_patterns(snippets);
  if (!compiled->pattern) return text;
  (void)compiled->pattern->replace_each_in(
      text, [&](std::string_view s, const core::RegexMatch& m, std::string& out) {
        const auto matched = m.text(s);
        const auto it = compiled->expansions.find(ct::to_lower_or_same(matched));
        out += it == compiled->expansions.end() ? std::string(matched) : it->second;
      });
  return text;
}

void replace_symbols(std::string& text, const CompiledLanguageRules& rules) {
  (void)rules.symbol_pattern->replace_each_in(text, [&](std::string_view s, const core::RegexMatch& m, std::string& out) {
    const auto matched = m.text(s);
    const auto it = rules.symbols.find(ct::to_lower_or_same(matched));
    out += it == rules.symbols.end() ? std::string(matched) : it->second;
  });
}

// "at five actually six." -> "at six.": only at the end of a sentence or the
// text, and only between words of the same shape.
void apply_backtrack(std::string& text, const core::Regex& pattern) {
  (void)pattern.replace_each_in(text, [](std::string_view s, const core::RegexMatch& m, std::string& out) {
    const auto end = m.whole().end;
    const bool at_end = end >= s.size() || s[end] == '.' || s[end] == ',' || s[end] == '!' || s[end] == '?';
    const auto before = word_shape(m.text(s, 1));
    const auto after = word_shape(m.text(s, 2));
    if (at_end && before != WordShape::Other && before == after) {
      out += m.text(s, 2);
    } else {
      out += m.text(s);
    }
  });
}

bool is_sentence_punct(char c) { return c == '.' || c == '!' || c == '?'; }
bool is_sentence_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Sentences with the white space that follows them; a "." inside a number or
// before a quote does not end one.
std::vector<std::string_view> split_sentences(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_sentence_punct(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && is_sentence_punct(s[j])) ++j;
    if (j < s.size() && !is_sentence_space(s[j])) {
      i = j;
      continue;
    }
    while (j < s.size() && is_sentence_space(s[j])) ++j;
    out.push_back(s.substr(start, j - start));
    start = i = j;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

bool starts_with_transition(std::string_view sentence, const std::vector<std::string>& transitions) {
  std::size_t pos = 0;
  while (pos < sentence.size()) {
    std::size_t next = pos;
    const char32_t c = ct::next_char(sentence, next);
    if (!ct::is_space(c) && c != U'"' && c != U'(') break;
    pos = next;
  }
  // Every phrase is far shorter than this; a character never lower-cases to
  // nothing, so the cut cannot fall inside a phrase or just after one.
  constexpr std::size_t kHead = 48;
  const auto rest = sentence.substr(pos);
  const auto head = ct::truncate_chars(rest, kHead);
  const bool whole = head.size() == rest.size();
  const std::string lower = ct::to_lower_or_same(head);
  for (const auto& phrase : transitions) {
    if (!std::string_view(lower).starts_with(phrase)) continue;
    if (lower.size() == phrase.size()) {
      if (whole) return true;
      continue;
    }
    if (!ct::is_alphanumeric(first_char(std::string_view(lower).substr(phrase.size())))) return true;
  }
  return false;
}

std::string auto_paragraphs(std::string text, const std::vector<std::string>& transitions) {
  if (text.find('\n') != std::string::npos || ct::trim(text).empty()) return text;
  const auto sentences = split_sentences(text);
  if (sentences.size() < kMinSentencesForParagraphs) return text;
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t in_paragraph = 0;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    if (i > 0 && (in_paragraph >= kMaxParagraphSentences || starts_with_transition(sentences[i], transitions))) {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      out += "\n\n";
      in_paragraph = 0;
    }
    out += sentences[i];
    ++in_paragraph;
  }
  if (out.find('\n') != std::string::npos) out = capitalize_after_newlines(out);
  return out;
}

std::string digit_lists(std::string_view text) {
  const auto digits = universal_digit_rules();
  return format_numbered_lists(text, digits.number_pattern, digits.numbers);
}

}  // namespace

std::string capitalize_after_newlines(std::string_view text) {
  auto r = newline_letter_pattern().replace_each(text, [](std::string_view s, const core::RegexMatch& m, std::string& out) {
    out += m.text(s, 1);
    out += m.text(s, 2);
    out += ct::to_upper_or_same(m.text(s, 3));
  });
  return r ? std::move(*r) : std::string(text);
}

WordShape word_shape(std::string_view token) {
  if (token.empty()) return WordShape::Other;
  bool digits = true;
  for (const char c : token) digits = digits && c >= '0' && c <= '9';
  if (digits) return WordShape::Digits;
  std::size_t pos = 0;
  const char32_t first = ct::next_char(token, pos);
  const bool capital = is_letter_upper(first);
  if (!capital && !is_letter_lower(first)) return WordShape::Other;
  while (pos < token.size())
    if (!is_letter_lower(ct::next_char(token, pos))) return WordShape::Other;
  return capital ? WordShape::Capitalized : WordShape::Lowercase;
}

std::string smart_format_transcript(std::string_view input, const FormattingOptions& options,
                                    std::string_view language, bool enhancement_follows) {
  if (!options.enabled) return std::string(input);
  std::string text = ct::is_valid_utf8(input) ? std::string(input) : ct::to_valid_utf8(input);

  text = expand_snippets(std::move(text), options.snippets);

  const bool lists = options.list_detection && !enhancement_follows;
  const CompiledLanguageRules* rules = smart_format_rules_for_code(language);
  if (rules == nullptr) return lists ? digit_lists(text) : text;

  // Paragraph commands before line-break commands: the white space a command
  // swallows decides what the other one still sees.
  if (rules->paragraph_pattern) (void)rules->paragraph_pattern->replace_all_in(text, "\n\n");
  if (rules->line_break_pattern) (void)rules->line_break_pattern->replace_all_in(text, "\n");
  if (text.find('\n') != std::string::npos) text = capitalize_after_newlines(text);

  if (options.named_punctuation && rules->symbol_pattern) replace_symbols(text, *rules);
  if (options.backtrack && rules->backtrack_pattern) apply_backtrack(text, *rules->backtrack_pattern);
  if (enhancement_follows) return text;

  if (options.paragraphs) text = auto_paragraphs(std::move(text), rules->transitions);
  if (!lists) return text;
  if (rules->number_pattern) return format_numbered_lists(text, *rules->number_pattern, rules->numbers);
  return digit_lists(text);
}

}  // namespace quelby::text
