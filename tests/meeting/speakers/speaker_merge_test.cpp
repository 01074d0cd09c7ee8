// The auto-merge guard with chosen embeddings: each label's audio is filled
// with its own value, and the embedder maps that value to a vector.
#include "meeting/speakers/speaker_merge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "meeting/speakers/speaker_embeddings.h"
#include "support/log_capture.h"

namespace quelby::meeting {
namespace {

using Turns = std::vector<DiarizationTurn>;

// Audio where [start, end) ms holds `value`.
struct Channel {
  std::vector<float> samples;
  explicit Channel(std::uint64_t ms) : samples(ms * 16, 0.0f) {}
  void fill(std::uint64_t start_ms, std::uint64_t duration_ms, float value) {
    for (std::uint64_t i = start_ms * 16; i < (start_ms + duration_ms) * 16 && i < samples.size(); ++i) samples[i] = value;
  }
};

// A unit vector at angle `cos` from (1, 0).
std::vector<float> at_cos(double c) { return {float(c), float(std::sqrt(std::max(0.0, 1 - c * c)))}; }

struct Embeddings {
  std::map<float, std::vector<float>> by_value;
  std::vector<float> seen;  // the first sample of each request
  MergeGuardOptions options() {
    MergeGuardOptions o;
    o.embed = [this](std::span<const float> audio) {
      seen.push_back(audio[0]);
      return by_value.at(audio[0]);
    };
    return o;
  }
};

std::set<std::string> labels(const Turns& turns) {
  std::set<std::string> out;
  for (const auto& t : turns) out.insert(t.speaker);
  return out;
}

TEST(MergeGuard, MergesAtTheThresholdAndNotBelow) {
  for (const auto& [cos, merged] : std::vector<std::pair<double, bool>>{{0.79, false}, {0.8001, true}, {0.95, true}}) {
    Channel ch(30'000);
    ch.fill(0, 10'000, 1);
    ch.fill(10'000, 8'000, 2);
    Turns turns{{"a", 0, 10'000}, {"b", 10'000, 8'000}};
    Embeddings e;
    e.by_value = {{1.0f, {1.0f, 0.0f}}, {2.0f, at_cos(cos)}};
    diarization_auto_merge_guard(turns, ch.samples, e.options());
    EXPECT_EQ(labels(turns).size(), merged ? 1u : 2u) << cos;
    EXPECT_EQ(turns[0].speaker, merged ? "speaker_0" : "a");
  }
}

TEST(MergeGuard, TheThresholdIsTheFloatEightTenths) {
  // (1, 0) against (4, 3): exactly 0.8 in 64 bits, below 0.8f widened.
  Channel ch(30'000);
  ch.fill(0, 10'000, 1);
  ch.fill(10'000, 8'000, 2);
  Turns turns{{"a", 0, 10'000}, {"b", 10'000, 8'000}};
  Embeddings e;
  e.by_value = {{1.0f, {1.0f, 0.0f}}, {2.0f, {4.0f, 3.0f}}};
  diarization_auto_merge_guard(turns, ch.samples, e.options());
  EXPECT_EQ(labels(turns).size(), 2u);
}

TEST(MergeGuard, TheLabelWithLessSpeechGoesAndTheLogCountsClusters) {
  test::LogCapture log;
  log.clear();
  Channel ch(60'000);
  ch.fill(0, 7'000, 1);
  ch.fill(7'000, 20'000, 2);
  ch.fill(27'000, 9'000, 3);
  // b (20 s) and c (9 s) are one voice; a stays apart.
  Turns turns{{"a", 0, 7'000}, {"b", 7'000, 20'000}, {"c", 27'000, 9'000}};
  Embeddings e;
  e.by_value = {{1.0f, {0.0f, 1.0f}}, {2.0f, {1.0f, 0.0f}}, {3.0f, at_cos(0.9)}};
  diarization_auto_merge_guard(turns, ch.samples, e.options());
  EXPECT_EQ(turns, (Turns{{"speaker_0", 0, 7'000}, {"speaker_1", 7'000, 20'000}, {"speaker_1", 27'000, 9'000}}));
  EXPECT_EQ(log.count("[Quelby] Diarization auto-merge guard: 3 clusters → 2 (centroid ≥ 0.8 merge, < 6000 ms absorb)"), 1u);
}

TEST(MergeGuard, AShortLabelGoesToTheMostSimilarLongOneEvenIfUnlike) {
  Channel ch(60'000);
  ch.fill(0, 40'000, 1);
  ch.fill(40'000, 10'000, 2);
  ch.fill(50'000, 4'000, 3);
  Turns turns{{"A", 0, 40'000}, {"B", 40'000, 10'000}, {"C", 50'000, 4'000}};
  Embeddings e;
  e.by_value = {{1.0f, {1.0f, 0.0f}}, {2.0f, {0.0f, 1.0f}}, {3.0f, {-0.2f, -0.9f}}};
  diarization_auto_merge_guard(turns, ch.samples, e.options());
  // C is unlike both (−0.22 to A, −0.98 to B): A is the more similar.
  EXPECT_EQ(turns[2].speaker, turns[0].speaker);
  EXPECT_NE(turns[1].speaker, turns[0].speaker);
}

TEST(MergeGuard, AllShortWithNoLikePairChangesNothing) {
  test::LogCapture log;
  log.clear();
  Channel ch(20'000);
  ch.fill(0, 3'000, 1);
  ch.fill(3'000, 5'000, 2);
  Turns turns{{"x", 3'000, 5'000}, {"y", 0, 3'000}};
  const Turns before = turns;
  Embeddings e;
  e.by_value = {{1.0f, {1.0f, 0.0f}}, {2.0f, {0.0f, 1.0f}}};
  diarization_auto_merge_guard(turns, ch.samples, e.options());
  EXPECT_EQ(turns, before);
  EXPECT_EQ(log.count("auto-merge guard"), 0u);
}

TEST(MergeGuard, ALabelWithoutAudioGoesToTheLongestAndWrappedTimesReadNothing) {
  Channel ch(40'000);
  ch.fill(0, 20'000, 1);
  ch.fill(20'000, 15'000, 2);
  // "far" lies beyond the samples; "wrap" would read from the start if
  // start × 16 wrapped around.
  const std::uint64_t wraps = (std::uint64_t(1) << 60);
  Turns turns{{"A", 0, 20'000}, {"B", 20'000, 15'000}, {"far", 90'000, 2'000}, {"wrap", wraps, 1'000}};
  Embeddings e;
  e.by_value = {{1.0f, {1.0f, 0.0f}}, {2.0f, {0.0f, 1.0f}}};
  diarization_auto_merge_guard(turns, ch.samples, e.options());
  EXPECT_EQ(e.seen, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(turns[2].speaker, turns[0].speaker);
  EXPECT_EQ(turns[3].speaker, turns[0].speaker);
  EXPECT_EQ(labels(turns).size(), 2u);
}

TEST(MergeGuard, AMergedClusterCarriesAllItsMembers) {
  Channel ch(80'000);
  ch.fill(0, 10'000, 1);
  ch.fill(10'000, 12'000, 2);
  ch.fill(22'000, 30'000, 3);
  ch.fill(52'000, 8'000, 4);
  // a+b merge first (0.99) into b; then b (22 s) + c (30 s) at 0.9: b with
  // both members goes into c. d stays apart.
  Turns turns{{"a", 0, 10'000}, {"b", 10'000, 12'000}, {"c", 22'000, 30'000}, {"d", 52'000, 8'000}};
  Embeddings e;
  e.by_value = {{1.0f, {1.0f, 0.0f, 0.0f}}, {2.0f, {0.99f, 0.141f, 0.0f}}, {3.0f, {0.93f, 0.37f, 0.0f}}, {4.0f, {0, 0, 1}}};
  diarization_auto_merge_guard(turns, ch.samples, e.options());
  EXPECT_EQ(turns[0].speaker, "speaker_0");
  EXPECT_EQ(turns[1].speaker, "speaker_0");
  EXPECT_EQ(turns[2].speaker, "speaker_0");
  EXPECT_EQ(turns[3].speaker, "speaker_1");
}

TEST(MergeGuard, NothingToDoForEmptyInputOrOneLabel) {
  Turns one{{"s", 0, 1000}, {"s", 2000, 1000}};
  Embeddings e;
  diarization_auto_merge_guard(one, std::vector<float>(100'000, 0.5f), e.options());
  EXPECT_EQ(one[0].speaker, "s");
  Turns two{{"a", 0, 1000}, {"b", 2000, 1000}};
  diarization_auto_merge_guard(two, {}, e.options());
  EXPECT_EQ(two[1].speaker, "b");
  EXPECT_TRUE(e.seen.empty());
}

TEST(MergeGuard, RealEmbeddingsOfTwoTonesKeepThemApart) {
  // The spectral embedding (no model here) tells a low tone from a high one.
  std::vector<float> samples(16000 * 20);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double f = i < samples.size() / 2 ? 220.0 : 2400.0;
    samples[i] = float(0.3 * std::sin(2 * 3.141592653589793 * f * double(i) / 16000.0));
  }
  Turns turns{{"lo", 0, 10'000}, {"hi", 10'000, 10'000}};
  diarization_auto_merge_guard(turns, samples, {[](std::span<const float> a) { return spectral_speaker_embedding(a); }});
  EXPECT_EQ(labels(turns).size(), 2u);
}

}  // namespace
}  // namespace quelby::meeting
