#pragma once
// Regular expressions over PCRE2 (UTF + UCP: \w, \d, \s and \b are
// Unicode-aware). A pattern is compiled once (JIT when the library offers it)
// and may then be used from any number of threads at the same time.
// Matching is leftmost-first (Perl semantics); find_all and replace_all take
// non-overlapping matches from left to right. A subject that is not valid
// UTF-8 gives an error value, unless the pattern was compiled to skip
// ill-formed bytes (then they are never part of a match, and no check runs).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::core {

enum class InvalidUtf8 {
  Error,    // a subject with ill-formed UTF-8 gives a Parse error
  NoMatch,  // ill-formed bytes never match; saves the check of each subject
};

struct RegexOptions {
  bool case_insensitive = false;
  InvalidUtf8 invalid_utf8 = InvalidUtf8::Error;
};

struct Span {
  std::size_t start = 0;  // byte offsets into the subject
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

struct RegexMatch {
  // groups[0] is the whole match; a group that took no part is empty.
  std::vector<std::optional<Span>> groups;

  Span whole() const { return *groups[0]; }
  // Text of group i in `subject` (empty when it took no part or is absent).
  std::string_view text(std::string_view subject, std::size_t i = 0) const;
};

// `text` with every ASCII punctuation character behind a backslash, so that
// as a pattern (or part of one) it matches exactly itself.
std::string regex_escape(std::string_view text);

class Regex {
public:
  // Error (Invalid) with PCRE2's message and offset for a bad pattern.
  static Result<Regex> compile(std::string_view pattern, RegexOptions options = {});

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // The pattern matches the whole subject.
  Result<bool> full_match(std::string_view subject) const;
  // The pattern matches somewhere in the subject.
  Result<bool> contains(std::string_view subject) const;
  // First match starting at or after byte `start` (which must be on a
  // character boundary).
  Result<std::optional<RegexMatch>> find(std::string_view subject, std::size_t start = 0) const;
  Result<std::vector<RegexMatch>> find_all(std::string_view subject) const;

  // Replaces every match. In `replacement`, $N and ${N} stand for the text of
  // group N (empty when it took no part or does not exist); every other
  // character, a lone $ included, is copied unchanged.
  Result<std::string> replace_all(std::string_view subject, std::string_view replacement) const;
  // In place; answers whether anything was replaced (text is untouched when not).
  Result<bool> replace_all_in(std::string& text, std::string_view replacement) const;

  // Replaces every match by what `fn` appends to `out`, taken as it is (no
  // group references). `subject` in the match is the text being searched.
  using Replacer = std::function<void(std::string_view subject, const RegexMatch& match, std::string& out)>;
  Result<std::string> replace_each(std::string_view subject, const Replacer& fn) const;
  Result<bool> replace_each_in(std::string& text, const Replacer& fn) const;

  std::size_t group_count() const;  // capture groups, without group 0
  const std::string& pattern() const;

private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelby::core
