/*
 * Decides whether a language model's rewrite of a dictation may replace it, and falls back to the
 * dictation when it may not. The main path trims the reply, lets some modes through untouched,
 * strips meta text and wrapping quotes, then runs a fixed sequence of guards that compare the
 * cleaned reply with the dictation. The first guard that trips names the failure; except for
 * assistant-style answers, a sentence-level splice is then tried before the reply is dropped. The
 * guards share a few word splitters and lower-case phrase tables, and they keep no state between
 * calls. A dictation in which the speaker corrects himself gets looser limits, because losing
 * words is then expected.
 */
#include "llm/output_guards.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/log.h"
#include "core/text.h"
#include "llm/providers.h"
#include "llm/sentence_splice.h"
#include "text/language_tables.h"

namespace quelby::llm {
namespace {

namespace tx = core::text;

constexpr std::string_view kOutputGuardsLog = "quelby_lib::llm";

// Words of one or two bytes are not listed because content_words drops them by length. The array
// size must match the number of entries: too many fail to compile, too few leave empty views at
// the end.
constexpr std::array<std::string_view, 74> kStopWords = {
    "the",   "and",   "but",    "for",   "are",   "was",   "were",  "with",  "that",   "this",  "from",
    "have",  "has",   "had",    "not",   "you",   "your",  "yours", "our",   "ours",   "their", "they",
    "them",  "his",   "her",    "she",   "him",   "its",   "any",   "all",   "some",   "into",  "out",
    "off",   "than",  "then",   "there", "here",  "what",  "when",  "where", "which",  "who",   "whom",
    "why",   "how",   "can",    "could", "would", "should", "will", "shall", "may",    "might", "must",
    "been",  "being", "does",   "did",   "doing", "done",  "about", "above", "below",  "again", "also",
    "just",  "very",  "really", "quite", "still", "even",  "yet",   "now"};

// Matched against text in which each run of punctuation has become one space, so entries must be
// lower case and free of punctuation; one with an apostrophe could not match.
constexpr std::string_view kSelfCorrections[] = {
    "no i mean", "i mean",  "i meant",         "or rather", "rather i mean",  "scratch that", "no wait",
    "wait no",   "let me rephrase", "or no",   "i should say", "no sorry",    "sorry i mean"};

// Entries must be lower case, since they are searched for in a lower-cased prefix, and must end in
// an ASCII character so that the cut falls on a character boundary.
constexpr std::string_view kPreambles[] = {
    "here is the cleaned text:",    "here's the cleaned text:",    "here is the corrected text:",
    "here's the corrected text:",   "here is the corrected version:", "here's the corrected version:",
    "here is the cleaned-up text:", "here's the cleaned-up text:", "here is the cleaned up text:",
    "here's the cleaned up text:",  "here is the cleaned version:", "here's the cleaned version:",
    "here is the polished text:",   "here's the polished text:",   "here is the improved text:",
    "here's the improved text:",    "here is the rewritten text:", "here's the rewritten text:",
    "cleaned text:",                "corrected text:",             "corrected version:",
    "improved text:",               "polished text:",              "rewritten text:",
    "**cleaned text:**",            "**cleaned text**:",           "**corrected text:**",
    "**corrected text**:"};

// Tested only at the very start of the candidate. The comma in "sure," keeps a sentence such as
// "Sure thing" from matching.
constexpr std::string_view kAssistantOpeners[] = {
    "i'd be happy to", "i would be happy to", "i can help", "i'll help",   "i will help",
    "i'm happy to",    "i am happy to",       "sure,",      "of course,",  "certainly,",
    "here's",          "here is",             "let me help", "to answer your question"};

// Unlike the openers, these count wherever they stand in the candidate.
constexpr std::string_view kHelpSeeking[] = {
    "can you provide more details", "could you provide more details", "please provide more details",
    "i need more information",      "i would need more information",  "i'd need more information",
    "i'm not sure what's wrong",    "i am not sure what's wrong",     "i've tried",
    "i have tried"};

// The trailing space makes each entry a whole word: "is " matches "is it ready" but not "island".
constexpr std::string_view kQuestionStarters[] = {"why ", "way ", "how ",    "what ",  "where ", "when ",
                                                  "who ", "can ", "could ",  "would ", "should ", "do ",
                                                  "does ", "did ", "is ",    "are "};
constexpr std::string_view kRequestPhrases[] = {"can you ", "could you ", "would you "};
// Consulted only when the dictation itself looks like a question or a request, because these
// phrases are weaker evidence than the tables above.
constexpr std::string_view kAnswerPhrases[] = {"provide more details", "more information", "i can help",
                                               "i'd be happy"};
constexpr std::string_view kFirstPerson[] = {"i", "im", "me", "my", "i'm", "i'd", "i'll", "i've"};
constexpr std::string_view kSecondPerson[] = {"you", "your", "youre", "yours", "you're", "you'll", "you've"};
constexpr std::string_view kPreservedWords[] = {"actually", "okay", "ok"};
constexpr std::string_view kUnitWords[] = {"khz", "mhz", "ghz", "fps", "ms", "db", "kb", "mb", "gb", "tb", "hz"};

// Appended to the guard's code when a splice succeeds, so an exact comparison with the plain code
// does not match a salvaged result.
constexpr std::string_view kSalvaged = "_salvaged";

// Takes a built-in array by reference so that its length is deduced; kStopWords is a std::array
// and therefore has its own lookup. The match is exact, so callers pass lower-cased words.
template <std::size_t N>
bool one_of(std::string_view w, const std::string_view (&table)[N]) {
  return std::find(std::begin(table), std::end(table), w) != std::end(table);
}

bool is_stop_word(std::string_view w) {
  return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
}

bool ascii_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Plain ASCII input takes the ASCII routine; a single byte of 0x80 or above sends the whole string
// to the other one.
std::string lower(std::string_view s) { return ascii_only(s) ? tx::ascii_lower(s) : tx::to_lower_or_same(s); }

// Maximal runs of alphanumeric characters (and the ASCII apostrophe when
// `apostrophes`), as views into `text`.
template <class Fn>
void for_each_run(std::string_view text, bool apostrophes, Fn&& fn) {
  // The offset is saved before next_char moves on, so a run ends just before the character that
  // broke it. For "ab-c" the callback gets "ab" and then "c".
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = tx::next_char(text, pos);
    const bool in = tx::is_alphanumeric(c) || (apostrophes && c == U'\'');
    if (in && start == std::string_view::npos) start = at;
    if (!in && start != std::string_view::npos) {
      fn(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  // A run that reaches the end of the text has no following character to close it, so it is
  // reported here.
  if (start != std::string_view::npos) fn(text.substr(start));
}

template <std::size_t N>
bool has_person_word(std::string_view text, const std::string_view (&table)[N]) {
  bool found = false;
  for_each_run(text, true, [&](std::string_view run) {
    // The longest entries in both tables, such as "you're", have six bytes, so longer runs are
    // skipped without being lower-cased. Raise the limit if a longer word is added.
    if (!found && run.size() <= 6) found = one_of(lower(run), table);
  });
  return found;
}

std::size_t count_byte(std::string_view s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Lets "don't" and "dont" compare as the same word.
std::string without_apostrophes(std::string_view w) {
  std::string out;
  for (char c : w)
    if (c != '\'') out.push_back(c);
  return out;
}

// Counts distinct words, so repeats on either side change nothing: a = {red, car, red} and b =
// {car, car} give 1, with 2 stored in distinct_a. The sets hold views into a and b, which must
// stay unchanged until the function returns.
std::size_t distinct_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b,
                             std::size_t* distinct_a) {
  std::unordered_set<std::string_view> sa(a.begin(), a.end());
  std::unordered_set<std::string_view> sb(b.begin(), b.end());
  std::size_t both = 0;
  for (auto w : sa) both += sb.count(w);
  *distinct_a = sa.size();
  return both;
}

// Each phrase completes the log sentence "because it ...". The last return serves the paraphrase
// code and also any code not listed above it.
std::string_view reason_words(std::string_view code) {
  if (code == kGuardDropsLineBreak) return "removed user-inserted line breaks";
  if (code == kGuardAssistantAnswer) return "looked like an assistant answer";
  if (code == kGuardDroppedQuestion) return "dropped a dictated question";
  if (code == kGuardDroppedProhibition) return "dropped a dictated prohibition";
  if (code == kGuardDropsPreservedWord) return "dropped a preserved dictation word";
  if (code == kGuardProtectedShortToken) return "changed a protected acronym/unit";
  if (code == kGuardAddedContentWord) return "added content words not present in the dictation";
  return "diverged too far from the dictation (paraphrase or rewrite)";
}

// One lower-cased character per source character, with where each started,
// so a cut found in the lower-cased copy lands on a boundary of the source.
struct LoweredPrefix {
  std::string text;
  // Ascending, and closed by one extra entry for the end of the prefix, so a binary search can map
  // a cut at the very end too.
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // (offset in text, offset in source)
};

// Lower-casing can change a character's byte length, so offsets in the copy cannot be used on the
// source directly. The loop stops once want_bytes is reached, and the last character may carry the
// text slightly past it.
LoweredPrefix lowered_prefix(std::string_view source, std::size_t want_bytes) {
  LoweredPrefix out;
  std::size_t pos = 0;
  while (pos < source.size() && out.text.size() < want_bytes) {
    const std::size_t at = pos;
    tx::next_char(source, pos);
    out.starts.emplace_back(out.text.size(), at);
    out.text += lower(source.substr(at, pos - at));
  }
  out.starts.emplace_back(out.text.size(), pos);
  return out;
}

// Clears what is left between a preamble and the real text. In "**Here is the cleaned text:**
// Hello" the cut falls after the colon, and the asterisks and the space are skipped to reach
// "Hello".
bool skippable_after_preamble(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'*': case U'-': case U':': case U'`': case U'\u2014': case U'\u201C': case U'\u201D':
      return true;
    default:
      return tx::is_space(c);
  }
}

}  // namespace

// Splits at apostrophes, so "don't" yields "don" and "t". Order and duplicates are kept, which the
// callers that look at neighbours or the last word rely on.
std::vector<std::string> lowercase_words(std::string_view text) {
  std::vector<std::string> out;
  for_each_run(text, false, [&](std::string_view run) { out.push_back(lower(run)); });
  return out;
}

// Keeps apostrophes inside words but trims them from the ends, so 'hello' in single quotes gives
// hello. Duplicates stay in the result.
std::vector<std::string> content_words(std::string_view text) {
  std::vector<std::string> out;
  for_each_run(text, true, [&](std::string_view run) {
    std::string w = lower(run);
    const auto first = w.find_first_not_of('\'');
    // A run made only of apostrophes has nothing to keep, and the substring below needs a valid
    // start.
    if (first == std::string::npos) return;
    w = w.substr(first, w.find_last_not_of('\'') - first + 1);
    // The length is in bytes, so a single non-ASCII character of three bytes passes it.
    if (w.size() > 2 && !is_stop_word(w)) out.push_back(std::move(w));
  });
  return out;
}

// Counts "never", "don't", "dont" and "do not" alike, so switching between those forms does not
// change the total. "Don't run, never shout, do not push" gives 3.
unsigned count_prohibitions(std::string_view text) {
  std::string l = lower(text);
  for (std::string_view from : {std::string_view("don't"), std::string_view("don\u2019t")}) {
    // The contraction is rewritten first because lowercase_words would split it at the apostrophe.
    // The search resumes four bytes on, the length of "dont".
    for (std::size_t at = l.find(from); at != std::string::npos; at = l.find(from, at + 4)) l.replace(at, from.size(), "dont");
  }
  const auto words = lowercase_words(l);
  unsigned n = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "never" || words[i] == "dont") ++n;
    else if (words[i] == "do" && i + 1 < words.size() && words[i + 1] == "not") ++n;
  }
  return n;
}

