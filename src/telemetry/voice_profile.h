#pragma once
// The voice profile: a short portrait of how the user speaks, written by the
// language model from a sample of the user's own dictations, stored with the
// usage insights, uploaded to the cloud service and announced in the inbox.
// One generation runs at a time in the process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::settings {
struct HistoryEntry;
}

namespace quelby::telemetry {

class Insights;

inline constexpr std::string_view kVoiceProfileReadyEvent = "voice-profile-ready";

struct VoiceProfile {
  std::string profile;
  std::string catchphrase;
  std::string peak_time;
  std::string peak_app;
  std::uint64_t generated_at = 0;
  std::uint64_t words_at_gen = 0;
  std::uint8_t version = 0;
  bool operator==(const VoiceProfile&) const = default;
};

// Compact, keys in field order.
std::string voice_profile_to_json(const VoiceProfile& profile);
// The stored form: an object with all seven keys (unknown ones skipped).
std::optional<VoiceProfile> voice_profile_from_json(std::string_view text);

// ---- the insights store's profile members ----
std::optional<VoiceProfile> insights_get_profile(Insights& insights);
// Stores the profile, keeps or makes the share token (32 lower-case hex
// digits), raises synced_version to at least its version; answers the token.
std::string insights_store_profile(Insights& insights, const VoiceProfile& profile);
// The time of day with the most words ("Late nights" … "Evenings"), or "".
std::string insights_peak_time_label(Insights& insights);
// The label of the category with the most words ("other" only when nothing
// else is there), or "".
std::string insights_top_category_label(Insights& insights);
std::string_view insights_category_label(std::string_view key);

// ---- the generation's pieces ----
// At most 8,000 bytes of the history's dictations (deleted and meeting
// entries left out), spread over the whole history when it is longer.
std::string voice_profile_sample(const std::vector<settings::HistoryEntry>& history);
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
core::Result<VoiceProfile> voice_profile_generate_task(const host::AppHandle& app, std::uint8_t level, bool force,
                                                       bool notify);

}  // namespace quelby::telemetry
