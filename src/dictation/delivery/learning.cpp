/*
 * Learns words from dictations in two ways: it counts notable words as suggestions, and it
 * compares pasted text with what the user made of it to find corrections. watch_for_corrections
 * starts a watch on the pasted text, whose callback leads to learn_from_correction, and from there
 * through tokens, a word diff and a set of filters. Both ways change the settings through
 * update_learned and announce the change only once it is saved. The dictation state holds one
 * watch at a time, so a new one stops the one before.
 */
#include "dictation/delivery/learning.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "dictation/capture/stop_words.h"
#include "dictation/dictation_state.h"
#include "host/shell.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "text/correction_monitor.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kLearningLog = "quelby";
constexpr std::string_view kWatchTarget = "quelby::correction_monitor";

std::string lower(std::string_view s) { return core::text::to_lower_or_same(s); }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Works on bytes and knows ASCII only, so another letter ends a word: "café" is seen as "caf".
bool ascii_word_char(char c) {
  return ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '\'' || c == '-';
}
bool strip_char(char c) { return c == '_' || c == '\'' || c == '-'; }

// Stops at the maximum, since wrapping to 0 would rank the most frequent word last.
void bump(std::uint32_t& count) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

// settings::update on the working copy; no store: the change stays in
// memory and counts as a failed save.
template <class Change>
core::Status update_learned(const LearningSink& sink, bool& changed, Change&& change) {
  // sink.settings must not be null; both callers test it first. They also read `changed` before
  // the status, because success without a change means that nothing was done.
  changed = false;
  auto saved = settings::update(*sink.settings, sink.store.get(), [&](settings::AppSettings& s) {
    changed = change(s);
    return changed;
  });
  if (!changed) return {};
  // Tested after `changed`, so a missing store is an error only when there was something to save.
  if (!sink.store) return core::fail(core::Error{core::ErrorKind::Internal, "settings store unavailable"});
  if (!saved) return core::fail(saved.error());
  return {};
}

void emit(const LearningSink& sink, std::string_view name, std::string_view payload) {
  if (sink.emit) sink.emit(name, payload);
}

struct Token {
  std::string_view text;
};

// Compiled once and then shared. A run of letters, digits, _, ' and - is one token and any other
// punctuation mark is a token by itself, while spaces and symbols are dropped: "Hi, Bob's" gives
// "Hi", "," and "Bob's".
const core::Regex& token_pattern() {
  static const core::Regex re = *core::Regex::compile(R"([\p{L}\p{N}_'-]+|[\p{P}])",
                                                      core::RegexOptions{.invalid_utf8 = core::InvalidUtf8::NoMatch});
  return re;
}

// The tokens are views into `text`, which must outlive them. When matching fails the list is
// empty, and an empty side yields no corrections.
std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> out;
  auto matches = token_pattern().find_all(text);
  if (!matches) return out;
  for (const auto& m : *matches) out.push_back(m.text(text));
  return out;
}

// One letter of any script is enough: "7th" passes, "42" and "," do not.
bool has_letter(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (core::text::is_alphabetic(core::text::next_char(s, pos))) return true;
  }
  return false;
}

// One stretch of the word diff between two unchanged runs.
struct Hunk {
  // Positions count from the start of the full token lists, not of the trimmed middle. A length of
  // 0 on one side is a pure insertion or deletion.
  std::size_t old_start = 0, old_len = 0;
  std::size_t new_start = 0, new_len = 0;
};

