/*
 * Takes one window of audio from raw samples to the session's tracks. Samples are made finite
 * first, the microphone is then cleaned against the system audio if the helper is there, and both
 * tracks are appended before the clock moves. The helper and the clock are shared through the
 * state, so each is used under its own mutex.
 */
#include "meeting/session/chunk_commit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/numeric.h"
#include "meeting/capture/aec_helper.h"
#include "meeting/session/meeting_tracks.h"

namespace quelby::meeting {

namespace {

void zero_non_finite(std::vector<float>& samples) {
  for (float& x : samples) {
    if (!std::isfinite(x)) x = 0.0f;
  }
}

}  // namespace

std::uint64_t chunk_duration_ms(std::size_t mic_samples, std::size_t system_samples) {
  const std::uint64_t n = std::max(mic_samples, system_samples);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Beyond this bound n * 1000 would wrap. Below it, 8000 microphone and 24000 system samples give
  // 24000 * 1000 / 16000 = 1500 ms.
  if (n > kMax / 1000) return kMax / 16000;
  return n * 1000 / 16000;
}

std::vector<float> aec_clean_window(AecProcessor& aec, std::span<const float> system, std::span<const float> mic) {
  meeting_aec_push_reference(aec, system);
  // Read before the batch call, because the drop must count only what earlier windows left behind:
  // with 2 frames unanswered and 100 samples pending, the first 2 * kAecFrameSamples + 100 samples
  // are not this window's.
  const std::size_t carried = aec.pending_mic.size();
  const std::uint64_t sent_before = aec.mic_frames_sent;
  const std::uint64_t received_before = aec.cleaned_frames_received;
  std::vector<float> cleaned = meeting_aec_process_batch(aec, mic);
  const std::uint64_t late_frames = sent_before > received_before ? sent_before - received_before : 0;
  const std::uint64_t drop = late_frames * kAecFrameSamples + carried;
  if (drop >= cleaned.size()) return {};
  cleaned.erase(cleaned.begin(), cleaned.begin() + std::ptrdiff_t(drop));
  if (cleaned.size() > mic.size()) cleaned.resize(mic.size());
  return cleaned;
}

void commit_meeting_chunk(MeetingState& state, const ChunkCommitOptions& options, std::vector<float> mic,
                          std::vector<float> system) {
  if (mic.empty() && system.empty()) return;
  zero_non_finite(mic);
  zero_non_finite(system);
  std::vector<float> recorded;
  bool cleaned_used = false;
  if (!mic.empty() && options.aec_enabled && !system.empty()) {
    const std::shared_ptr<AecSlot> slot = state.meeting_aec.get();
    if (slot) {
      std::lock_guard lock(slot->mutex);
      if (slot->value) {
        // The slot stays locked for the whole exchange, as its counters and pending samples must
        // not change midway.
        const std::vector<float> cleaned = aec_clean_window(*slot->value, system, mic);
        recorded = aec_cleaned_or_raw(mic, cleaned);
        cleaned_used = true;
      }
    }
  }
  const std::vector<float>& chosen = cleaned_used ? recorded : mic;
  append_meeting_tracks(state, chosen, system);
  const std::uint64_t add = chunk_duration_ms(mic.size(), system.size());
  std::lock_guard lock(state.meeting_audio_clock_ms.mutex);
  state.meeting_audio_clock_ms.value = core::saturating_add(state.meeting_audio_clock_ms.value, add);
}

}  // namespace quelby::meeting
