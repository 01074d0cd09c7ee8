#pragma once
// Turns outside text (error messages, server replies, crash messages, command
// lines) into a form fit for the log: one line, no credentials, no server or
// file addresses, no source locations, and at most 240 characters.
// Every function here is safe to call from any thread and never fails.
// Ill-formed UTF-8 is read with U+FFFD in place of each bad subsequence.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::core {

inline constexpr std::size_t kLogTextLimit = 240;

// White-space normalisation, the redaction rules, then the 240-character cut.
std::string redact_for_log(std::string_view text);

// White-space normalisation and the redaction rules only; the log facility
// applies this to every message and field value.
std::string redact_secrets(std::string_view text);

// At most `limit` characters (Unicode scalar values); a longer text keeps its
// first limit-3 characters followed by "...". Never splits a character.
// A limit below 3 leaves room only for full stops.
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

struct CharWordCounts {
  std::uint64_t chars = 0;  // Unicode scalar values
  std::uint64_t words = 0;  // maximal runs of non-white-space characters
  bool operator==(const CharWordCounts&) const = default;
};
CharWordCounts count_chars_and_words(std::string_view text);

// Display wrappers: the value's own display text, redacted.
std::string redact_error_display(const Error& error);
std::string redact_str_display(std::string_view text);

template <class E>
  requires requires(const E& e) {
    { e.what() } -> std::convertible_to<std::string_view>;
  }
std::string redact_display(const E& e) {
  return redact_for_log(std::string_view(e.what()));
}

}  // namespace quelby::core