// Myers' shortest edit script over the middle part (common prefix and
// suffix taken off first), grouped into stretches.
std::vector<Hunk> token_diff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  // The bounds leave out the prefix, so no token is counted twice: for "x" against "x x" the
  // prefix takes the only old token, the suffix stays 0 and one new token remains.
  std::size_t suf = 0;
  while (suf < a.size() - pre && suf < b.size() - pre && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
  const auto n = static_cast<long>(a.size() - pre - suf);
  const auto m = static_cast<long>(b.size() - pre - suf);
  if (n == 0 && m == 0) return {};
  auto A = [&](long i) { return a[pre + static_cast<std::size_t>(i)]; };
  auto B = [&](long j) { return b[pre + static_cast<std::size_t>(j)]; };

  // The worst case deletes all n old tokens and inserts all m new ones. Diagonals k = x - y can be
  // negative, so `off` shifts them into the range of the vector.
  const long max = n + m;
  const long off = max;
  // Holds, for each diagonal, the furthest old position reached so far.
  std::vector<long> v(static_cast<std::size_t>(2 * max + 2), 0);
  std::vector<std::vector<long>> trace;
  long found_d = -1;
  for (long d = 0; d <= max && found_d < 0; ++d) {
    // Saved before round d changes it, so trace[d] is the state after d - 1 edits. The walk back
    // relies on exactly that.
    trace.push_back(v);
    // After d edits only diagonals with the parity of d can be reached. Steps of 2 therefore leave
    // the neighbours with the values of the round before.
    for (long k = -d; k <= d; k += 2) {
      long x;
      // Coming from k + 1 inserts a new token and leaves x as it is; coming from k - 1 deletes an
      // old one and moves x on. A tie goes to the deletion.
      if (k == -d || (k != d && v[static_cast<std::size_t>(off + k - 1)] < v[static_cast<std::size_t>(off + k + 1)])) {
        x = v[static_cast<std::size_t>(off + k + 1)];
      } else {
        x = v[static_cast<std::size_t>(off + k - 1)] + 1;
      }
      long y = x - k;
      // Equal tokens cost no edit, so the path follows them as far as they go.
      while (x < n && y < m && A(x) == B(y)) {
        ++x;
        ++y;
      }
      v[static_cast<std::size_t>(off + k)] = x;
      if (x >= n && y >= m) {
        found_d = d;
        break;
      }
    }
  }
  // Walk back: mark each old token deleted or kept, each new token inserted.
  std::vector<bool> deleted(static_cast<std::size_t>(n), false), inserted(static_cast<std::size_t>(m), false);
  long x = n, y = m;
  // Round 0 consists of matches alone, so there is nothing to mark for it.
  for (long d = found_d; d > 0; --d) {
    const auto& pv = trace[static_cast<std::size_t>(d)];
    const long k = x - y;
    long prev_k;
    // Must stay the same test as in the forward pass, or the walk would leave the path that was
    // found.
    if (k == -d || (k != d && pv[static_cast<std::size_t>(off + k - 1)] < pv[static_cast<std::size_t>(off + k + 1)])) {
      prev_k = k + 1;
    } else {
      prev_k = k - 1;
    }
    const long prev_x = pv[static_cast<std::size_t>(off + prev_k)];
    const long prev_y = prev_x - prev_k;
    // Steps back over the equal tokens, which stay unmarked and so count as kept.
    while (x > prev_x && y > prev_y) {
      --x;
      --y;
    }
    // An unchanged x means the edit was an insertion. For "jon" against "john" the walk first
    // marks "john" inserted, then "jon" deleted.
    if (x == prev_x) {
      inserted[static_cast<std::size_t>(prev_y)] = true;
    } else {
      deleted[static_cast<std::size_t>(prev_x)] = true;
    }
    x = prev_x;
    y = prev_y;
  }
  // Group: between two kept pairs everything changed forms one stretch.
  std::vector<Hunk> hunks;
  long i = 0, j = 0;
  while (i < n || j < m) {
    // Kept tokens have the same order on both sides, so two unmarked ones at i and j are a
    // matching pair.
    if (i < n && j < m && !deleted[static_cast<std::size_t>(i)] && !inserted[static_cast<std::size_t>(j)]) {
      ++i;
      ++j;
      continue;
    }
    // "meet jon now" against "meet john now" has a prefix and a suffix of one token each, which
    // gives one stretch at position 1 with length 1 on both sides.
    Hunk h{pre + static_cast<std::size_t>(i), 0, pre + static_cast<std::size_t>(j), 0};
    while (i < n && deleted[static_cast<std::size_t>(i)]) {
      ++i;
      ++h.old_len;
    }
    while (j < m && inserted[static_cast<std::size_t>(j)]) {
      ++j;
      ++h.new_len;
    }
    while (i < n && deleted[static_cast<std::size_t>(i)]) {
      ++i;
      ++h.old_len;
    }
    hunks.push_back(h);
  }
  return hunks;
}

}  // namespace

