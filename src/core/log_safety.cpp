#include "core/log_safety.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/regex.h"
#include "core/text.h"

namespace quelby::core {
namespace {

struct Rule {
  const char* pattern;
  const char* replacement;
};

// Applied in this order; each rule sees the output of the ones before it.
// The unmarked eight are the base rules; the ones marked "also" catch forms
// the base rules let through (suffixed keys, ':' and quoted JSON forms, Basic
// credentials) and are placed so that they never change what the base rules
// make of a text.
constexpr Rule kRules[] = {
    {R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=-]{12,}\b)re", "Bearer [redacted]"},
    // also: the credentials of an Authorization: Basic header, whatever they look like
    {R"re((?i)\b(Authorization["']?\s*[:=]\s*["']?Basic\s+)[^\s"',;]+)re", "$1[redacted]"},
    // also: Basic followed by something base64-looking (a digit, + or /, or a
    // lower-to-upper case change, so that "Basic authentication" stays)
    {R"re(\b((?i:basic)\s+)(?=[A-Za-z0-9+/]*(?:[0-9+/]|[a-z][A-Z]))[A-Za-z0-9+/]{6,}={0,2}(?![A-Za-z0-9+/=]))re",
     "$1[redacted]"},
    {R"re(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)re", "[redacted-token]"},
    {R"re(\bqby_[A-Za-z0-9._~-]{8,}\b)re", "[redacted-token]"},
    {R"re((?i)\b(auth|token|api[_-]?key|secret|password|session_id)=([A-Za-z0-9._~+/=%:-]{6,}))re", "$1=[redacted]"},
    // also: a quoted key ending in one of the words, with a quoted value of any characters
    {R"re((?i)("[A-Za-z0-9_-]*(?:auth|token|api[_-]?key|secret|password|session_id)"\s*:\s*")(?:[^"\\]|\\.)+")re",
     "$1[redacted]\""},
    // also: keys ending in one of the words (access_token, client_secret, ...),
    // joined by ':' or '=' with optional spaces and (escaped) quotes
    {R"re((?i)\b([A-Za-z0-9_-]*(?:auth|token|api[_-]?key|secret|password|session_id)(?:\\?["'])?\s*[:=]\s*(?:\\?["'])?)([A-Za-z0-9._~+/=%:-]{6,}))re",
     "$1[redacted]"},
    {R"re(\b(?:https?|wss?)://[^\s'")]+)re", "[redacted-url]"},
    {R"re((?i)\b[A-Z]:\\[^\s'")]+)re", "[redacted-path]"},
    {R"re((^|[\s=("'`:])/(?:home|Users|tmp|var|private|opt|run|mnt)/[^\s'")]+)re", "$1[redacted-path]"},
    {R"re(\b(?:[\w.-]+/)+[\w.-]+\.(?:rs|ts|tsx|js|jsx):\d+(?::\d+)?)re", "[redacted-source]"},
};

struct CompiledRule {
  Regex regex;
  const char* replacement;
};

const std::vector<CompiledRule>& rules() {
  // Compiled once, on first use, by whichever thread gets here first.
  static const std::vector<CompiledRule> compiled = [] {
    std::vector<CompiledRule> out;
    out.reserve(std::size(kRules));
    for (const auto& r : kRules) {
      auto re = Regex::compile(r.pattern);
      if (!re) {
        std::fprintf(stderr, "quelby: internal error: redaction pattern %s: %s\n", r.pattern,
                     re.error().message.c_str());
        std::abort();
      }
      out.push_back(CompiledRule{std::move(*re), r.replacement});
    }
    return out;
  }();
  return compiled;
}

}  // namespace

std::string redact_secrets(std::string_view input) {
  const auto& compiled = rules();
  std::string text = text::is_valid_utf8(input) ? text::normalize_whitespace(input)
                                                 : text::normalize_whitespace(text::to_valid_utf8(input));
  for (const auto& rule : compiled) {
    if (auto r = rule.regex.replace_all_in(text, rule.replacement); !r) {
      // Only a match limit can get here; a text we could not scan is not
      // safe to log.
      return "[redaction failed]";
    }
  }
  return text;
}

std::string redact_for_log(std::string_view text) { return truncate_with_ellipsis(redact_secrets(text), kLogTextLimit); }

std::string truncate_with_ellipsis(std::string_view input, std::size_t limit) {
  const std::string valid = text::is_valid_utf8(input) ? std::string(input) : text::to_valid_utf8(input);
  if (text::char_count_lossy(valid) <= limit) return valid;
  if (limit < 3) return std::string(limit, '.');
  std::string out(text::truncate_chars(valid, limit - 3));
  out += "...";
  return out;
}

CharWordCounts count_chars_and_words(std::string_view text) {
  return CharWordCounts{text::char_count_lossy(text), text::count_words(text)};
}

std::string redact_error_display(const Error& error) { return redact_for_log(error.message); }

std::string redact_str_display(std::string_view text) { return redact_for_log(text); }

}  // namespace quelby::core