bool has_first_person_word(std::string_view text) { return has_person_word(text, kFirstPerson); }
bool has_second_person_word(std::string_view text) { return has_person_word(text, kSecondPerson); }

// Reduces the dictation to lower-case words with single spaces and searches it for whole phrases:
// "No, wait, Friday" becomes " no wait friday " and contains " no wait ".
bool dictation_is_self_corrected(std::string_view dictation, std::string_view language_code) {
  // The leading space gives the first word a left border and keeps back() valid on the first pass.
  std::string norm = " ";
  std::size_t pos = 0;
  while (pos < dictation.size()) {
    const std::size_t at = pos;
    const char32_t c = tx::next_char(dictation, pos);
    if (tx::is_alphanumeric(c)) {
      norm += lower(dictation.substr(at, pos - at));
    } else if (norm.back() != ' ') {
      norm.push_back(' ');
    }
  }
  if (norm.back() != ' ') norm.push_back(' ');
  // The added spaces stop matches inside words: " or no " is not found in " more now ".
  const auto has = [&](std::string_view phrase) {
    std::string padded;
    padded.reserve(phrase.size() + 2);
    padded.append(" ").append(phrase).append(" ");
    return contains(norm, padded);
  };
  for (auto p : kSelfCorrections)
    if (has(p)) return true;
  // Without an entry for the language code, only the phrases checked above count.
  if (const auto* lang = text::smart_format_language_for_code(language_code))
    for (auto p : lang->backtracks)
      if (has(p)) return true;
  return false;
}