// A list within the cap keeps its order. A longer one is sorted before it is cut: corrected words
// first, then higher counts, then by the alphabet, so a corrected word seen once outlives a mined
// word seen fifty times. The lower-case keys are made once instead of at every comparison.
void apply_suggestion_cap(std::vector<settings::WordSuggestion>& list) {
  if (list.size() <= kWordSuggestionCap) return;
  std::vector<std::pair<std::string, settings::WordSuggestion>> keyed;
  keyed.reserve(list.size());
  for (auto& s : list) keyed.emplace_back(lower(s.word), std::move(s));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const bool ca = a.second.source == settings::SuggestionSource::Corrected;
    const bool cb = b.second.source == settings::SuggestionSource::Corrected;
    if (ca != cb) return ca;
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    return a.first < b.first;
  });
  keyed.resize(kWordSuggestionCap);
  list.clear();
  for (auto& k : keyed) list.push_back(std::move(k.second));
}

// Returns at most five words. Words already suggested are not excluded, because finding them again
// is what raises their count.
std::vector<std::string> mine_candidates(std::string_view text, const settings::AppSettings& s) {
  std::set<std::string, std::less<>> excluded;
  // Added as they are, so this list has to be in lower case to match the keys looked up below.
  for (const auto w : english_stop_words) excluded.emplace(w);
  for (const auto& w : s.filler_words) excluded.insert(lower(w));
  for (const auto& e : s.custom_dictionary) {
    excluded.insert(lower(e.from));
    excluded.insert(lower(e.to));
  }
  for (const auto& w : s.user_vocabulary) excluded.insert(lower(w));
  for (const auto& w : s.dismissed_suggestions) excluded.insert(lower(w));

  struct Seen {
    std::size_t count = 0;
    std::string display;
  };
  std::unordered_map<std::string, Seen> seen;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!ascii_word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && ascii_word_char(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    i = end;
    while (!word.empty() && strip_char(word.front())) word.remove_prefix(1);
    while (!word.empty() && strip_char(word.back())) word.remove_suffix(1);
    // The length is measured after the outer marks are gone: "'quoted-" counts as the six
    // characters of "quoted".
    if (word.size() < 4 || word.size() > 32) continue;
    // Drops plain numbers such as "2024".
    if (std::none_of(word.begin(), word.end(), ascii_letter)) continue;
    std::string key = core::text::ascii_lower(word);
    if (excluded.contains(key)) continue;
    auto [it, fresh] = seen.try_emplace(std::move(key));
    // The first spelling is the one shown: "Ledger" followed by "ledger" gives "Ledger" with a
    // count of 2.
    if (fresh) it->second.display = std::string(word);
    ++it->second.count;
  }
  std::vector<const Seen*> ranked;
  for (const auto& [k, v] : seen) ranked.push_back(&v);
  // The map has no fixed order, so the ranking must settle every tie: by count, then the longer
  // word, then the spelling. The same text thus gives the same five words.
  std::sort(ranked.begin(), ranked.end(), [](const Seen* a, const Seen* b) {
    if (a->count != b->count) return a->count > b->count;
    if (a->display.size() != b->display.size()) return a->display.size() > b->display.size();
    return a->display < b->display;
  });
  std::vector<std::string> out;
  for (std::size_t r = 0; r < ranked.size() && r < 5; ++r) out.push_back(ranked[r]->display);
  return out;
}

bool merge_mined_suggestions(settings::AppSettings& s, std::string_view text) {
  const auto candidates = mine_candidates(text, s);
  if (candidates.empty()) return false;
  for (const auto& c : candidates) {
    const std::string key = lower(c);
    auto it = std::find_if(s.word_suggestions.begin(), s.word_suggestions.end(),
                           [&](const settings::WordSuggestion& w) { return lower(w.word) == key; });
    if (it != s.word_suggestions.end()) {
      // Adds one for each text, not for each occurrence: a word used six times in a dictation
      // still gains 1. The source stays as it was, so a corrected word does not turn back into a
      // mined one.
      bump(it->count);
    } else {
      s.word_suggestions.push_back({c, 1, settings::SuggestionSource::Mined});
    }
  }
  apply_suggestion_cap(s.word_suggestions);
  return true;
}

LearningSink learning_sink(const host::AppHandle& app) {
  return LearningSink{.settings = app.state<settings::SettingsState>(),
                      .store = app.state<settings::SettingsStore>(),
                      .emit = app_events(app)};
}

