#include "text/rule_text.h"

#include "core/panic.h"
#include "core/text.h"

namespace quelby::text {

namespace ct = core::text;

core::RegexOptions text_rule_regex_options() {
  core::RegexOptions o;
  o.invalid_utf8 = core::InvalidUtf8::NoMatch;
  return o;
}

std::optional<core::Regex> compile_text_rule(std::string_view pattern) {
  auto re = core::Regex::compile(pattern, text_rule_regex_options());
  if (!re) return std::nullopt;
  return std::move(*re);
}

core::Regex compile_fixed_rule(std::string_view pattern, const char* label) {
  auto re = core::Regex::compile(pattern, text_rule_regex_options());
  if (!re) core::panic(label);
  return std::move(*re);
}

bool is_char_boundary(std::string_view s, std::size_t pos) {
  return pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

std::size_t previous_char_start(std::string_view s, std::size_t pos) {
  // Step back over continuation bytes, at most three, so that a stray one
  // counts as a character of its own as it does for next_char.
  std::size_t at = pos - 1;
  for (int i = 0; i < 3 && at > 0 && !is_char_boundary(s, at); ++i) --at;
  std::size_t end = at;
  ct::next_char(s, end);
  return end == pos ? at : pos - 1;
}

char32_t first_char(std::string_view s) {
  std::size_t pos = 0;
  return ct::next_char(s, pos);
}

char32_t last_char(std::string_view s) {
  std::size_t at = previous_char_start(s, s.size());
  return ct::next_char(s, at);
}

std::vector<std::string_view> alnum_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    const bool word = ct::is_alphanumeric(ct::next_char(s, pos));
    if (word && start == std::string_view::npos) start = at;
    if (!word && start != std::string_view::npos) {
      out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t from = s.size();
  for (std::size_t i = 0; i < n && from > 0; ++i) from = previous_char_start(s, from);
  return s.substr(from);
}

}  // namespace quelby::text
