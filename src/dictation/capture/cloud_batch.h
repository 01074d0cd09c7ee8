#pragma once
// The cloud branch of the transcription stage: the whole trimmed capture as
// one upload to the cloud service. When the service rejects the session it
// asks the front end for a fresh one ("cloud-session-expired"), waits up to
// 2 s for a different token to appear in the credential store and tries once
// more; the stored entry is deleted only when that fresh token is rejected
// too. There is no fallback to local recognition from here.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "dictation/dictation_options.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::stt_cloud {
struct CloudSttEndpoint;
}

namespace quelby::dictation {

inline constexpr std::string_view kCloudSigninRequired =
    "cloud_signin_required: Sign in to Cloud STT in Settings → Account.";
inline constexpr std::string_view kCloudSessionExpiredText =
    "cloud_session_expired: Could not refresh your Cloud STT session. Open Settings → Account and sign in again.";

// False (with the info line that says local Whisper takes over) when
// `cloud_stt_enabled` is off: the stage then transcribes locally.
bool cloud_batch_enabled(const CloudOptions& options);

struct CloudBatchRequest {
  std::span<const float> samples;  // 16 kHz mono, trimmed
  // The recognition prompt, built only once a token is known. Unset: none.
  std::function<std::optional<std::string>()> initial_prompt;
  std::optional<std::string> session_id;  // the dictation's id, if any
  // False: an expired session is reported at once, without asking the front
  // end for a fresh token or trying again (agent mode).
  bool refresh_expired_session = true;
};

// How the wait for a fresh token passes; tests step a fake clock.
struct CloudBatchClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds poll_interval{50};
  std::chrono::milliseconds poll_limit{2000};
};

// The transcript, or the error text the stage reports (the texts above,
// "cloud_unreachable: ...", "cloud_auth_failed: ...", "cloud_failed: ...",
// "cloud_audio_encode_failed: ..."). Emits "cloud-session-expired" itself.
core::Result<std::string> cloud_batch_transcribe(const stt_cloud::CloudSttEndpoint& endpoint, const CloudOptions& options,
                                                 const EventSink& emit, const CloudBatchRequest& request,
                                                 const CloudBatchClock& clock = {});

// The same with the cloud service, the session store and (when managed) the
// clock of the shell; "cloud_signin_required: ..." when it has no service or
// store.
core::Result<std::string> cloud_batch_transcribe(const host::AppHandle& app, const CloudOptions& options,
                                                 const CloudBatchRequest& request);

}  // namespace quelby::dictation
