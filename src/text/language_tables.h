#pragma once
// The word tables of the seven languages smart formatting knows (layout
// commands, symbol names, self-corrections, paragraph openers, number words),
// their patterns compiled once per process, and the rewrite of a spoken
// enumeration into numbered lines.
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/regex.h"

namespace quelby::text {

struct SymbolName {
  std::string_view name;  // as spoken
  std::string_view symbol;
};

// One language's fixed table, as compiled into the program.
struct SmartFormatLanguage {
  std::string_view code;
  std::array<std::string_view, 10> numbers;   // 1..10 in value order
  std::array<std::string_view, 10> ordinals;  // 1..10 in value order
  std::span<const std::string_view> line_breaks;
  std::span<const std::string_view> paragraphs;
  std::span<const std::string_view> backtracks;
  std::span<const SymbolName> symbols;
  std::span<const std::string_view> transitions;
};

// Lower-cased token -> value 1..10.
using NumberMap = std::unordered_map<std::string, int>;

struct CompiledLanguageRules {
  std::string code;
  std::vector<std::string> transitions;  // lower-cased, longest first
  std::unordered_map<std::string, std::string> symbols;
  std::optional<core::Regex> symbol_pattern;
  NumberMap numbers;
  std::optional<core::Regex> number_pattern;
  std::optional<core::Regex> line_break_pattern;
  std::optional<core::Regex> paragraph_pattern;
  // Group 1: the word taken back; group 2: the word that replaces it.
  std::optional<core::Regex> backtrack_pattern;
};

// The part of `code` before its first "_" or "-", ASCII-lower-cased, when it
// is exactly one of en, de, fr, es, it, pt, nl; otherwise nothing.
std::optional<std::string_view> smart_format_language_code(std::string_view code);
const SmartFormatLanguage* smart_format_language_for_code(std::string_view code);

// The seven compiled languages by code, built on the first call.
const std::map<std::string, CompiledLanguageRules, std::less<>>& smart_format_language_tables();
// nullptr when the code selects no language.
const CompiledLanguageRules* smart_format_rules_for_code(std::string_view code);

// "(?i)\s*\b(?:a|b)\b[.,]?\s*" over the phrases in their given order: the
// command with the white space around it and one "." or "," after it.
std::optional<core::Regex> build_command_pattern(std::span<const std::string_view> phrases);

struct DigitRules {
  const core::Regex& number_pattern;
  NumberMap numbers;
};
// Only the digit strings 1..10 count as enumeration markers.
DigitRules universal_digit_rules();

struct NumberToken {
  std::size_t start = 0;  // byte offsets
  std::size_t end = 0;
  int value = 0;
};

// The first match at or after byte `from` whose lower-cased text is a key of
// `numbers`.
std::optional<NumberToken> next_number_token(std::string_view text, const core::Regex& number_pattern,
                                             const NumberMap& numbers, std::size_t from);

// "My goals: one a two b" -> "My goals:\n1. a\n2. b". The text unchanged when
// it holds no list.
std::string format_numbered_lists(std::string_view text, const core::Regex& number_pattern,
                                  const NumberMap& numbers);

}  // namespace quelby::text