// Removes at most one preamble region and then one layer of matching quotes. The result may be
// empty, which the caller treats as a failure.
std::string strip_preamble_and_quotes(std::string_view reply) {
  constexpr std::size_t kMaxStart = 64;
  std::size_t longest = 0;
  for (auto p : kPreambles) longest = std::max(longest, p.size());
  // A preamble may start as late as byte 64, so the prefix must also hold the longest entry after
  // that point: 64 + 30 = 94 bytes.
  const LoweredPrefix low = lowered_prefix(reply, kMaxStart + longest);
  std::optional<std::size_t> cut_low;
  for (auto p : kPreambles) {
    const auto at = low.text.find(p);
    if (at == std::string::npos || at > kMaxStart) continue;
    // Several entries can match the same text, and the furthest end wins. "**cleaned text:**" ends
    // two bytes after "cleaned text:", so its closing asterisks go as well.
    cut_low = std::max(cut_low.value_or(0), at + p.size());
  }
  std::string_view rest = reply;
  if (cut_low) {
    // Every preamble ends in ASCII, so its end is the start of a character.
    auto it = std::lower_bound(low.starts.begin(), low.starts.end(), std::make_pair(*cut_low, std::size_t{0}));
    rest = reply.substr(it != low.starts.end() ? it->second : reply.size());
    std::size_t pos = 0;
    while (pos < rest.size()) {
      std::size_t next = pos;
      if (!skippable_after_preamble(tx::next_char(rest, next))) break;
      pos = next;
    }
    rest = rest.substr(pos);
  }
  rest = tx::trim(rest);
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"\"", "\""}, {"'", "'"}, {"`", "`"}, {"\u00AB", "\u00BB"}, {"\u2018", "\u2019"}, {"\u201C", "\u201D"}};
  if (rest.size() >= 2) {
    for (const auto& [open, close] : kPairs) {
      // The combined length check keeps a lone quote character from serving as both the opening
      // and the closing one.
      if (rest.size() >= open.size() + close.size() && rest.starts_with(open) && rest.ends_with(close)) {
        rest = tx::trim(rest.substr(open.size(), rest.size() - open.size() - close.size()));
        break;
      }
    }
  }
  return std::string(rest);
}

