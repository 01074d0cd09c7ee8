#include "core/log_safety.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/known_secrets.h"
#include "core/regex.h"
#include "core/text.h"

namespace quelby::core {
namespace {

// A rule runs only when its text holds one of its needles (ASCII, compared
// without case when `fold` is set): a cheap scan that never changes an outcome,
// since every match of the pattern contains one of them. Needles never hold
// k or s, whose caseless matches include non-ASCII letters (U+212A, U+017F),
// and start with a rare letter where they can (fewer false starts).
struct Rule {
  const char* pattern;
  const char* replacement;
  std::string_view needles[2];  // an empty one is unused
  bool fold = false;
};

// Applied in this order; each rule sees the output of the ones before it.
// The unmarked eight are the base rules; the ones marked "also" catch forms
// the base rules let through (suffixed keys, ':' and quoted JSON forms, Basic
// credentials) and are placed so that they never change what the base rules
// make of a text.
const Rule kRules[] = {
    {R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=-]{12,}\b)re", "Bearer [redacted]", {"bearer"}, true},
    // also: the credentials of an Authorization: Basic header, whatever they look like
    {R"re((?i)\b(Authorization["']?\s*[:=]\s*["']?Basic\s+)[^\s"',;]+)re", "$1[redacted]", {"zation"}, true},
    // also: Basic followed by something base64-looking (a digit, + or /, or a
    // lower-to-upper case change, so that "Basic authentication" stays)
    {R"re(\b((?i:basic)\s+)(?=[A-Za-z0-9+/]*(?:[0-9+/]|[a-z][A-Z]))[A-Za-z0-9+/]{6,}={0,2}(?![A-Za-z0-9+/=]))re",
     "$1[redacted]", {"ba"}, true},
    {R"re(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)re", "[redacted-token]", {"yJ"}},
    {R"re(\bqby_[A-Za-z0-9._~-]{8,}\b)re", "[redacted-token]", {"qby_"}},
    {R"re((?i)\b(auth|token|api[_-]?key|secret|password|session_id)=([A-Za-z0-9._~+/=%:-]{6,}))re", "$1=[redacted]",
     {"="}},
    // also: a quoted key ending in one of the words, with a quoted value of any characters
    {R"re((?i)("[A-Za-z0-9_-]*(?:auth|token|api[_-]?key|secret|password|session_id)"\s*:\s*")(?>(?:[^"\\]++|\\.)+)")re",
     "$1[redacted]\"", {"\":", "\" :"}},
    // also: keys ending in one of the words (access_token, client_secret, ...),
    // joined by ':' or '=' with optional spaces and (escaped) quotes. The
    // start of the key needs no match: the replacement keeps it anyway.
    {R"re((?i)((?:auth|token|api[_-]?key|secret|password|session_id)(?:\\?["'])?\s*[:=]\s*(?:\\?["'])?)([A-Za-z0-9._~+/=%:-]{6,}))re",
     "$1[redacted]", {":", "="}},
    // also: the language-model providers' key shapes (OpenAI and OpenRouter
    // "sk-", Anthropic "sk-ant-", Groq "gsk_", Google "AIza" keys and "ya29."
    // access tokens, AWS access key ids), after the key=value forms so those
    // read as they did
    // also: the cloud service's device tokens
    {R"re(\bqdt_[A-Za-z0-9._~-]{8,}\b)re", "[redacted-token]", {"qdt_"}},
    {R"re(\b(?:sk|gsk)[-_][A-Za-z0-9_-]{16,})re", "[redacted-key]", {"k-", "k_"}},
    {R"re(\bAIza[0-9A-Za-z_-]{30,})re", "[redacted-key]", {"AIza"}},
    {R"re(\bya29\.[0-9A-Za-z_-]{20,})re", "[redacted-token]", {"ya29."}},
    {R"re(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)re", "[redacted-key]", {"AKIA", "ASIA"}},
    {R"re(\b(?:https?|wss?)://[^\s'")]+)re", "[redacted-url]", {"://"}},
    {R"re((?i)\b[A-Z]:\\[^\s'")]+)re", "[redacted-path]", {":\\"}},
    {R"re((^|[\s=("'`:])/(?:home|Users|tmp|var|private|opt|run|mnt)/[^\s'")]+)re", "$1[redacted-path]", {"/"}},
    {R"re(\b(?:[\w.-]+/)+[\w.-]+\.(?:rs|ts|tsx|js|jsx):\d+(?::\d+)?)re", "[redacted-source]", {"/"}},
};

// `folded` is the text with A-Z lowered.
bool may_match(const Rule& rule, std::string_view text, std::string_view folded) {
  for (auto n : rule.needles)
    if (!n.empty() && (rule.fold ? folded : text).find(n) != std::string_view::npos) return true;
  return false;
}

struct CompiledRule {
  Regex regex;
  const Rule* rule;
};

const std::vector<CompiledRule>& rules() {
  // Compiled once, on first use, by whichever thread gets here first. The
  // texts are made valid UTF-8 before the rules run, so the patterns skip
  // PCRE2's own check of every subject. Never destroyed, like the log
  // facility: a thread may still log while static objects go away at exit.
  static const auto* compiled = new std::vector<CompiledRule>([] {
    std::vector<CompiledRule> out;
    out.reserve(std::size(kRules));
    for (const auto& r : kRules) {
      auto re = Regex::compile(r.pattern, {.invalid_utf8 = InvalidUtf8::NoMatch});
      if (!re) {
        std::fprintf(stderr, "quelby: internal error: redaction pattern %s: %s\n", r.pattern,
                     re.error().message.c_str());
        std::abort();
      }
      out.push_back(CompiledRule{std::move(*re), &r});
    }
    return out;
  }());
  return *compiled;
}

}  // namespace

std::string redact_secrets(std::string_view input) {
  const auto& compiled = rules();
  std::string text = text::is_valid_utf8(input) ? text::normalize_whitespace(input)
                                                 : text::normalize_whitespace(text::to_valid_utf8(input));
  // The values the program holds go first and whole, before a shape rule
  // could take part of one and leave the rest.
  if (known_secrets().occurs_in(text)) text = known_secrets().scrub(text);
  std::string folded;
  bool folded_stale = true;
  for (const auto& c : compiled) {
    if (c.rule->fold && folded_stale) {
      folded = text::ascii_lower(text);
      folded_stale = false;
    }
    if (!may_match(*c.rule, text, folded)) continue;
    auto replaced = c.regex.replace_all_in(text, c.rule->replacement);
    // Only a match limit can fail here; a text we could not scan is not safe
    // to log.
    if (!replaced) return "[redaction failed]";
    if (*replaced) folded_stale = true;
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
