/*
 * Rescues the usable parts of a reply that cannot be taken whole. Both texts are cut into
 * sentences, each sentence becomes a set of word ids, and a dynamic-programming table finds the
 * best-scoring alignment. Walking that table backwards gives chunks, and the guards decide chunk
 * by chunk whether the reply or the dictation is used. The joined result must then pass the full
 * guard check against the whole dictation, or nothing is returned.
 */
#include "llm/sentence_splice.h"

#include <algorithm>
#include <unordered_map>

#include "core/log.h"
#include "core/text.h"
#include "llm/output_guards.h"

namespace quelby::llm {
namespace {

namespace tx = core::text;

constexpr std::string_view kSentenceSpliceLog = "quelby_lib::llm";
// Shorter dictations, in words or in sentences, are not spliced at all.
constexpr std::size_t kMinWords = 40;
constexpr std::size_t kMinSentences = 3;
// Charged for each sentence left without a partner. It is higher than kMerge, so joining two
// neighbours is preferred to dropping one when the words fit.
constexpr double kSkip = 0.25;
constexpr double kMerge = 0.1;

// Distinct words as sorted ids, so the table's many comparisons are merges
// of small integer lists rather than string hashing.
using WordSet = std::vector<std::uint32_t>;

// Numbers words in order of first sight. Ids mean nothing outside the Interner that gave them, so
// sets to be compared must come from the same one.
class Interner {
public:
  WordSet set_of(std::string_view text) {
    WordSet out;
    for (auto& w : lowercase_words(text)) {
      // The size is read before the insertion, so the first new word gets 0; a known word keeps
      // its old id.
      auto [it, added] = ids_.try_emplace(std::move(w), static_cast<std::uint32_t>(ids_.size()));
      out.push_back(it->second);
    }
    // Sorted and free of duplicates, as dice and set_union both require.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

private:
  std::unordered_map<std::string, std::uint32_t> ids_;
};

WordSet set_union(const WordSet& a, const WordSet& b) {
  WordSet out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Overlap from 0 to 1: {1,2,3} against {2,3,4} shares two ids and gives 2*2/6, about 0.67. The
// empty cases are settled first, which also keeps the division from being 0/0.
double dice(const WordSet& a, const WordSet& b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t both = 0;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++both;
      ++i;
      ++j;
    }
  }
  return 2.0 * static_cast<double>(both) / static_cast<double>(a.size() + b.size());
}

bool ends_sentence(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

// Half-open ranges: dictation sentences [i0, i1) and reply sentences [j0, j1). One of the two may
// be empty, never both.
struct Chunk {
  std::size_t i0, i1, j0, j1;
};

// True when the reply's side `o` must not replace the dictation's side `p`. A self-corrected
// dictation skips the short-token guard, and the paraphrase guard is told of it.
bool chunk_trips(std::string_view p, std::string_view o, bool self_corrected, bool last) {
  if (guard_dropped_line_breaks(p, o) || guard_dropped_question(p, o) || guard_dropped_prohibition(p, o)) return true;
  if (last) {
    if (guard_dropped_preserved_word(p, o)) return true;
  } else {
    // An ok at the end of an inner chunk is not the end of the dictation.
    if (guard_dropped_preserved_word(std::string(p) + " zz", std::string(o) + " zz")) return true;
  }
  if (!self_corrected && guard_protected_short_token(p, o)) return true;
  return guard_added_content_word(p, o) || guard_paraphrase(p, o, self_corrected);
}

}  // namespace

std::vector<TextSegment> split_sentences_with_breaks(std::string_view text) {
  std::vector<TextSegment> out;
  std::size_t start = 0;
  std::size_t pos = 0;
  // Closes the sentence at `end`, counts the line feeds in the white space after it and moves both
  // `start` and `pos` beyond that space. White space alone makes no segment.
  const auto emit = [&](std::size_t end) {
    const std::string_view sentence = tx::trim(text.substr(start, end - start));
    std::size_t after = end;
    std::size_t breaks = 0;
    while (after < text.size()) {
      std::size_t next = after;
      const char32_t c = tx::next_char(text, next);
      if (!tx::is_space(c)) break;
      breaks += c == U'\n';
      after = next;
    }
    if (!sentence.empty()) {
      out.push_back({sentence, breaks});
    } else if (!out.empty()) {
      out.back().breaks_after = std::max(out.back().breaks_after, breaks);
    }
    start = pos = after;
  };
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = tx::next_char(text, next);
    if (c == U'\n') {
      // A line feed ends a sentence even without punctuation. Stopping before it lets emit count
      // it: "a\n\nb" gives "a" with 2 breaks, then "b" with 0.
      emit(pos);
    } else if (ends_sentence(c)) {
      std::size_t peek = next;
      // A mark counts only before white space or the end of the text, so "3.14" stays whole and
      // "Wait... no" is cut after the third dot.
      if (next >= text.size() || tx::is_space(tx::next_char(text, peek))) {
        emit(next);
      } else {
        pos = next;
      }
    } else {
      pos = next;
    }
  }
  // Text after the last end mark still forms a sentence.
  if (const auto rest = tx::trim(text.substr(std::min(start, text.size()))); !rest.empty()) out.push_back({rest, 0});
  return out;
}

std::string join_segments(const std::vector<TextSegment>& segments, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to && k < segments.size(); ++k) {
    out.append(segments[k].text);
    if (k + 1 < to) {
      if (segments[k].breaks_after == 0) {
        out.push_back(' ');
      } else {
        out.append(segments[k].breaks_after, '\n');
      }
    }
  }
  return out;
}