// Line breaks at the edges of the dictation do not count, and the candidate may have more than the
// dictation. Two breaks inside the dictation and one in the candidate trip the guard.
bool guard_dropped_line_breaks(std::string_view d, std::string_view c) {
  const std::size_t n = count_byte(tx::trim(d), '\n');
  return n > 0 && count_byte(c, '\n') < n;
}

// Looks for a reply that talks to the user instead of rewriting the words: first by fixed phrases,
// then by a change of speaker, and last by answer phrases given to a question.
bool guard_assistant_answer(std::string_view dictation, std::string_view candidate) {
  const std::string d = lower(tx::trim(dictation));
  const std::string c = lower(tx::trim(candidate));
  if (c.empty()) return false;
  for (auto p : kAssistantOpeners)
    if (c.starts_with(p)) return true;
  for (auto p : kHelpSeeking)
    if (contains(c, p)) return true;
  const bool d_first = has_first_person_word(d);
  if (has_first_person_word(c) && !d_first) return true;
  if (d_first && !has_second_person_word(d) && has_second_person_word(c)) return true;
  bool question = contains(d, "?");
  for (auto p : kQuestionStarters) question = question || d.starts_with(p);
  bool request = false;
  for (auto p : kRequestPhrases) request = request || contains(d, p);
  if (question || request)
    for (auto p : kAnswerPhrases)
      if (contains(c, p)) return true;
  return false;
}

