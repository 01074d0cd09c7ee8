/*
 * Answers note searches in two ways: a substring search through the whole store, trash included,
 * and a word ranking over the live notes. Both compare lower-cased copies of the query and the
 * note, so case does not matter. The ranking splits the query into words, scores each live note
 * against the words and the whole query, drops the zero scores and sorts stably. Nothing is kept
 * between calls.
 */
#include "notes/ranked_search.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "core/text.h"
#include "notes/live_queries.h"

namespace quelby::notes {

namespace {

constexpr std::array<std::string_view, 35> kStopWords = {
    "a",  "an", "and", "are", "as",   "at",   "be", "but", "by", "for",  "from",  "how",
    "i",  "if", "in",  "into", "is",  "it",   "me", "my",  "of", "on",   "or",    "our",
    "s",  "so", "that", "the", "their", "this", "to", "we", "with", "you", "your"};

bool in_notebook(const Note& n, std::optional<std::string_view> notebook_id) {
  return !notebook_id || n.notebook_id == *notebook_id;
}

void newest_first(std::vector<Note>& notes) {
  // The stamps are compared as stored, as text, which agrees with their numeric order while they
  // have the same number of digits. Equal stamps keep the store's order.
  std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.updated_at > b.updated_at; });
}

// Counts without overlap: "aa" is found twice in "aaaa". The needle must not be empty, since the
// search position would then never advance; the ranking passes words of at least two bytes.
std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// 0..2 from the day of the last update; 0 when it is no plain number.
int recency_term(std::string_view updated_at) {
  std::uint64_t secs = 0;
  const auto* end = updated_at.data() + updated_at.size();
  auto [p, ec] = std::from_chars(updated_at.data(), end, secs);
  if (ec != std::errc() || p != end || updated_at.empty()) return 0;
  return static_cast<int>((secs / 86'400) % 3);
}

// Lets a query word that names where a note came from count for it: "voice" matches a dictated
// note even when its text never says so.
bool kind_word(std::string_view word, NoteSource source) {
  switch (source) {
    case NoteSource::Dictation: return word == "dictation" || word == "voice";
    case NoteSource::Agent: return word == "agent";
    case NoteSource::Meeting: return word == "meeting";
    case NoteSource::Manual: return word == "manual";
  }
  return false;
}

// A note's lower-cased texts, made once per note so that scoring many words does not lower them
// again.
struct Lowered {
  std::string title;
  std::string content;
  std::vector<std::string> tags;
};

Lowered lowered(const Note& n) {
  Lowered l{notes_lower(n.title), notes_lower(n.content), {}};
  for (const auto& t : n.tags) l.tags.push_back(notes_lower(t));
  return l;
}

bool any_tag_contains(const Lowered& l, std::string_view needle) {
  return std::any_of(l.tags.begin(), l.tags.end(), [&](const std::string& t) { return t.find(needle) != std::string::npos; });
}

// Adds up whole-query, word and pair matches. For "budget plan" against the title "budget plan"
// and the content "the budget", with no tags, the query in the title gives 42, "budget" 18 + 4,
// "plan" 18 and the pair 14: 96 before the recency term.
int score_note(const Note& n, const Lowered& l, std::string_view query, const std::vector<std::string>& words) {
  int score = 0;
  const bool in_title = l.title.find(query) != std::string::npos;
  const bool in_content = l.content.find(query) != std::string::npos;
  if (in_title && in_content) score += 66;
  else if (in_title) score += 42;
  else if (in_content) score += 24;
  if (any_tag_contains(l, query)) score += 28;
  const auto title_words = core::text::split_whitespace(l.title);
  for (const auto& w : words) {
    if (std::find(title_words.begin(), title_words.end(), std::string_view(w)) != title_words.end()) score += 18;
    else if (l.title.find(w) != std::string::npos) score += 12;
    if (std::find(l.tags.begin(), l.tags.end(), w) != l.tags.end()) score += 16;
    else if (any_tag_contains(l, w)) score += 10;
    // Four points per occurrence, capped at 20: the fifth occurrence reaches the cap, and a long
    // note that repeats the word gains no more.
    score += static_cast<int>(std::min<std::size_t>(count_occurrences(l.content, w) * 4, 20));
    if (kind_word(w, n.source)) score += 8;
  }
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string pair = words[i] + " " + words[i + 1];
    if (l.title.find(pair) != std::string::npos) score += 14;
    if (l.content.find(pair) != std::string::npos) score += 8;
  }
  // Recency only orders matches: a note that matches nothing stays out.
  return score > 0 ? score + recency_term(n.updated_at) : 0;
}

}  // namespace

