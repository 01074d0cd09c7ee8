#pragma once
// The patterns built from the user's own lists (filler words, dictionary,
// snippets). Compiling hundreds of patterns for every dictation would cost
// more than the rules themselves, so each kind keeps the compiled form of the
// last list it saw and builds it again only when the list changes. Entries
// whose pattern does not compile, and blank ones, are left out.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/regex.h"
#include "settings/settings_lists.h"

namespace quelby::text {

struct FillerPatterns {
  // "(?i)\b<word>\b,?\s*", longest word first.
  std::vector<core::Regex> patterns;
};

struct DictionaryPatterns {
  struct Entry {
    core::Regex pattern;  // "(?i)\b<from>\b"
    std::string to;
  };
  std::vector<Entry> entries;  // list order
};

struct SnippetPatterns {
  std::optional<core::Regex> pattern;  // every trigger, longest first
  std::unordered_map<std::string, std::string> expansions;  // lower-cased trigger -> expansion
};

std::shared_ptr<const FillerPatterns> filler_patterns(const std::vector<std::string>& words);
std::shared_ptr<const DictionaryPatterns> dictionary_patterns(const std::vector<settings::DictionaryEntry>& entries);
std::shared_ptr<const SnippetPatterns> snippet_patterns(const std::vector<settings::Snippet>& snippets);

}  // namespace quelby::text