// Compares totals of the ASCII question mark only; where the marks stand plays no part.
bool guard_dropped_question(std::string_view d, std::string_view c) {
  const std::size_t k = count_byte(d, '?');
  return k > 0 && count_byte(c, '?') < k;
}

bool guard_dropped_prohibition(std::string_view d, std::string_view c) {
  const unsigned k = count_prohibitions(d);
  return k > 0 && count_prohibitions(c) < k;
}

// Tests presence, not number: keeping one of two occurrences of "actually" is enough. The spelling
// must match too, so "ok" turned into "okay" counts as dropped.
bool guard_dropped_preserved_word(std::string_view dictation, std::string_view candidate) {
  const auto d = lowercase_words(dictation);
  const auto c = lowercase_words(candidate);
  for (auto w : kPreservedWords) {
    if (std::find(c.begin(), c.end(), w) != c.end() || std::find(d.begin(), d.end(), w) == d.end()) continue;
    // A single closing "ok" or "okay" may go: "send it ok" can become "Send it.", while "ok send
    // it" cannot. The dictation is known to contain the word here, so back() has an element to
    // return.
    const bool only_last = w != "actually" && std::count(d.begin(), d.end(), w) == 1 && d.back() == w;
    if (!only_last) return true;
  }
  return false;
}

// Collects the dictation's units, letter-digit mixes and all-capital runs, then requires each to
// appear in the candidate, ignoring case.
bool guard_protected_short_token(std::string_view dictation, std::string_view candidate) {
  std::vector<std::string> tokens;
  for_each_run(dictation, false, [&](std::string_view run) {
    const std::size_t chars = tx::char_count_lossy(run);
    if (chars < 2 || chars > 12) return;
    const std::string low = lower(run);
    bool digit = false, letter = false, lower_ascii = false, upper_ascii = false;
    for (char ch : run) {
      digit = digit || (ch >= '0' && ch <= '9');
      lower_ascii = lower_ascii || (ch >= 'a' && ch <= 'z');
      upper_ascii = upper_ascii || (ch >= 'A' && ch <= 'Z');
    }
    letter = lower_ascii || upper_ascii;
    const bool unit = one_of(low, kUnitWords);
    // "khz" qualifies as a unit, "mp3" as a mix and "API" as capitals, while "2024" and "Paris" do
    // not. Only ASCII letters are examined for case, and each token is stored once.
    if ((unit || (digit && letter) || (!lower_ascii && upper_ascii)) &&
        std::find(tokens.begin(), tokens.end(), low) == tokens.end())
      tokens.push_back(low);
  });
  if (tokens.empty()) return false;
  const auto c = lowercase_words(candidate);
  const auto found = [&](const std::string& t) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (c[i] == t) return true;
      std::string joined;
      // A token may come back split: "U.S.B." gives the words u, s and b, which join to "usb". At
      // most four neighbouring words are joined, each of up to three characters, so ordinary words
      // are rarely glued together.
      for (std::size_t k = i; k < c.size() && k < i + 4; ++k) {
        if (tx::char_count_lossy(c[k]) > 3) break;
        joined += c[k];
        if (joined.size() > t.size()) break;
        if (joined == t) return true;
      }
    }
    return false;
  };
  return !std::all_of(tokens.begin(), tokens.end(), found);
}