std::vector<Note> notes_search_notes_and_trash(const NotesFile& file, std::string_view query,
                                               std::optional<std::string_view> notebook_id) {
  if (core::text::trim(query).empty()) return notes_list_live_notes(file, notebook_id);
  const std::string needle = notes_lower(query);
  std::vector<Note> out;
  // Matches are copied out, so the result does not depend on the store once the read has ended.
  file.read([&](const NotesStore& store) {
    for (const auto& n : store.notes) {
      if (!in_notebook(n, notebook_id)) continue;
      const Lowered l = lowered(n);
      if (l.title.find(needle) != std::string::npos || l.content.find(needle) != std::string::npos ||
          any_tag_contains(l, needle))
        out.push_back(n);
    }
  });
  newest_first(out);
  return out;
}

// Repeated words stay repeated and so score repeatedly. "plan for q3-2024" gives "plan", "q3" and
// "2024": the hyphen splits, and "for" is a stop word.
std::vector<std::string> notes_rank_query_words(std::string_view lowered_query) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (cur.size() > 1 && std::find(kStopWords.begin(), kStopWords.end(), cur) == kStopWords.end())
      words.push_back(cur);
    cur.clear();
  };
  std::size_t pos = 0;
  while (pos < lowered_query.size()) {
    const std::size_t start = pos;
    // next_char moves pos past the whole character, so the append copies all its bytes.
    const char32_t c = core::text::next_char(lowered_query, pos);
    if (core::text::is_alphanumeric(c)) cur.append(lowered_query.substr(start, pos - start));
    else flush();
  }
  // The last word has no separator after it and would be lost without this call.
  flush();
  return words;
}

std::vector<Note> notes_rank_search(const NotesFile& file, std::string_view query,
                                    std::optional<std::string_view> notebook_id, std::size_t limit) {
  std::vector<Note> live = notes_list_live_notes(file, notebook_id);
  if (core::text::trim(query).empty()) {
    if (live.size() > limit) live.resize(limit);
    return live;
  }
  const std::string lq = notes_lower(query);
  const auto words = notes_rank_query_words(lq);
  // A query such as "to be" leaves no word to score, so it is matched as a plain substring, in the
  // order of the live list.
  if (words.empty()) {
    std::vector<Note> out;
    for (auto& n : live) {
      const Lowered l = lowered(n);
      if (l.title.find(lq) != std::string::npos || l.content.find(lq) != std::string::npos || any_tag_contains(l, lq))
        out.push_back(std::move(n));
      if (out.size() == limit) break;
    }
    return out;
  }
  // The pointers refer to elements of `live`, which must not grow or be reordered until the chosen
  // notes have been moved out below.
  std::vector<std::pair<int, Note*>> scored;
  for (auto& n : live) {
    const int s = score_note(n, lowered(n), lq, words);
    if (s >= 1) scored.emplace_back(s, &n);
  }
  // Notes come newest first, so a stable sort by score keeps that order on ties.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Note> out;
  for (auto& [s, n] : scored) {
    if (out.size() == limit) break;
    out.push_back(std::move(*n));
  }
  return out;
}

}  // namespace quelby::notes
