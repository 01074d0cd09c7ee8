#pragma once
// One audio file of a recorded meeting sent to the cloud service's batch
// transcription, the transcript text back; or, with speaker labels asked
// for, the labelled pieces as system-channel segments. Blocking; one
// attempt per call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "meeting/meeting_types.h"
#include "meeting/post/cloud_errors.h"
#include "meeting/post/cloud_replies.h"

namespace quelby::account {
struct CloudApi;
class CloudSecretStore;
}  // namespace quelby::account

namespace quelby::meeting {

inline constexpr std::string_view kMeetingTranscribePath = "/api/stt/transcribe";
inline constexpr std::string_view kNotSignedInUploadText = "Not signed in — please sign in to use cloud processing";

// The service, the session secret and the limits of the meeting uploads.
struct MeetingCloudEndpoint {
  const account::CloudApi& api;
  account::CloudSecretStore& secrets;
  std::chrono::milliseconds track_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds multichannel_timeout{std::chrono::seconds(600)};
  // A successful answer longer than this is refused as unreadable; an error
  // answer's body is kept up to kErrorBodyBytes.
  std::size_t max_reply_bytes = std::size_t{32} << 20;
};

inline constexpr std::size_t kErrorBodyBytes = 64 * 1024;

// Some character of the text is a Unicode letter or digit.
bool has_letter_or_digit(std::string_view text);

// The account's stored secret; none when there is none or it is blank.
std::optional<std::string> meeting_cloud_token(const MeetingCloudEndpoint& endpoint, std::string_view account);

// The path's last component, or `fallback` when it has none or it is not
// valid UTF-8.
std::string upload_file_name(const std::filesystem::path& path, std::string_view fallback);

// The part "audio" of an upload: the file streamed from disk as it is,
// named after it (or `fallback_name`), "audio/wav". "Failed to read audio
// file: <path>" when it cannot be opened.
core::Result<core::MultipartPart> meeting_upload_file_part(const std::filesystem::path& path,
                                                          std::string_view fallback_name);

// What the texts of a failed exchange say.
struct CloudFormTexts {
  std::string_view unreachable;  // context over a transport failure
  std::string_view unreadable;   // context over a body that cannot be read
};

// POSTs a multipart form with the bearer token within `timeout` (the whole
// exchange) and answers the body of a 2xx answer. A status outside 2xx is
// the service's error (its body cut at kErrorBodyBytes); a 401 also drops
// the cached secret so the next read goes to the store.
CloudStepResult<std::string> post_meeting_form(const MeetingCloudEndpoint& endpoint, std::string_view api_path,
                                               std::string_view token, std::vector<core::MultipartPart> parts,
                                               std::chrono::milliseconds timeout, const CloudFormTexts& texts);

// Seconds from a reply as milliseconds: negatives 0, rounded half away from
// zero, saturating at the largest value.
std::uint64_t reply_seconds_to_ms(double seconds);

// Parts audio (the file, named after it, "audio/wav") and language (unless
// empty or exactly "auto"). A transcript the hallucination check flags comes
// back empty.
CloudStepResult<std::string> upload_meeting_track(const MeetingCloudEndpoint& endpoint,
                                                  const std::filesystem::path& path, std::string_view account,
                                                  std::string_view language);

struct DiarizedUpload {
  std::string text;  // as the service sent it
  std::optional<std::vector<TranscriptSegment>> segments;
};

// The labelled pieces as system segments, in reply order: white space
// collapsed, pieces without a letter or digit or flagged as hallucinations
// skipped, speakers "speaker_<n>" by first appearance (a piece without id is
// "speaker_00"), all "Others" when only one speaker is left. None when no
// piece is kept.
std::optional<std::vector<TranscriptSegment>> diarized_reply_segments(const std::vector<DiarizedSeg>& pieces);

// upload_meeting_track with the part diarize "true" between audio and
// language; the whole text is not checked for hallucinations.
CloudStepResult<DiarizedUpload> upload_meeting_track_diarized(const MeetingCloudEndpoint& endpoint,
                                                              const std::filesystem::path& path,
                                                              std::string_view account, std::string_view language);

}  // namespace quelby::meeting
