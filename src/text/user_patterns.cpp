#include "text/user_patterns.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/text.h"
#include "text/rule_text.h"

namespace quelby::text {
namespace {

namespace ct = core::text;

// The compiled form of the last list seen, shared by every caller.
template <class Key, class Value>
class LastBuilt {
public:
  template <class Build>
  std::shared_ptr<const Value> get(const Key& key, Build&& build) {
    std::lock_guard lock(mu_);
    if (!value_ || key_ != key) {
      value_ = std::make_shared<const Value>(build(key));
      key_ = key;
    }
    return value_;
  }

private:
  std::mutex mu_;
  Key key_;
  std::shared_ptr<const Value> value_;
};

// A blank entry would match at every word boundary.

template <class T, class Len>
std::vector<const T*> longest_first(const std::vector<T>& items, Len len) {
  std::vector<const T*> out;
  for (const auto& item : items) out.push_back(&item);
  std::stable_sort(out.begin(), out.end(), [&](const T* a, const T* b) { return len(*a) > len(*b); });
  return out;
}

FillerPatterns build_fillers(const std::vector<std::string>& words) {
  FillerPatterns out;
  for (const auto* w : longest_first(words, [](const std::string& s) { return s.size(); })) {
    if (ct::is_blank(*w)) continue;
    if (auto re = compile_text_rule(fmt::format("(?i)\\b{}\\b,?\\s*", core::regex_escape(*w))))
      out.patterns.push_back(std::move(*re));
  }
  return out;
}

DictionaryPatterns build_dictionary(const std::vector<settings::DictionaryEntry>& entries) {
  DictionaryPatterns out;
  for (const auto& e : entries) {
    if (ct::is_blank(e.from)) continue;
    if (auto re = compile_text_rule(fmt::format("(?i)\\b{}\\b", core::regex_escape(e.from))))
      out.entries.push_back({std::move(*re), e.to});
  }
  return out;
}

SnippetPatterns build_snippets(const std::vector<settings::Snippet>& snippets) {
  SnippetPatterns out;
  std::vector<settings::Snippet> usable;
  for (const auto& s : snippets)
    if (!s.trigger.empty()) usable.push_back(s);
  if (usable.empty()) return out;
  std::string alt;
  for (const auto* s : longest_first(usable, [](const settings::Snippet& x) { return x.trigger.size(); })) {
    if (!alt.empty()) alt += '|';
    alt += core::regex_escape(s->trigger);
    // A later trigger with the same lower-case form replaces the earlier one.
    out.expansions[ct::to_lower_or_same(s->trigger)] = s->expansion;
  }
  out.pattern = compile_text_rule(fmt::format("(?i)\\b(?:{})\\b", alt));
  if (!out.pattern) out.expansions.clear();
  return out;
}

}  // namespace

std::shared_ptr<const FillerPatterns> filler_patterns(const std::vector<std::string>& words) {
  static LastBuilt<std::vector<std::string>, FillerPatterns> cache;
  return cache.get(words, build_fillers);
}

std::shared_ptr<const DictionaryPatterns> dictionary_patterns(const std::vector<settings::DictionaryEntry>& entries) {
  static LastBuilt<std::vector<settings::DictionaryEntry>, DictionaryPatterns> cache;
  return cache.get(entries, build_dictionary);
}

std::shared_ptr<const SnippetPatterns> snippet_patterns(const std::vector<settings::Snippet>& snippets) {
  static LastBuilt<std::vector<settings::Snippet>, SnippetPatterns> cache;
  return cache.get(snippets, build_snippets);
}

}  // namespace quelby::text
