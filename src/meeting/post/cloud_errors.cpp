/*
 * Tells the user and the app about a failed cloud step: an error is either the service's own
 * answer or a plain failure, and that difference picks the message and whether an expired session
 * is announced.
 */
#include "meeting/post/cloud_errors.h"

#include "account/cloud_api.h"
#include "commands/events.h"
#include "meeting/post/processing_status.h"

namespace quelby::meeting {

CloudStepError::CloudStepError(core::Error error) : error_(std::move(error)) {}

// error_ is declared before cloud_, so display() reads the answer before it is moved from;
// swapping the two members would break this.
CloudStepError::CloudStepError(stt_cloud::CloudTranscriptionError error)
    : error_(core::ErrorKind::Http, error.display()), cloud_(std::move(error)) {}

std::string_view cloud_error_user_message(const CloudStepError& error) {
  using Kind = stt_cloud::CloudTranscriptionError::Kind;
  const auto* cloud = error.cloud();
  if (!cloud) return kCloudFailedUserMessage;
  switch (cloud->kind) {
    case Kind::SessionExpired:
    case Kind::Auth:
      return kCloudSessionExpiredUserMessage;
    case Kind::Unreachable:
      return kCloudUnreachableUserMessage;
    case Kind::Other:
      break;
  }
  return kCloudFailedUserMessage;
}

void emit_cloud_session_expired(const commands::EventEmit& emit) {
  (void)emit(account::kCloudSessionExpiredEvent, "null");
}

CloudStepError fail_meeting_with_cloud_error(const ProcessingOutlet& out, Meeting& meeting, CloudStepError error) {
  using Kind = stt_cloud::CloudTranscriptionError::Kind;
  // A plain failure has no service answer, so it never announces an expired session.
  if (const auto* cloud = error.cloud(); cloud && (cloud->kind == Kind::SessionExpired || cloud->kind == Kind::Auth)) {
    emit_cloud_session_expired(out.emit);
  }
  const std::string_view message = cloud_error_user_message(error);
  // A record found gone gets no failed event either.
  if (save_meeting_processing_status(out, meeting, MeetingStatus::Failed, 0) != StatusSave::Gone) {
    emit_meeting_processing_status(out.emit, meeting.id, MeetingStatus::Failed, 0, message);
  }
  return error;
}

}  // namespace quelby::meeting
