#pragma once
// Small character helpers shared by the text rules. Every one of them reads
// ill-formed bytes as U+FFFD and never fails.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/regex.h"

namespace quelby::text {

// The compile options every text-rule pattern uses: ill-formed bytes never
// match, so no subject needs checking first.
core::RegexOptions text_rule_regex_options();
// A pattern from user data or a table: nothing when it does not compile.
std::optional<core::Regex> compile_text_rule(std::string_view pattern);
// A fixed pattern: one that does not compile ends the process with `label`.
core::Regex compile_fixed_rule(std::string_view pattern, const char* label);

// `pos` is at the end of the text or at the first byte of a character.
bool is_char_boundary(std::string_view s, std::size_t pos);
// Start of the character that ends before `pos` (pos > 0).
std::size_t previous_char_start(std::string_view s, std::size_t pos);
// First / last character of a non-empty text.
char32_t first_char(std::string_view s);
char32_t last_char(std::string_view s);
// Maximal runs of alphanumeric characters, in order.
std::vector<std::string_view> alnum_words(std::string_view s);
// The last `n` characters (all of `s` when shorter).
std::string_view last_chars(std::string_view s, std::size_t n);

}  // namespace quelby::text