double word_set_dice(std::string_view a, std::string_view b) {
  Interner words;
  // One Interner for both texts, or equal words would not get equal ids.
  return dice(words.set_of(a), words.set_of(b));
}

std::optional<std::string> salvage_splice(std::string_view dictation, std::string_view candidate, bool self_corrected) {
  if (tx::count_words(dictation) < kMinWords) return std::nullopt;
  const auto P = split_sentences_with_breaks(dictation);
  const auto O = split_sentences_with_breaks(candidate);
  if (P.size() < kMinSentences || O.empty()) return std::nullopt;
  const std::size_t n = P.size();
  const std::size_t m = O.size();

  Interner words;
  std::vector<WordSet> ps, os, pp, oo;  // single sentences and each with its predecessor
  for (const auto& s : P) ps.push_back(words.set_of(s.text));
  for (const auto& s : O) os.push_back(words.set_of(s.text));
  pp.resize(n);
  oo.resize(m);
  // Entry i covers sentences i-1 and i. Entry 0 stays empty and is not read, since the
  // two-sentence steps start at index 2 of the table.
  for (std::size_t i = 1; i < n; ++i) pp[i] = set_union(ps[i - 1], ps[i]);
  for (std::size_t j = 1; j < m; ++j) oo[j] = set_union(os[j - 1], os[j]);

  const std::size_t w = m + 1;
  // Cell (i, j) of S holds the best score for the first i dictation and first j reply sentences; B
  // holds the step that reached it.
  std::vector<double> S((n + 1) * w, 0.0);
  std::vector<unsigned char> B((n + 1) * w, 0);
  const auto at = [w](std::size_t i, std::size_t j) { return i * w + j; };
  for (std::size_t j = 1; j <= m; ++j) {
    S[at(0, j)] = S[at(0, j - 1)] - kSkip;
    B[at(0, j)] = 5;
  }
  for (std::size_t i = 1; i <= n; ++i) {
    S[at(i, 0)] = S[at(i - 1, 0)] - kSkip;
    B[at(i, 0)] = 4;
  }
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      // Steps: 1 pairs one with one, 2 one dictation sentence with two of the reply, 3 two with
      // one, 4 leaves a dictation sentence alone, 5 a reply sentence. An eight-word sentence split
      // into two equal halves, all words distinct, scores 1.0 - 0.1 = 0.9 by step 2, against 0.67
      // - 0.25 = 0.42 for pairing one half and skipping the other.
      double best = S[at(i - 1, j - 1)] + dice(ps[i - 1], os[j - 1]);
      unsigned char step = 1;
      const auto consider = [&](double score, unsigned char s) {
        // Strictly greater, so a tie keeps the step tried earlier, the plain pair first.
        if (score > best) {
          best = score;
          step = s;
        }
      };
      if (j >= 2) consider(S[at(i - 1, j - 2)] + dice(ps[i - 1], oo[j - 1]) - kMerge, 2);
      if (i >= 2) consider(S[at(i - 2, j - 1)] + dice(pp[i - 1], os[j - 1]) - kMerge, 3);
      consider(S[at(i - 1, j)] - kSkip, 4);
      consider(S[at(i, j - 1)] - kSkip, 5);
      S[at(i, j)] = best;
      B[at(i, j)] = step;
    }
  }

  std::vector<Chunk> chunks;
  // Follows the steps back from the full texts to (0, 0). Each step lowers i or j, and the filled
  // borders keep both from going below zero.
  for (std::size_t i = n, j = m; i > 0 || j > 0;) {
    Chunk c{i, i, j, j};
    switch (B[at(i, j)]) {
      case 1: c.i0 = i - 1; c.j0 = j - 1; break;
      case 2: c.i0 = i - 1; c.j0 = j - 2; break;
      case 3: c.i0 = i - 2; c.j0 = j - 1; break;
      case 4: c.i0 = i - 1; break;
      default: c.j0 = j - 1; break;
    }
    chunks.push_back(c);
    i = c.i0;
    j = c.j0;
  }
  std::reverse(chunks.begin(), chunks.end());

  std::string spliced;
  std::size_t restored = 0;
  const std::size_t k = chunks.size();
  for (std::size_t idx = 0; idx < k; ++idx) {
    const Chunk& c = chunks[idx];
    const std::string p = join_segments(P, c.i0, c.i1);
    const std::string o = join_segments(O, c.j0, c.j1);
    std::string_view use;
    // The reply dropped these sentences: they are put back and count as restored.
    if (o.empty()) {
      use = p;
      ++restored;
    } else if (p.empty()) {
      // A sentence found only in the reply is taken without a chunk check; the guard check on the
      // whole splice still covers it.
      use = o;
    } else if (tx::trim(o).empty() || chunk_trips(p, o, self_corrected, idx + 1 == k)) {
      use = p;
      ++restored;
    } else {
      use = o;
    }
    if (use.empty()) continue;
    if (!spliced.empty()) {
      // The larger number of line feeds before this chunk in either text wins, so a paragraph
      // break from the reply or the dictation survives.
      std::size_t breaks = 0;
      if (c.i0 >= 1) breaks = P[c.i0 - 1].breaks_after;
      if (c.j0 >= 1) breaks = std::max(breaks, O[c.j0 - 1].breaks_after);
      if (breaks == 0) {
        spliced.push_back(' ');
      } else {
        spliced.append(breaks, '\n');
      }
    }
    spliced.append(use);
  }
  if (tx::trim(spliced).empty()) return std::nullopt;
  // Gives up when more than three quarters were restored: 3 of 4 passes (12 > 12 is false), 4 of 5
  // does not (16 > 15).
  if (4 * restored > 3 * k) {
    core::log::warn(kSentenceSpliceLog, "[Quelby] Salvage bailed: {}/{} chunks needed restore \xE2\x80\x94 candidate globally unfaithful",
                    restored, k);
    return std::nullopt;
  }
  core::log::info(kSentenceSpliceLog, "[Quelby] Salvage spliced: {}/{} chunks restored from the original", restored, k);
  // Chunks that pass one by one can still fail together, so the whole text is checked again.
  if (const auto code = llm_output_guard_check(dictation, spliced, self_corrected)) {
    core::log::warn(kSentenceSpliceLog, "[Quelby] Salvage splice still trips guard '{}'; falling back to full revert", *code);
    return std::nullopt;
  }
  return spliced;
}

}  // namespace quelby::llm