void mine_word_suggestions(const LearningSink& sink, std::string_view text) {
  if (!sink.settings) return;
  bool changed = false;
  auto saved = update_learned(sink, changed, [&](settings::AppSettings& s) {
    // The switch is read inside the update. When it is off, the text is not mined and nothing
    // counts as changed.
    return s.auto_learn_dictionary && merge_mined_suggestions(s, text);
  });
  if (!changed) return;
  if (!saved) {
    core::log::error(kLearningLog, "[Quelby] Failed to persist word suggestions: {}", saved.error().message);
    return;
  }
  emit(sink, settings::kSettingsChangedEvent, "null");
}

// Keeps replacements of one word by one similar word and drops the rest, so that rewritten
// sentences do not end up in the dictionary.
std::vector<Correction> extract_corrections(std::string_view earlier, std::string_view edited,
                                            const std::vector<settings::DictionaryEntry>& custom_dictionary) {
  if (earlier == edited) return {};
  const auto a = tokens_of(earlier);
  const auto b = tokens_of(edited);
  std::set<std::string, std::less<>> dictionary;
  for (const auto& e : custom_dictionary) {
    dictionary.insert(lower(e.from));
    dictionary.insert(lower(e.to));
  }
  std::vector<Correction> out;
  for (const auto& h : token_diff(a, b)) {
    if (h.old_len == 0 || h.new_len == 0) continue;
    // Replacing "in the morning" with "at noon" is a stretch of three tokens against two and is
    // taken as rewording.
    if (h.old_len != 1 || h.new_len != 1) continue;
    const std::string_view from = a[h.old_start];
    const std::string_view to = b[h.new_start];
    if (from == to) continue;
    if (!has_letter(from) || !has_letter(to)) continue;
    const std::size_t from_len = core::text::char_count_lossy(from);
    const std::size_t to_len = core::text::char_count_lossy(to);
    if (from_len < 2 || from_len > 32 || to_len < 2 || to_len > 32) continue;
    const std::string from_lower = lower(from);
    const std::string to_lower = lower(to);
    // One known side is enough to skip the pair, so an entry is not added again or chained to
    // another.
    if (dictionary.contains(from_lower) || dictionary.contains(to_lower)) continue;
    if (from_lower != to_lower) {
      // The limit grows with the word but is never below 2: six characters allow 2 edits, nine
      // allow 3. "jon" to "john" passes with 1.
      if (text::edit_distance(from, to) > std::max<std::size_t>(2, from_len / 3)) continue;
    } else {
      // Only the case differs here. At the start of the text or after . ! ? a capital comes from
      // the position, so nothing is learned; "berlin" to "Berlin" in the middle of a sentence is.
      if (h.old_start == 0) continue;
      const std::string_view before = a[h.old_start - 1];
      if (before.ends_with('.') || before.ends_with('!') || before.ends_with('?')) continue;
    }
    out.push_back({std::string(from), std::string(to)});
  }
  return out;
}

// Suggests only the corrected spelling, and leaves out words the user already has in the
// vocabulary or has dismissed.
void merge_corrected_suggestions(settings::AppSettings& s, const std::vector<Correction>& corrections) {
  std::set<std::string, std::less<>> known;
  for (const auto& w : s.user_vocabulary) known.insert(lower(w));
  for (const auto& w : s.dismissed_suggestions) known.insert(lower(w));
  for (const auto& c : corrections) {
    const std::string_view to = core::text::trim(c.to);
    if (to.empty() || core::text::char_count_lossy(to) > 32 || !has_letter(to)) continue;
    const std::string key = lower(to);
    if (known.contains(key)) continue;
    auto it = std::find_if(s.word_suggestions.begin(), s.word_suggestions.end(),
                           [&](const settings::WordSuggestion& w) { return lower(w.word) == key; });
    if (it == s.word_suggestions.end()) {
      s.word_suggestions.push_back({std::string(to), 1, settings::SuggestionSource::Corrected});
    } else {
      // A mined word is promoted and keeps its count, which puts it ahead of all mined words when
      // the list is cut.
      it->source = settings::SuggestionSource::Corrected;
    }
  }
  apply_suggestion_cap(s.word_suggestions);
}

