/*
 * Ranks live notes against a search text by plain substring and word matches, without an index.
 * The text becomes a lower-case phrase, a list of words and the pairs of neighbouring words, and a
 * note's score adds up what each of them hits. Blank text lists the newest notes, and text without
 * usable words falls back to finding the phrase, newest first. The ranking passes pointers into
 * the caller's notes, which must stay in place until the results are moved or copied out.
 */
#include "notes/search/keyword_search.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {
namespace {

// Lower case, like the words tested against it. The size must match the list: a larger one would
// leave empty entries at the end.
constexpr std::array<std::string_view, 35> kStopWords = {
    "a",  "an",   "and",  "are", "as", "at",   "be",    "but",   "by",   "for",  "from", "how",
    "i",  "if",   "in",   "into", "is", "it",  "me",    "my",    "of",   "on",   "or",   "our",
    "s",  "so",   "that", "the", "their", "this", "to", "we", "with", "you", "your"};

bool is_stop_word(std::string_view w) {
  return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
}

std::string lower(std::string_view s) { return core::text::to_lower_or_same(s); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Matches do not overlap: "aa" in "aaaaa" counts 2. Counting stops at `cap`.
std::size_t occurrences(std::string_view hay, std::string_view needle, std::size_t cap) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos && n < cap; at = hay.find(needle, at + needle.size()))
    ++n;
  return n;
}

// The origin names a word can point at.
bool names_origin(std::string_view word, NoteSource source) {
  // The whole word must match, so "meetings" names no origin.
  switch (source) {
    case NoteSource::Dictation:
      return word == "voice" || word == "dictation";
    case NoteSource::Agent:
      return word == "agent";
    case NoteSource::Meeting:
      return word == "meeting";
    case NoteSource::Manual:
      return word == "manual";
  }
  return false;
}

// Byte-wise, greater first; stable sorts keep store order among equals.
bool newer(const Note& a, const Note& b) { return a.updated_at > b.updated_at; }

}  // namespace

// Order and repeats are kept: neighbours form the pairs, and a word typed twice scores twice. "The
// Q3-budget" gives "q3" and "budget".
std::vector<std::string> keyword_query_words(std::string_view trimmed) {
  std::vector<std::string> words;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) {
      std::string w = lower(piece);
      // The length is in bytes, so a lone ASCII letter is dropped while a single letter of two
      // UTF-8 bytes stays.
      if (w.size() >= 2 && !is_stop_word(w)) words.push_back(std::move(w));
    }
    piece.clear();
  };
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    std::size_t start = pos;
    // Moves `pos` past the character, so the piece takes over all its bytes.
    char32_t c = core::text::next_char(trimmed, pos);
    if (core::text::is_alphanumeric(c))
      piece.append(trimmed.substr(start, pos - start));
    else
      flush();
  }
  // The last word has no separator after it to flush it.
  flush();
  return words;
}

// Phrase, words and pairs must already be lower case; only the note's side is lowered here. For
// "budget plan", a manual note titled "Budget plan" with the content "the plan" and no tags scores
// 42 for the phrase, 18 for each title word, 4 for "plan" in the content and 14 for the pair: 96.
std::int64_t keyword_score_note(const Note& note, std::string_view phrase, const std::vector<std::string>& words,
                                const std::vector<std::string>& pairs) {
  const std::string title = lower(note.title);
  const std::string content = lower(note.content);
  std::vector<std::string> tags;
  tags.reserve(note.tags.size());
  for (const auto& t : note.tags) tags.push_back(lower(t));
  const auto title_tokens = core::text::split_whitespace(title);

  std::int64_t score = 0;
  if (contains(title, phrase)) score += 42;
  if (contains(content, phrase)) score += 24;
  if (std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return contains(t, phrase); })) score += 28;
  for (const auto& w : words) {
    // Title tokens are split at whitespace only, so "budget:" in a title earns "budget" the 12 of
    // a substring, not 18.
    if (std::find(title_tokens.begin(), title_tokens.end(), w) != title_tokens.end())
      score += 18;
    else if (contains(title, w))
      score += 12;
    if (std::find(tags.begin(), tags.end(), w) != tags.end())
      score += 16;
    else if (std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return contains(t, w); }))
      score += 10;
    // At most 20 points per word, so a long note cannot win by repetition alone.
    score += 4 * static_cast<std::int64_t>(occurrences(content, w, 5));
    if (names_origin(w, note.source)) score += 8;
  }
  for (const auto& p : pairs) {
    if (contains(title, p)) score += 14;
    if (contains(content, p)) score += 8;
  }
  return score;
}