// Applies only when the candidate is longer than the dictation, which must have at least eight
// words and four content words. A single content word absent from the dictation then trips it,
// apart from differences in apostrophes.
bool guard_added_content_word(std::string_view d, std::string_view c) {
  const std::size_t dw = tx::count_words(d);
  const std::size_t cw = tx::count_words(c);
  if (cw <= dw || dw < 8) return false;
  const auto ci = content_words(d);
  if (ci.size() < 4) return false;
  std::unordered_set<std::string> known;
  for (const auto& w : ci) known.insert(without_apostrophes(w));
  for (const auto& w : content_words(c))
    if (!known.contains(without_apostrophes(w))) return true;
  return false;
}

// Measures how many of the dictation's distinct content words survive. Fewer than four content
// words are too few to judge, and that early return also keeps the divisor above zero.
bool guard_paraphrase(std::string_view d, std::string_view c, bool self_corrected) {
  const auto ci = content_words(d);
  if (ci.size() < 4) return false;
  const auto co = content_words(c);
  // Whole-number form of "more than one and a half times as many": with 4 content words in the
  // dictation, 6 pass (12 > 12 is false) and 7 trip (14 > 12).
  if (2 * co.size() > 3 * ci.size()) return true;
  std::size_t distinct = 0;
  const std::size_t both = distinct_overlap(ci, co, &distinct);
  const double overlap = static_cast<double>(both) / static_cast<double>(distinct);
  const std::size_t dw = tx::count_words(d);
  const std::size_t cw = tx::count_words(c);
  const double t1 = self_corrected ? 0.55 : 0.7;
  const double t2 = self_corrected ? 0.45 : 0.6;
  const double t3 = self_corrected ? 0.4 : 0.55;
  const double t4 = self_corrected ? 0.35 : 0.5;
  // Needs both low overlap and a much shorter text. With 10 words cut to 5 and an overlap of 0.6,
  // an ordinary dictation trips (0.6 < 0.7 and 0.5 < 0.6), but a self-corrected one does not, as
  // 0.6 is not below 0.55.
  if (dw >= 8 && cw >= 1 && overlap < t1 && static_cast<double>(cw) / static_cast<double>(dw) < t2) return true;
  // Longer dictations must keep more. Without self-correction, 4 of 8 distinct words kept fails
  // (0.5 < 0.55), while 2 of 4 passes (0.5 is not below 0.5).
  return overlap < (ci.size() >= 8 ? t3 : t4);
}

// Only the first guard that trips is reported, so the order decides both the code and, in the
// caller, whether a splice is tried. An empty result means that no guard tripped.
std::optional<std::string_view> llm_output_guard_check(std::string_view d, std::string_view c, bool self_corrected) {
  if (guard_dropped_line_breaks(d, c)) return kGuardDropsLineBreak;
  if (guard_assistant_answer(d, c)) return kGuardAssistantAnswer;
  if (guard_dropped_question(d, c)) return kGuardDroppedQuestion;
  if (guard_dropped_prohibition(d, c)) return kGuardDroppedProhibition;
  if (guard_dropped_preserved_word(d, c)) return kGuardDropsPreservedWord;
  // Skipped after a self-correction, since the token may belong to the part the speaker took back.
  if (!self_corrected && guard_protected_short_token(d, c)) return kGuardProtectedShortToken;
  if (guard_added_content_word(d, c)) return kGuardAddedContentWord;
  if (guard_paraphrase(d, c, self_corrected)) return kGuardParaphrase;
  return std::nullopt;
}

