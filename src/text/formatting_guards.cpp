#include "text/formatting_guards.h"

#include <vector>

#include "core/regex.h"
#include "core/text.h"
#include "text/rule_text.h"

namespace quelby::text {
namespace {

namespace ct = core::text;

constexpr std::string_view kEmDash = "\u2014";
constexpr std::string_view kHorizontalBar = "\u2015";
constexpr std::string_view kChatCategory = "chat-app";

// A run of one-sentence lines is joined into a paragraph from this length.
constexpr std::size_t kMinJoinedLines = 3;

struct GuardPatterns {
  core::Regex em_dash;
  core::Regex punct_fix;
  core::Regex list_line;
};

const GuardPatterns& guard_patterns() {
  static const GuardPatterns p{compile_fixed_rule("\\s*[\u2014\u2015]\\s*", "em-dash regex"),
                               compile_fixed_rule(",\\s*([,.;:!?])", "punct-fix regex"),
                               compile_fixed_rule("^\\s*([-*\u2022]|\\d{1,3}[.)])\\s", "list-line regex")};
  return p;
}

bool has_dash(std::string_view s) {
  return s.find(kEmDash) != std::string_view::npos || s.find(kHorizontalBar) != std::string_view::npos;
}

std::string dash_guard(std::string text) {
  const auto& p = guard_patterns();
  (void)p.em_dash.replace_all_in(text, ", ");
  std::size_t lead = 0;
  while (text.compare(lead, 2, ", ") == 0) lead += 2;
  text.erase(0, lead);
  (void)p.punct_fix.replace_all_in(text, "$1");
  return text;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto lf = s.find('\n', start);
    out.push_back(s.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) return out;
    start = lf + 1;
  }
}

// Runs of ".", "!", "?" and "…", each run counted once.
std::size_t sentence_count(std::string_view line) {
  std::size_t n = 0;
  bool in_run = false;
  for (std::size_t pos = 0; pos < line.size();) {
    const char32_t c = ct::next_char(line, pos);
    const bool end = c == U'.' || c == U'!' || c == U'?' || c == U'\u2026';
    if (end && !in_run) ++n;
    in_run = end;
  }
  return n;
}

// A list or a heading in the answer means its line breaks are meant.
bool holds_list_or_heading(std::string_view text) {
  const auto& p = guard_patterns();
  for (auto line : split_lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = ct::trim_end(line);
    if (line.ends_with(':')) return true;
    auto m = p.list_line.contains(line);
    if (m && *m) return true;
  }
  return false;
}

std::string line_break_guard(std::string text) {
  if (holds_list_or_heading(text)) return text;
  std::vector<std::string_view> lines;
  for (auto line : split_lines(text)) {
    line = ct::trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.size() < kMinJoinedLines) return text;

  std::vector<std::string> paragraphs;
  bool joined = false;
  for (std::size_t i = 0; i < lines.size();) {
    if (sentence_count(lines[i]) >= 2) {
      paragraphs.emplace_back(lines[i]);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < lines.size() && sentence_count(lines[end]) <= 1) ++end;
    if (end - i >= kMinJoinedLines) {
      std::string p;
      for (std::size_t k = i; k < end; ++k) {
        if (k > i) p += ' ';
        p += lines[k];
      }
      paragraphs.push_back(std::move(p));
      joined = true;
    } else {
      for (std::size_t k = i; k < end; ++k) paragraphs.emplace_back(lines[k]);
    }
    i = end;
  }
  if (!joined) return text;
  std::string out;
  for (const auto& p : paragraphs) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

std::string messenger_full_stop(std::string text) {
  std::size_t ends = 0;
  for (const char c : text) ends += c == '.' || c == '!' || c == '?';
  if (ends > 2) return text;
  const auto body = ct::trim_end(text);
  if (!body.ends_with('.')) return text;
  text.erase(body.size() - 1, 1);
  return text;
}

}  // namespace

std::string finalize_dictation_text(std::string_view formatted_input, std::string_view final_input,
                                    const FormattingOptions& options, std::string_view app_category) {
  if (!options.enabled) return std::string(final_input);
  const std::string formatted = ct::to_valid_utf8(formatted_input);
  std::string text = ct::to_valid_utf8(final_input);

  if (!has_dash(formatted) && has_dash(text)) text = dash_guard(std::move(text));
  if (formatted.find('\n') == std::string::npos && text.find('\n') != std::string::npos)
    text = line_break_guard(std::move(text));
  if (options.messenger_strip_period && app_category == kChatCategory)
    text = messenger_full_stop(std::move(text));
  return text;
}

}  // namespace quelby::text
