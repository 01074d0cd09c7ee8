/*
 * Decides whether a second diarization of the system channel yields a usable split of voices, and
 * relabels a copy of the transcript if so. The turns from run_speaker_diarization pass one of two
 * tests: a speech-time check when the speaker count is given, or the auto-merge guard when it is
 * not. An engaged result is a full replacement for the segments; an empty one tells the caller to
 * keep what it has.
 */
#include "meeting/speakers/rediarize.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/log.h"
#include "meeting/speakers/turn_labels.h"

namespace quelby::meeting {
namespace {

constexpr std::string_view kRediarizeLog = "quelby_lib::meeting::speakers";

std::size_t distinct_labels(const std::vector<DiarizationTurn>& turns) {
  std::set<std::string_view> labels;
  for (const auto& t : turns) labels.insert(t.speaker);
  return labels.size();
}

}  // namespace

core::Result<std::optional<std::vector<TranscriptSegment>>> rediarize_meeting_audio(
    const std::vector<TranscriptSegment>& segments, const std::filesystem::path& system_wav,
    std::uint8_t speaker_count_hint, const RediarizeOptions& options) {
  using Out = std::optional<std::vector<TranscriptSegment>>;
  // Checked first because the diarization run is the costly step and its turns could relabel
  // nothing here.
  if (std::none_of(segments.begin(), segments.end(), [](const TranscriptSegment& s) { return s.channel == "system"; }))
    return Out{};
  auto ran = run_speaker_diarization(system_wav, speaker_count_hint, options.run);
  if (!ran) return core::fail(ran.error());
  std::vector<DiarizationTurn> turns = std::move(*ran);
  if (turns.empty()) return Out{};

  if (speaker_count_hint > 0) {
    if (distinct_labels(turns) < 2) return Out{};
    std::map<std::string, std::uint64_t> totals;
    for (const auto& t : turns) {
      auto& sum = totals[t.speaker];
      // Clamped at UINT64_MAX: a wrapped sum would make a long speaker look almost silent.
      sum = sum > UINT64_MAX - t.duration_ms ? UINT64_MAX : sum + t.duration_ms;
    }
    // With totals of 40000 and 2999 ms a single label reaches the 3000 ms minimum, so the split is
    // rejected.
    const auto substantial = std::count_if(totals.begin(), totals.end(),
                                           [](const auto& kv) { return kv.second >= kRediarizeMinSpeechMs; });
    if (substantial < 2) {
      std::string listed;
      for (const auto& [label, ms] : totals) listed += fmt::format("{}\"{}\": {}", listed.empty() ? "" : ", ", label, ms);
      core::log::info(kRediarizeLog,
                      "[Quelby] rediarize({}): clustering could not separate voices (per-cluster speech ms: {{{}}}); "
                      "labels unchanged",
                      speaker_count_hint, listed);
      return Out{};
    }
  } else {
    if (distinct_labels(turns) >= 2) {
      // Read in blocks: the guard takes 30 s a label, not the whole channel.
      auto audio = open_meeting_wav_16k(system_wav, options.wav);
      // The guard reads its audio before it edits any turn, so after a failure `turns` still holds
      // the program's own labels and the run goes on with them.
      core::Status guarded = audio ? diarization_auto_merge_guard(turns, *audio, options.guard)
                                   : core::Status(core::fail(std::move(audio.error())));
      if (!guarded) {
        core::log::warn(kRediarizeLog, "[Quelby] rediarize: auto-merge guard skipped (system WAV unreadable): {}",
                        guarded.error().message);
      }
    }
    // Counted again because the guard may have merged the labels down to one.
    if (distinct_labels(turns) < 2) return Out{};
  }

  std::vector<TranscriptSegment> copy = segments;
  apply_diarization_turns(copy, turns);
  renumber_speaker_labels(copy);
  return Out{std::move(copy)};
}

}  // namespace quelby::meeting
