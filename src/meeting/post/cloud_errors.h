#pragma once
// Failures of the meeting's cloud steps. An answer of the service with a
// status outside 2xx is a stt_cloud::CloudTranscriptionError, carried by
// type; everything else (files, the network, a reply that does not read) is
// a plain error. Cloud post-processing stops falling back on the first kind.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/events.h"
#include "core/result.h"
#include "meeting/record/meeting_record.h"
#include "stt_cloud/cloud_stt.h"

namespace quelby::meeting {

struct ProcessingOutlet;

class CloudStepError {
public:
  CloudStepError(core::Error error);                        // any local or transport failure
  CloudStepError(stt_cloud::CloudTranscriptionError error);  // the service's answer

  // The type test: the service's answer, or null for any other failure.
  const stt_cloud::CloudTranscriptionError* cloud() const { return cloud_ ? &*cloud_ : nullptr; }
  // As a general error; a service answer has kind Http and its display text.
  const core::Error& error() const { return error_; }
  const std::string& message() const { return error_.message; }
  bool cancelled() const { return !cloud_ && error_.kind == core::ErrorKind::Cancelled; }

private:
  core::Error error_;
  std::optional<stt_cloud::CloudTranscriptionError> cloud_;
};

template <class T>
using CloudStepResult = std::expected<T, CloudStepError>;

inline constexpr std::string_view kCloudSessionExpiredUserMessage =
    "Cloud session expired — sign in to keep using cloud transcription.";
inline constexpr std::string_view kCloudUnreachableUserMessage =
    "Couldn't reach the cloud transcription service. Check your connection and try again.";
inline constexpr std::string_view kCloudFailedUserMessage = "Cloud transcription couldn't complete. Please try again.";

// What the user is shown for the error.
std::string_view cloud_error_user_message(const CloudStepError& error);

// "cloud-session-expired" with a null payload; a failed emit is ignored.
void emit_cloud_session_expired(const commands::EventEmit& emit);

// A rejected session (401, 403) announced, failed / 0 saved and emitted,
// then failed / 0 with the user's message. Answers the error unchanged.
CloudStepError fail_meeting_with_cloud_error(const ProcessingOutlet& out, Meeting& meeting, CloudStepError error);

}  // namespace quelby::meeting
