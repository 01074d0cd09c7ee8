#include "meeting/session/session_followups.h"

#include <nlohmann/json.hpp>

#include "commands/events.h"
#include "core/log.h"
#include "meeting/session/meeting_titles.h"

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

// Proposes a title only: applying it is the user's step.
void meeting_auto_title_job(const host::AppHandle& app, std::shared_ptr<MeetingState>, std::string meeting_id) {
  auto suggestion = suggest_meeting_title_llm(app, meeting_id);
  if (!suggestion) {
    core::log::warn(kFollowupsLog, "[meeting-stop] auto-title failed for '{}': {}", meeting_id,
                    suggestion.error().message);
    return;
  }
  nlohmann::ordered_json payload;
  payload["meeting_id"] = meeting_id;
  payload["title"] = suggestion->title;
  payload["source"] = suggestion->source;
  commands::emit_ordered_json(app, kMeetingTitleSuggestedEvent, payload);
  commands::emit_json(app, "meeting-list-updated", nullptr);
  core::log::info(kFollowupsLog, "[meeting-stop] auto-title computed for '{}': source={} title={}", meeting_id,
                  suggestion->source, suggestion->title);
}

}  // namespace quelby::meeting
