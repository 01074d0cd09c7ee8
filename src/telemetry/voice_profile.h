#pragma once
// The voice profile: a short portrait of how the user speaks, written by the
// language model from a sample of the user's own dictations, stored with the
// usage insights, uploaded to the cloud service and announced in the inbox.
// One generation runs at a time in the process.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "telemetry/insights_store.h"
#include "telemetry/insights_usage.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::settings {
struct HistoryEntry;
}

namespace quelby::telemetry {

inline constexpr std::string_view kVoiceProfileReadyEvent = "voice-profile-ready";

// Compact, keys in field order.
std::string voice_profile_to_json(const VoiceProfile& profile);
// The stored form: an object (or array) with all seven keys.
std::optional<VoiceProfile> voice_profile_from_json(std::string_view text);

// The cloud service's record of the user's stored profile.
struct CloudProfile {
  VoiceProfile profile;
  std::optional<std::string> share_token;
};
// The reply body: strict JSON, `profile` required, the other members
// defaulted; a repeated key, a wrong kind or an out-of-range integer refuses
// the whole body.
core::Result<CloudProfile> voice_profile_from_response(std::string_view body);

// ---- the generation's pieces ----
// At most 8,000 bytes of the history's dictations (deleted and meeting
// entries left out), spread over the whole history when it is longer. A
// text that alone would not fit is left out rather than ending the sample.
std::string voice_profile_sample(const std::vector<settings::HistoryEntry>& history);
// `language` is the setting: a known code is named ("de": German), blank
// or "auto" is "the user's language", anything else is used as it stands.
std::string voice_profile_system_prompt(std::string_view language);
struct VoiceProfileAnswer {
  std::string profile;
  std::string catchphrase;
};
// The JSON object in the model's answer (fences and surrounding text allowed).
VoiceProfileAnswer voice_profile_read_answer(std::string_view answer);

// Makes the profile for `level` unless one of that version exists (`force`
// makes it anyway); with `notify` the inbox says it is ready. Errors:
// "voice_profile_disabled", "voice_profile_busy",
// "voice_profile_insufficient_text", "voice_profile_empty", or the model
// call's error text.
// With the cloud provider an expired session is renewed once: the front end
// is asked (cloud-session-expired) and the credential store watched for
// `renewal_wait` for a new token.
core::Result<VoiceProfile> voice_profile_generate_task(const host::AppHandle& app, std::uint8_t level, bool force,
                                                       bool notify);

struct VoiceProfileOptions {
  std::chrono::milliseconds renewal_wait{2000};
  std::chrono::milliseconds renewal_poll{50};
};
core::Result<VoiceProfile> voice_profile_generate_task(const host::AppHandle& app, std::uint8_t level, bool force,
                                                       bool notify, const VoiceProfileOptions& options);

// voice_profile_get: the stored profile, else (enabled and signed in) one
// pull from the cloud service, adopted when it is newer. Never fails: null
// when nothing is stored.
std::optional<VoiceProfile> voice_profile_get(const host::AppHandle& app);

}  // namespace quelby::telemetry
