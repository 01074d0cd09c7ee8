#pragma once
// The steps a meeting's end hands to other work, called where the session
// reaches them: the full-session speaker reclustering ("meeting-recluster"),
// the one-on-one speaker label and the transcript's delivery (both on the
// processor's thread), and the automatic title after finalisation
// ("meeting-auto-title"). Not built in this build: the reclustering reports
// "failed" (nothing was relabelled), the others log and return.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/meeting_state.h"
#include "meeting/meeting_types.h"
#include "settings/app_settings.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

inline constexpr std::string_view kMeetingReclusteringEvent = "meeting-reclustering";

// What the reclustering job owns: copies the processor's finish made.
struct MeetingReclusterJob {
  std::shared_ptr<MeetingState> state;
  std::vector<float> system_audio;  // 16 kHz mono
  std::vector<TranscriptSegment> segments;
  std::string meeting_id;  // empty when there was none
  std::uint8_t count_prior = 0;
};

// {"status": status, "meeting_id": id}.
void emit_meeting_reclustering(const host::AppHandle& app, std::string_view status, std::string_view meeting_id);

void meeting_recluster_job(const host::AppHandle& app, MeetingReclusterJob job);
void auto_label_one_on_one_speaker(const host::AppHandle& app, MeetingState& state);
void deliver_meeting_transcript(const host::AppHandle& app, MeetingState& state, const settings::AppSettings& settings);
void meeting_auto_title_job(const host::AppHandle& app, std::shared_ptr<MeetingState> state, std::string meeting_id);

}  // namespace quelby::meeting