// Returns the text to use together with a code; no code means the reply was accepted. On rejection
// the dictation comes back exactly as passed in, untrimmed.
GuardOutcome llm_guard_enhancement_output(std::string_view dictation, std::string_view reply, std::string_view mode,
                                          std::string_view language_code) {
  const std::string_view r = tx::trim(reply);
  if (r.empty()) {
    core::log::warn(kOutputGuardsLog, "[Quelby] Rejected empty LLM enhancement result; preserving processed transcript");
    return {std::string(dictation), std::string(kGuardEmpty)};
  }
  // In these modes the output is not compared with the dictation, and its preamble and quotes
  // stay; only the outer trim and the empty check apply.
  if (mode == "prompt" || mode == "custom" || mode == "meeting") return {std::string(r), std::nullopt};
  const bool self_corrected = dictation_is_self_corrected(dictation, language_code);
  std::string cleaned = strip_preamble_and_quotes(r);
  if (cleaned.empty()) {
    core::log::warn(kOutputGuardsLog,
                    "[Quelby] Rejected LLM enhancement: only contained a meta-preamble; preserving processed transcript");
    return {std::string(dictation), std::string(kGuardOnlyPreamble)};
  }
  const auto code = llm_output_guard_check(dictation, cleaned, self_corrected);
  if (!code) return {std::move(cleaned), std::nullopt};
  // A reply judged to be an assistant's answer is dropped whole, with no attempt to reuse its
  // sentences.
  if (*code != kGuardAssistantAnswer) {
    if (auto spliced = salvage_splice(dictation, cleaned, self_corrected)) {
      core::log::warn(kOutputGuardsLog,
                      "[Quelby] LLM enhancement tripped guard '{}'; salvaged faithful sentences and restored the "
                      "original only for the failing region",
                      *code);
      return {std::move(*spliced), std::string(*code).append(kSalvaged)};
    }
  }
  core::log::warn(kOutputGuardsLog, "[Quelby] Rejected LLM enhancement because it {}; preserving processed transcript",
                  reason_words(*code));
  return {std::string(dictation), std::string(*code)};
}

// The flag is true only when the marker opens the reply after leading whitespace; the match is
// case-sensitive. Otherwise the trimmed reply is returned, without an enclosing pair of triple
// angle brackets if it has one.
InstructionReply llm_strip_not_an_instruction_marker(std::string_view reply) {
  constexpr std::string_view kMarker = "__NOT_AN_INSTRUCTION__:";
  const std::string_view a = tx::trim_start(reply);
  if (a.starts_with(kMarker)) return {true, std::string(tx::trim(a.substr(kMarker.size())))};
  const std::string_view t = tx::trim(reply);
  if (t.size() >= 6 && t.starts_with("<<<") && t.ends_with(">>>")) {
    std::string_view inner = t.substr(3, t.size() - 6);
    constexpr std::string_view kEdge = " \t\n\r";
    const auto first = inner.find_first_not_of(kEdge);
    // Nothing but whitespace between the brackets gives an empty text, before the last-character
    // search below is used.
    if (first == std::string_view::npos) return {false, {}};
    inner = inner.substr(first, inner.find_last_not_of(kEdge) - first + 1);
    return {false, std::string(inner)};
  }
  return {false, std::string(t)};
}

bool llm_provider_is_openai(std::string_view provider) { return llm_canonical_provider(provider) == "openai"; }

}  // namespace quelby::llm
