#pragma once
// The steps a meeting's end hands to other work, called where the session
// reaches them: the full-session speaker reclustering ("meeting-recluster"),
// the one-on-one speaker label and the transcript's delivery (both on the
// processor's thread), and the automatic title after finalisation
// ("meeting-auto-title").
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/events.h"
#include "meeting/meeting_state.h"
#include "meeting/meeting_types.h"
#include "meeting/session/meeting_config.h"
#include "meeting/speakers/diarization_run.h"
#include "meeting/speakers/speaker_merge.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

struct SessionLinks;

inline constexpr std::string_view kMeetingReclusteringEvent = "meeting-reclustering";

// What the reclustering job owns: copies the processor's finish made.
struct MeetingReclusterJob {
  std::shared_ptr<MeetingState> state;
  std::vector<float> system_audio;  // 16 kHz mono
  std::vector<TranscriptSegment> segments;
  std::string meeting_id;  // empty when there was none
  std::uint8_t count_prior = 0;
  DiarizationRunOptions run;
  MergeGuardOptions guard;
  // Unset: run_speaker_diarization with `run`.
  std::function<core::Result<std::vector<DiarizationTurn>>(const std::filesystem::path& wav, std::uint8_t prior)> diarize;
  // Where the job's own working folder goes; empty: the OS temporary folder.
  std::filesystem::path temp_root;
};

// {"status": status, "meeting_id": id}.
void emit_meeting_reclustering(const commands::EventEmit& emit, std::string_view status, std::string_view meeting_id);

// While `meeting_id` is the current meeting's and none runs: `relabel`
// changes a copy of the session's segments under their lock, and the copy
// replaces them when it answers true (then returned).
std::optional<std::vector<TranscriptSegment>> relabel_session_segments_if_current(
    MeetingState& state, std::string_view meeting_id,
    const std::function<bool(std::vector<TranscriptSegment>&)>& relabel);

// Diarizes the whole system track and relabels the session's segments as
// they are when the result comes (late finals kept), then the record's.
// A run that changes nothing (no system segment, one speaker) saves
// nothing; "complete" or "failed" follows.
void meeting_recluster_job(const commands::EventEmit& emit, MeetingReclusterJob job);
struct OneOnOneLabelOptions {
  // Unset: compute_speaker_embedding.
  std::function<std::vector<float>(std::span<const float>)> embed;
};
// A meeting with one remote speaker: that voice matched against the stored
// profiles (or added as a new one), the live label mapped to the profile's
// name and "meeting-segments-updated" sent. Every unmet condition, and an
// embedding that is empty or all zeros, ends it without a trace.
void auto_label_one_on_one_speaker(MeetingState& state, const commands::EventEmit& emit,
                                   const OneOnOneLabelOptions& options = {});
// The session's transcript lines, joined, refined when asked and pasted into
// the focused application (copied where it cannot be pasted), then
// "transcription-done" and the pill's result.
void deliver_meeting_transcript(MeetingState& state, const SessionLinks& links, const TranscriptDeliveryOptions& options);
void meeting_auto_title_job(const host::AppHandle& app, std::shared_ptr<MeetingState> state, std::string meeting_id);

}  // namespace quelby::meeting
