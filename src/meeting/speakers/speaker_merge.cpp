/*
 * Corrects a diarization that split one voice over several labels. merge_guard gathers audio and
 * speech time per label, embeds each label with enough audio, merges clusters whose voices are
 * alike, folds the remaining short ones into long ones, and at last rewrites the turns. The two
 * public functions differ just in where the samples come from and share that code through an
 * append callback. The turns are untouched until the final step, so a failed read leaves them as
 * they were.
 */
#include "meeting/speakers/speaker_merge.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/log.h"
#include "core/numeric.h"
#include "meeting/speakers/speaker_embeddings.h"

namespace quelby::meeting {
namespace {

constexpr std::string_view kMergeLog = "quelby_lib::meeting::speakers";
// 0.8 as a 32-bit float, widened: the threshold the similarities meet.
constexpr double kMergeThreshold = double(0.8f);
// Below the lowest cosine, -1, so a cluster with a comparable voice wins over one without.
constexpr double kNotComparable = -2.0;

struct LabelAudio {
  std::string label;
  std::vector<float> audio;
  std::uint64_t total_ms = 0;
};

// Labels judged to be one speaker. `label` is the name that survives and is itself among
// `members`; `centroid` is absent when the label had too little audio to embed.
struct Cluster {
  std::string label;
  std::vector<std::string> members;
  std::optional<std::vector<float>> centroid;
  std::uint64_t total_ms = 0;
};

bool comparable(const Cluster& a, const Cluster& b) {
  return a.centroid && b.centroid && a.centroid->size() == b.centroid->size() && !a.centroid->empty();
}

// Appends the channel's samples [from, from + count) to `to`.
using AppendSamples = std::function<core::Status(std::uint64_t from, std::uint64_t count, std::vector<float>& to)>;

core::Status merge_guard(std::vector<DiarizationTurn>& turns, std::uint64_t channel_samples,
                         const AppendSamples& append, const MergeGuardOptions& options) {
  if (turns.empty() || channel_samples == 0) return core::ok();
  // 1. Collect up to 30 s of audio and the total speech per label.
  std::vector<LabelAudio> labels;
  // Maps a label to its place in `labels`, which keeps the order of first appearance in `turns`;
  // later ties are settled by that order.
  std::map<std::string, std::size_t> index;
  for (const auto& t : turns) {
    auto [it, added] = index.try_emplace(t.speaker, labels.size());
    if (added) labels.push_back({t.speaker, {}, 0});
    LabelAudio& l = labels[it->second];
    // 16 samples per millisecond: a turn at 1500 ms lasting 500 ms covers samples 24000 to 32000.
    // Saturation and the clamp to the channel keep absurd times from wrapping into a valid range.
    const std::uint64_t start = core::saturating_mul(16, t.start_ms);
    const std::uint64_t end =
        std::min<std::uint64_t>(core::saturating_mul(16, core::saturating_add(t.start_ms, t.duration_ms)), channel_samples);
    // Counts the full duration, also past the audio cap or the channel's end: weights and limits
    // go by speech time, not by collected audio.
    l.total_ms = core::saturating_add(l.total_ms, t.duration_ms);
    if (l.audio.size() < kMergeAudioCap && start < end) {
      const std::size_t k = std::min<std::uint64_t>(kMergeAudioCap - l.audio.size(), end - start);
      if (auto got = append(start, k, l.audio); !got) return got;
    }
  }
  if (labels.size() < 2) return core::ok();
  const std::size_t before = labels.size();

  // 3. One cluster per label.
  std::vector<Cluster> clusters;
  for (auto& l : labels) {
    Cluster c;
    c.label = l.label;
    c.members = {l.label};
    // The embedding may have 512 or 192 values depending on whether the model ran, which is why
    // `comparable` checks sizes before any two are matched.
    if (l.audio.size() >= kMergeEmbedMinimum) c.centroid = options.embed ? options.embed(l.audio) : compute_speaker_embedding(l.audio);
    c.total_ms = l.total_ms;
    clusters.push_back(std::move(c));
  }

  // 4. Merge alike clusters, best pair first.
  while (true) {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    float best_s = 0;
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      for (std::size_t j = i + 1; j < clusters.size(); ++j) {
        if (!comparable(clusters[i], clusters[j])) continue;
        const double s = embedding_cosine_similarity(*clusters[i].centroid, *clusters[j].centroid);
        // Written as a negation so that a NaN similarity is rejected too.
        if (!(s >= kMergeThreshold)) continue;
        // Strictly greater, so of equally similar pairs the earliest stays.
        if (!best || float(s) > best_s) {
          best = {i, j};
          best_s = float(s);
        }
      }
    }
    if (!best) break;
    auto [i, j] = *best;
    // The cluster with less speech gives up its label; on equal time the later one, j, does.
    const std::size_t removed = clusters[j].total_ms < clusters[i].total_ms ? j : clusters[i].total_ms < clusters[j].total_ms ? i : j;
    const std::size_t target = removed == i ? j : i;
    Cluster& t = clusters[target];
    Cluster& r = clusters[removed];
    const float w_r = float(r.total_ms), w_t = float(t.total_ms);
    // At least 1, so two clusters without speech time do not divide by zero.
    const float denom = std::max(w_r + w_t, 1.0f);
    const std::size_t n = std::min(t.centroid->size(), r.centroid->size());
    // Average weighted by speech time: 30000 and 10000 ms count 0.75 and 0.25. The result need not
    // be unit length, because the similarity divides by the norms.
    for (std::size_t k = 0; k < n; ++k) (*t.centroid)[k] = ((*r.centroid)[k] * w_r + (*t.centroid)[k] * w_t) / denom;
    t.total_ms = core::saturating_add(t.total_ms, r.total_ms);
    t.members.insert(t.members.end(), r.members.begin(), r.members.end());
    // Invalidates `t` and `r`, so it comes last. The search then starts over, since the moved
    // centroid changes its similarities; each pass removes a cluster, so the loop ends.
    clusters.erase(clusters.begin() + std::ptrdiff_t(removed));
  }

