/*
 * Gives transcript segments the speakers of diarization turns and, as a separate call, renumbers
 * generic labels. TurnIndex sorts the turns once; the two largest overlaps of each unlocked system
 * segment decide first whether try_split cuts it, and failing that label_by_overlap picks one
 * speaker. Cuts are chosen in characters and turned into byte offsets only when the text is
 * sliced, so a multi-byte character is not broken.
 */
#include "meeting/speakers/turn_labels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/numeric.h"
#include "core/text.h"

namespace quelby::meeting {
namespace {

using u64 = std::uint64_t;
// Sums of three 64-bit times cannot wrap.
__extension__ typedef unsigned __int128 u128;

// Saturates instead of wrapping: a wrapped end would lie before the start and the turn would seem
// to overlap nothing.
u64 turn_end(const DiarizationTurn& t) {
  return t.start_ms > std::numeric_limits<u64>::max() - t.duration_ms ? std::numeric_limits<u64>::max()
                                                                      : t.start_ms + t.duration_ms;
}

// Spans are half-open, so turns that only touch the span give 0. A turn of 1000 to 3000 against
// [2500, 4000) gives 500.
u64 overlap(const DiarizationTurn& t, u64 s, u64 e) {
  const u64 lo = std::max(t.start_ms, s);
  const u64 hi = std::min(turn_end(t), e);
  return hi > lo ? hi - lo : 0;
}

// Keeps a cut strictly inside the segment, so both halves last at least 1 ms. Needs e - s >= 2,
// since std::clamp is undefined when its bounds cross; try_split checks this first.
u64 clamp_inside(u64 v, u64 s, u64 e) { return std::clamp(v, s + 1, e - 1); }

bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

struct Chars {
  std::vector<char32_t> chars;
  std::vector<std::size_t> offsets;  // byte offset of each character, then the end
};

Chars decode(std::string_view text) {
  Chars out;
  for (std::size_t pos = 0; pos < text.size();) {
    out.offsets.push_back(pos);
    out.chars.push_back(core::text::next_char(text, pos));
  }
  out.offsets.push_back(text.size());
  return out;
}

// The character index to cut at, or nothing.
std::optional<std::size_t> split_position(const Chars& text, double t) {
  const std::size_t n = text.chars.size();
  // Whether characters [from, to) hold something other than white space.
  std::vector<std::size_t> solid_before(n + 1, 0);
  // A running count of non-blank characters, which makes each cut a constant-time test: "ab c"
  // gives 0, 1, 2, 2, 3.
  for (std::size_t i = 0; i < n; ++i) solid_before[i + 1] = solid_before[i] + (core::text::is_space(text.chars[i]) ? 0 : 1);
  // Both sides must hold some text, so a full stop at the very end of the segment is no place to
  // cut.
  const auto acceptable = [&](std::size_t cut) {
    return solid_before[cut] > 0 && solid_before[n] - solid_before[cut] > 0;
  };
  std::optional<std::size_t> best;
  double best_d = 0;
  const auto consider = [&](std::size_t cut, double d) {
    if (!acceptable(cut)) return;
    // Strictly less, so of two equally distant cuts the earlier one stays.
    if (!best || d < best_d) {
      best = cut;
      best_d = d;
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (is_sentence_end(text.chars[i])) consider(i + 1, std::abs(double(i + 1) - t));
  }
  if (best) return best;
  for (std::size_t i = 0; i < n; ++i) {
    if (core::text::is_space(text.chars[i])) consider(i, std::abs(t - double(i)));
  }
  return best;
}

// The turns by start, for finding those that overlap a span without a scan
// of all of them (a long meeting has thousands of both).
class TurnIndex {
public:
  explicit TurnIndex(const std::vector<DiarizationTurn>& turns) : turns_(turns), by_start_(turns.size()) {
    for (std::size_t i = 0; i < turns.size(); ++i) by_start_[i] = i;
    std::stable_sort(by_start_.begin(), by_start_.end(),
                     [&](std::size_t a, std::size_t b) { return turns[a].start_ms < turns[b].start_ms; });
    max_end_.reserve(turns.size());
    u64 m = 0;
    // The furthest end among this turn and those sorted before it. Turns of 0 to 10000 and 2000 to
    // 3000 give 10000 twice, because the long early turn still reaches past the later one.
    for (std::size_t i : by_start_) max_end_.push_back(m = std::max(m, turn_end(turns[i])));
  }

  // The largest and the next largest overlap with [s, e), each the first in
  // list order on ties; an index with no overlap is left out.
  struct Best {
    std::optional<std::size_t> first, second;
    u64 first_overlap = 0, second_overlap = 0;
  };
  Best best_two(u64 s, u64 e) const {
    Best b;
    const auto ub = std::partition_point(by_start_.begin(), by_start_.end(),
                                         [&](std::size_t i) { return turns_[i].start_ms < e; });
    // The walk below goes backwards by start, so ties need the explicit index test to go to the
    // turn listed first.
    const auto better = [](u64 o, std::size_t i, std::optional<std::size_t> cur, u64 cur_o) {
      return !cur || o > cur_o || (o == cur_o && i < *cur);
    };
    for (std::size_t k = std::size_t(ub - by_start_.begin()); k-- > 0;) {
      // Neither this turn nor an earlier one reaches past s, so nothing further back can overlap.
      if (max_end_[k] <= s) break;
      const std::size_t i = by_start_[k];
      const u64 o = overlap(turns_[i], s, e);
      if (o == 0) continue;
      if (better(o, i, b.first, b.first_overlap)) {
        b.second = b.first;
        b.second_overlap = b.first_overlap;
        b.first = i;
        b.first_overlap = o;
      } else if (better(o, i, b.second, b.second_overlap)) {
        b.second = i;
        b.second_overlap = o;
      }
    }
    return b;
  }

  const std::vector<DiarizationTurn>& turns() const { return turns_; }

private:
  // Held by reference: the turn list must outlive the index and stay unchanged, or the stored
  // positions go stale.
  const std::vector<DiarizationTurn>& turns_;
  std::vector<std::size_t> by_start_;
  std::vector<u64> max_end_;
};

// The two halves when the segment spans a change of speaker.
std::optional<std::pair<TranscriptSegment, TranscriptSegment>> try_split(const TranscriptSegment& seg,
                                                                         const TurnIndex& index,
                                                                         const TurnIndex::Best& best) {
  const auto& turns = index.turns();
  const u64 s = seg.start_ms, e = seg.end_ms;
  const u64 d = e < s ? 0 : e - s;
  if (turns.size() < 2 || d < 2 || !best.second) return std::nullopt;
  const u64 o2 = best.second_overlap;
  // Both limits must be met: a 2000 ms segment needs 800 ms of the second turn, where the share
  // alone would ask 600; a 4000 ms one needs 1200 ms.
  if (o2 < kSplitMinOverlapMs || double(o2) < kSplitMinOverlapShare * double(d)) return std::nullopt;
  const DiarizationTurn& first = turns[*best.first];
  const DiarizationTurn& second = turns[*best.second];
  if (first.speaker == second.speaker) return std::nullopt;
  // Overlap size ranks the turns, but the halves need them in time order: E speaks first, L after.
  const DiarizationTurn& E = second.start_ms < first.start_ms ? second : first;
  const DiarizationTurn& L = &E == &first ? second : first;
  // The change of speaker is put midway between the end of E and the start of L, whether they
  // leave a gap or overlap. E ending at 3000 and L starting at 3400 give 3200.
  const u128 sum = u128(E.start_ms) + E.duration_ms + L.start_ms;
  const u64 b = clamp_inside(u64(std::min<u128>(sum / 2, std::numeric_limits<u64>::max())), s, e);

  const Chars chars = decode(seg.text);
  const std::size_t n = chars.chars.size();
  if (n == 0) return std::nullopt;
  // Takes speech as evenly spread over the text: in a segment of 0 to 4000 with 40 characters, a
  // change at 3200 aims at character 32.
  const double t = std::round(double(b - s) / double(d) * double(n));
  const auto cut = split_position(chars, t);
  if (!cut) return std::nullopt;
  const std::string_view text = seg.text;
  const std::size_t at = chars.offsets[*cut];
  // The time follows the cut really made, not the change aimed at: in that example, cutting at
  // character 30 gives 3000 ms.
  const u64 m = clamp_inside(
      core::saturating_cast<u64>(double(s) + double(d) * double(*cut) / double(std::max<std::size_t>(n, 1))), s, e);
  // Both halves start as full copies, so whatever is not set below is the same in both.
  TranscriptSegment a = seg, z = seg;
  a.text = std::string(core::text::trim(text.substr(0, at)));
  a.speaker = E.speaker;
  a.end_ms = m;
  z.text = std::string(core::text::trim(text.substr(at)));
  z.speaker = L.speaker;
  z.start_ms = m;
  return std::pair{std::move(a), std::move(z)};
}

// With no turns the old label stays. With turns but no overlap, the turn whose midpoint is nearest
// that of the segment gives the label, the first listed on ties.
void label_by_overlap(TranscriptSegment& seg, const TurnIndex& index, const TurnIndex::Best& best) {
  const auto& turns = index.turns();
  if (turns.empty()) return;
  if (best.first) {
    seg.speaker = turns[*best.first].speaker;
    return;
  }
  const u64 s = seg.start_ms, e = seg.end_ms;
  const u64 d = e < s ? 0 : e - s;
  const auto mid = [](const DiarizationTurn& t) { return u128(t.start_ms) + t.duration_ms / 2; };
  const u128 seg_mid = u128(s) + d / 2;
  // The times are unsigned, so the smaller is always taken from the larger.
  const auto dist = [&](const DiarizationTurn& t) { return mid(t) > seg_mid ? mid(t) - seg_mid : seg_mid - mid(t); };
  std::size_t nearest = 0;
  for (std::size_t i = 1; i < turns.size(); ++i)
    if (dist(turns[i]) < dist(turns[nearest])) nearest = i;
  seg.speaker = turns[nearest].speaker;
}

bool locked(const TranscriptSegment& s) { return s.assignment_state == SpeakerAssignmentState::Locked; }

}  // namespace

void apply_diarization_turns(std::vector<TranscriptSegment>& segments, const std::vector<DiarizationTurn>& turns) {
  const TurnIndex index(turns);
  std::vector<TranscriptSegment> out;
  out.reserve(segments.size());
  for (auto& seg : segments) {
    if (seg.channel != "system" || locked(seg)) {
      out.push_back(std::move(seg));
      continue;
    }
    const auto best = index.best_two(seg.start_ms, seg.end_ms);
    if (auto halves = try_split(seg, index, best)) {
      out.push_back(std::move(halves->first));
      out.push_back(std::move(halves->second));
      continue;
    }
    label_by_overlap(seg, index, best);
    out.push_back(std::move(seg));
  }
  segments = std::move(out);
}

// Accepts "Speaker 12" and "speaker12". "speaker_" passes the length test but has no digits left,
// so it is refused.
bool is_generic_speaker_label(std::string_view label) {
  if (label.size() < 8 || !core::text::ascii_iequals(label.substr(0, 7), "speaker")) return false;
  std::string_view rest = label.substr(7);
  if (rest.starts_with('_') || rest.starts_with(' ')) rest.remove_prefix(1);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void renumber_speaker_labels(std::vector<TranscriptSegment>& segments) {
  std::map<std::string, std::pair<u64, std::size_t>> first;
  std::set<std::string> kept_by_locked;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    if (locked(seg)) kept_by_locked.insert(seg.speaker);
    if (!is_generic_speaker_label(seg.speaker)) continue;
    const std::pair<u64, std::size_t> key{seg.start_ms, i};
    auto [it, added] = first.try_emplace(seg.speaker, key);
    // Segments need not be sorted by start, so a later one may move a label's first appearance
    // forward.
    if (!added) it->second = std::min(it->second, key);
  }
  std::vector<std::pair<std::pair<u64, std::size_t>, std::string>> order;
  for (const auto& [label, key] : first) order.emplace_back(key, label);
  std::sort(order.begin(), order.end());
  std::map<std::string, std::string> renamed;
  std::size_t n = 0;
  for (const auto& [key, label] : order) {
    // With speaker_1 locked, speaker_7 and then speaker_3, both heard before it, become speaker_0
    // and speaker_2. A number passed over is not used again.
    std::string name = fmt::format("speaker_{}", n++);
    // Taking a name a locked segment keeps would join two voices.
    while (name != label && kept_by_locked.contains(name)) name = fmt::format("speaker_{}", n++);
    renamed[label] = std::move(name);
  }
  // Each segment is looked up once in the finished map, so labels can trade names without one
  // rename feeding another.
  for (auto& seg : segments) {
    if (locked(seg)) continue;
    if (auto it = renamed.find(seg.speaker); it != renamed.end()) seg.speaker = it->second;
  }
}

}  // namespace quelby::meeting