namespace {

// The ranking over notes that stay where they are; at most `limit`.
std::vector<const Note*> keyword_rank(std::vector<const Note*> kept, std::string_view text, std::size_t limit) {
  if (limit == 0) return {};
  auto newest_first = [&](std::vector<const Note*> notes) {
    std::stable_sort(notes.begin(), notes.end(), [](const Note* a, const Note* b) { return newer(*a, *b); });
    if (notes.size() > limit) notes.resize(limit);
    return notes;
  };
  const std::string_view trimmed = core::text::trim(text);
  if (trimmed.empty()) return newest_first(std::move(kept));

  const std::string phrase = lower(trimmed);
  const auto words = keyword_query_words(trimmed);
  // Happens for texts such as "C++" or "to be", whose parts are all too short or stop words; the
  // phrase is then sought as typed, apart from case.
  if (words.empty()) {
    std::vector<const Note*> hits;
    for (const Note* n : kept) {
      bool hit = contains(lower(n->title), phrase) || contains(lower(n->content), phrase) ||
                 std::any_of(n->tags.begin(), n->tags.end(),
                             [&](const std::string& t) { return contains(lower(t), phrase); });
      if (hit) hits.push_back(n);
    }
    return newest_first(std::move(hits));
  }
  // Joined by one space whatever stood between the words: "q3-budget" also finds "q3 budget".
  // Dropped stop words leave their neighbours paired.
  std::vector<std::string> pairs;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) pairs.push_back(words[i] + " " + words[i + 1]);

  struct Entry {
    std::int64_t score;
    const Note* note;
  };
  std::vector<Entry> entries;
  for (const Note* n : kept) {
    // No recency bonus: a note that matches nothing must stay out.
    std::int64_t s = keyword_score_note(*n, phrase, words, pairs);
    if (s >= 1) entries.push_back({s, n});
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.score != b.score) return a.score > b.score;
    return newer(*a.note, *b.note);
  });
  std::vector<const Note*> out;
  for (std::size_t i = 0; i < entries.size() && out.size() < limit; ++i) out.push_back(entries[i].note);
  return out;
}

// The pointers refer to elements of `notes`, which must outlive them and not be resized. Without a
// notebook id, notes of all notebooks are kept.
std::vector<const Note*> live_in(const std::vector<Note>& notes, std::optional<std::string_view> notebook_id) {
  std::vector<const Note*> kept;
  for (const auto& n : notes)
    if (n.live() && (!notebook_id || n.notebook_id == *notebook_id)) kept.push_back(&n);
  return kept;
}

}  // namespace

std::vector<Note> notes_keyword_search(std::vector<Note> store_notes, std::string_view text,
                                       std::optional<std::string_view> notebook_id, std::size_t limit) {
  std::vector<Note> out;
  // The ranking is complete before the first move and holds each note once, so no emptied note is
  // read. The index leads back to the non-const element, as a const pointer could only be copied
  // from.
  for (const Note* n : keyword_rank(live_in(store_notes, notebook_id), text, limit))
    out.push_back(std::move(store_notes[static_cast<std::size_t>(n - store_notes.data())]));
  return out;
}

std::vector<Note> notes_keyword_search(const NotesFile& file, std::string_view text,
                                       std::optional<std::string_view> notebook_id, std::size_t limit) {
  // Under the notes lock: only the answered notes are copied.
  std::vector<Note> out;
  // Ranking and copying both finish inside the callback, since the pointers refer into the store
  // and must not leave it.
  file.read([&](const NotesStore& store) {
    for (const Note* n : keyword_rank(live_in(store.notes, notebook_id), text, limit)) out.push_back(*n);
  });
  return out;
}

}  // namespace quelby::notes
