#include "meeting/session/session_followups.h"

#include <nlohmann/json.hpp>

#include "commands/events.h"
#include "core/log.h"

namespace quelby::meeting {

namespace {
constexpr std::string_view kFollowupsLog = "quelby_lib::meeting::session";
}

void emit_meeting_reclustering(const host::AppHandle& app, std::string_view status, std::string_view meeting_id) {
  nlohmann::ordered_json payload;
  payload["status"] = std::string(status);
  payload["meeting_id"] = std::string(meeting_id);
  commands::emit_ordered_json(app, kMeetingReclusteringEvent, payload);
}

void meeting_recluster_job(const host::AppHandle& app, MeetingReclusterJob job) {
  core::log::warn(kFollowupsLog, "[Quelby] Meeting: reclustering failed: full-session reclustering is not available in this build");
  emit_meeting_reclustering(app, "failed", job.meeting_id);
}

void auto_label_one_on_one_speaker(const host::AppHandle&, MeetingState&) {
  core::log::debug(kFollowupsLog, "[Quelby] Meeting: one-on-one speaker label is not available in this build");
}

void deliver_meeting_transcript(const host::AppHandle&, MeetingState&, const settings::AppSettings&) {
  core::log::debug(kFollowupsLog, "[Quelby] Meeting: transcript delivery is not available in this build");
}

void meeting_auto_title_job(const host::AppHandle&, std::shared_ptr<MeetingState>, std::string meeting_id) {
  core::log::debug(kFollowupsLog, "[Quelby] Meeting: automatic title for {} is not available in this build", meeting_id);
}

}  // namespace quelby::meeting
