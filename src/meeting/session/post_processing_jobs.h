#pragma once
// The thin jobs that start a stored meeting's post-processing and log its
// outcome: the cloud and local jobs finalisation starts after the stop, and
// the job of the process_meeting_recording command. One job per meeting at
// a time: a second job for the same meeting logs and ends.
#include <string>
#include <string_view>

#include "core/result.h"
#include "meeting/post/local_post_process.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

struct MeetingState;

// The meeting's slot in `state.post_processing_meetings`, held while a
// job runs; empty when another job holds it.
class PostProcessingClaim {
public:
  PostProcessingClaim(MeetingState& state, std::string meeting_id);
  ~PostProcessingClaim();
  PostProcessingClaim(const PostProcessingClaim&) = delete;
  PostProcessingClaim& operator=(const PostProcessingClaim&) = delete;
  bool held() const { return held_; }

private:
  MeetingState& state_;
  std::string meeting_id_;
  bool held_ = false;
};

// "meeting-cloud-post-process": separate tracks; "meeting-list-updated" at the end.
void cloud_post_process_thread(const host::AppHandle& app, const std::string& meeting_id);
// "meeting-local-post-process" with the engines finalisation resolved;
// "meeting-list-updated" at the end.
void local_post_process_thread(const host::AppHandle& app, const std::string& meeting_id, const LocalJobEngines& engines);
// The two above on the session's threads, as finalisation starts them: the
// local job's engines resolved first (nothing starts without the model).
void spawn_local_post_processing(const host::AppHandle& app, MeetingState& state, const std::string& meeting_id);
void spawn_cloud_post_processing(const host::AppHandle& app, MeetingState& state, const std::string& meeting_id);
// The command's job: exactly "cloud" goes to the cloud, anything else local;
// "meeting-list-updated" after a job that ran.
void process_meeting_recording_job(const host::AppHandle& app, const std::string& meeting_id, const std::string& mode,
                                   bool separate_tracks);

}  // namespace quelby::meeting
