#include "notes/store/markdown_text.h"

#include "core/panic.h"
#include "core/regex.h"
#include "core/text.h"

namespace quelby::notes {
namespace {

core::Regex compiled(std::string_view pattern) {
  // The patterns are fixed; ill-formed input bytes simply never match.
  core::RegexOptions options;
  options.invalid_utf8 = core::InvalidUtf8::NoMatch;
  auto re = core::Regex::compile(pattern, options);
  if (!re) core::panic("markdown pattern does not compile: " + re.error().message);
  return std::move(*re);
}

}  // namespace

std::string markdown_replace_all(std::string_view text, std::string_view pattern, std::string_view replacement) {
  auto out = compiled(pattern).replace_all(text, replacement);
  return out ? std::move(*out) : std::string(text);
}

std::string markdown_to_plain_text(std::string_view input) {
  std::string text(input);
  // Fenced blocks keep their code without the fences and trailing line feeds.
  auto fenced = compiled(R"((?s)```[^\n]*\n(.*?)```)").replace_each(text, [](std::string_view s, const core::RegexMatch& m, std::string& out) {
    std::string_view code = m.text(s, 1);
    while (!code.empty() && code.back() == '\n') code.remove_suffix(1);
    out.append(code);
  });
  if (fenced) text = std::move(*fenced);
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {R"(`([^`]+)`)", "${1}"},
      {R"(!\[([^\]]*)\]\([^)]*\))", "${1}"},
      {R"(\[([^\]]+)\]\([^)]*\))", "${1}"},
      {R"((?m)^#{1,6}\s+)", ""},
      {R"((?m)^>\s?)", ""},
      // Rules go before the emphasis steps, which would read "***" as an
      // italic "*" and then as a bullet.
      {R"((?m)^\s*(?:-{3,}|\*{3,}|_{3,})\s*$)", ""},
      {R"(\*\*(\S(?:[^*]*?\S)?)\*\*)", "${1}"},
      {R"((?m)(^|[^\w])__(\S(?:[^_]*?\S)?)__([^\w]|$))", "${1}${2}${3}"},
      {R"((?m)(^|[^\w*])\*(\S(?:[^*]*?\S)?)\*([^\w*]|$))", "${1}${2}${3}"},
      {R"((?m)(^|[^\w_])_(\S(?:[^_]*?\S)?)_([^\w_]|$))", "${1}${2}${3}"},
      {R"(~~(.*?)~~)", "${1}"},
      {R"((?m)^(\s*)[-*+]\s+)", "${1}\u2022 "},
      {R"(\n{3,})", "\n\n"},
  };
  for (const auto& [pattern, replacement] : kSteps) text = markdown_replace_all(text, pattern, replacement);
  return std::string(core::text::trim(text));
}

}  // namespace quelby::notes