  // 5. Fold short clusters into long ones.
  while (true) {
    auto shorty = std::find_if(clusters.begin(), clusters.end(), [](const Cluster& c) { return c.total_ms < kMergeAbsorbLimitMs; });
    if (shorty == clusters.end()) break;
    std::optional<std::size_t> target;
    float target_s = 0;
    for (std::size_t k = 0; k < clusters.size(); ++k) {
      const Cluster& c = clusters[k];
      if (c.total_ms < kMergeAbsorbLimitMs) continue;
      float s = float(kNotComparable);
      if (shorty->centroid && c.centroid && shorty->centroid->size() == c.centroid->size()) {
        s = c.centroid->empty() ? 0.0f : float(embedding_cosine_similarity(*shorty->centroid, *c.centroid));
      }
      // On equal similarity the longer cluster wins. A short cluster without a centroid scores -2
      // everywhere and so goes to the one with the most speech.
      if (!target || s > target_s || (s == target_s && c.total_ms > clusters[*target].total_ms)) {
        target = k;
        target_s = s;
      }
    }
    // No cluster is long enough to take it in, so the short ones stay separate.
    if (!target) break;
    Cluster absorbed = std::move(*shorty);
    const std::size_t at = std::size_t(shorty - clusters.begin());
    clusters.erase(shorty);
    // Erasing shifts later clusters down by one: with the short one at 1 and the target at 3, the
    // target is now at 2. Its centroid is left alone, so the brief voice does not blur it for the
    // next round.
    Cluster& t = clusters[*target > at ? *target - 1 : *target];
    t.total_ms = core::saturating_add(t.total_ms, absorbed.total_ms);
    t.members.insert(t.members.end(), absorbed.members.begin(), absorbed.members.end());
  }

  // 6. Relabel.
  std::map<std::string, std::string> mapped;
  for (const Cluster& c : clusters) {
    for (const std::string& m : c.members)
      if (m != c.label) mapped[m] = c.label;
  }
  if (mapped.empty()) return core::ok();
  for (auto& t : turns) {
    if (auto it = mapped.find(t.speaker); it != mapped.end()) t.speaker = it->second;
  }
  // Merging leaves gaps: if speaker_0 and speaker_2 remain, they become speaker_0 and speaker_1 by
  // first start.
  renumber_turn_speakers(turns);
  std::set<std::string> after;
  for (const auto& t : turns) after.insert(t.speaker);
  core::log::info(kMergeLog, "[Quelby] Diarization auto-merge guard: {} clusters → {} (centroid ≥ 0.8 merge, < 6000 ms absorb)",
                  before, after.size());
  return core::ok();
}

}  // namespace

void diarization_auto_merge_guard(std::vector<DiarizationTurn>& turns, std::span<const float> samples,
                                  const MergeGuardOptions& options) {
  // The range lies within `samples` because merge_guard clamps it to the size passed below. This
  // append cannot fail, so the status is discarded.
  const auto append = [samples](std::uint64_t from, std::uint64_t count, std::vector<float>& to) {
    to.insert(to.end(), samples.begin() + std::ptrdiff_t(from), samples.begin() + std::ptrdiff_t(from + count));
    return core::ok();
  };
  (void)merge_guard(turns, samples.size(), append, options);
}

core::Status diarization_auto_merge_guard(std::vector<DiarizationTurn>& turns, const MeetingWavBlockReader& audio,
                                          const MergeGuardOptions& options) {
  const auto append = [&audio](std::uint64_t from, std::uint64_t count, std::vector<float>& to) -> core::Status {
    auto got = audio.samples(from, count);
    if (!got) return core::fail(std::move(got.error()));
    to.insert(to.end(), got->begin(), got->end());
    return core::ok();
  };
  return merge_guard(turns, audio.size(), append, options);
}

}  // namespace quelby::meeting