void learn_from_correction(const LearningSink& sink, std::string_view baseline, std::string_view current) {
  core::log::info(kWatchTarget, "callback fired — diffing original vs current original_chars={} current_chars={}",
                  core::text::char_count_lossy(baseline), core::text::char_count_lossy(current));
  if (!sink.settings) return;
  std::vector<Correction> corrections;
  bool changed = false;
  auto saved = update_learned(sink, changed, [&](settings::AppSettings& s) {
    // The comparison runs inside the update, so it tests against the same dictionary it then
    // extends.
    corrections = extract_corrections(baseline, current, s.custom_dictionary);
    if (corrections.empty()) return false;
    merge_corrected_suggestions(s, corrections);
    // Every correction enters the dictionary, even one whose word was passed over as a suggestion
    // because it had been dismissed.
    for (const auto& c : corrections) s.custom_dictionary.push_back(c);
    return true;
  });
  if (!changed) {
    core::log::info(kWatchTarget,
                    "callback fired but extract_corrections returned 0 entries (rejection rules: multi-token, "
                    "edit-distance > max(2, chars/3), already-in-dict, sentence-start cap-only, punctuation-only, etc.)");
    return;
  }
  if (!saved) {
    core::log::error(kLearningLog, "[Quelby] Failed to persist learned corrections: {}", saved.error().message);
    return;
  }
  emit(sink, settings::kSettingsChangedEvent, "null");
  nlohmann::json payload = nlohmann::json::array();
  // The payload is an array of pairs, such as [{"from":"jon","to":"john"}].
  for (const auto& c : corrections) payload.push_back({{"from", c.from}, {"to", c.to}});
  emit(sink, "dictionary-corrected", payload.dump());
  // The words themselves are the user's text: only their number is logged.
  core::log::info(kWatchTarget, "auto-learned {} correction(s) from user edits", corrections.size());
}

void watch_for_corrections(const LearningSink& sink, DictationState& dictation, const std::string& pasted_text,
                           std::optional<std::uint64_t> target_pid) {
  if (!sink.settings) return;
  std::uint32_t window_secs = 0;
  {
    // The lock covers only the reading of the settings. It is released before the watch starts,
    // whose callback updates the same settings.
    std::lock_guard lock(sink.settings->mutex);
    const auto& s = sink.settings->value;
    if (!s.learn_from_corrections) {
      core::log::info(kWatchTarget,
                      "watch skipped: learn_from_corrections is OFF (note: load_settings forces this off when "
                      "surrounding_field_enabled is OFF) surrounding_field_enabled={}",
                      s.surrounding_field_enabled);
      return;
    }
    if (!s.auto_paste) {
      core::log::info(kWatchTarget, "watch skipped: auto_paste is OFF (no canonical original to diff against)");
      return;
    }
    if (core::text::trim(pasted_text).empty()) {
      core::log::info(kWatchTarget, "watch skipped: original_text is empty after trim");
      return;
    }
    window_secs = s.correction_window_secs;
  }
  // The former watch is told to stop before the new one starts, so that later edits are not
  // compared with an outdated text.
  if (auto previous = dictation.correction_watch.take()) previous->request_stop();
  const std::size_t original_chars = core::text::char_count_lossy(pasted_text);

  std::optional<std::uint32_t> pid;
  // A process id outside 1 to 2147483647 is dropped instead of cut to 32 bits, and the watch
  // starts without one.
  if (target_pid && *target_pid >= 1 && *target_pid <= 2147483647u) pid = static_cast<std::uint32_t>(*target_pid);
  // The callback takes its own copy of the sink, because it can run after this function has
  // returned.
  auto watch = text::start_correction_watch(
      pid, pasted_text, window_secs,
      [sink](std::string_view baseline, std::string_view current) { learn_from_correction(sink, baseline, current); });
  if (!watch) {
    core::log::warn(kWatchTarget,
                    "watch NOT started: text-monitor helper unavailable (binary missing OR find_binary returned None)");
    return;
  }
  core::log::info(kWatchTarget, "watch started — text-monitor helper spawned window_secs={} original_chars={}",
                  window_secs, original_chars);
  auto handle = std::make_shared<CorrectionWatchHandle>(std::move(*watch));
  std::shared_ptr<CorrectionWatchHandle> raced;
  {
    std::lock_guard lock(dictation.correction_watch.mutex);
    // Another dictation may have stored its watch since the take above. The exchange puts the new
    // handle in place and returns the displaced one, which is then stopped outside the lock, so no
    // watch is left running without an owner.
    raced = std::exchange(dictation.correction_watch.value, handle);
  }
  if (raced) raced->request_stop();
}

}  // namespace quelby::dictation
