#pragma once
// What a finished dictation leaves behind: its history entry, an optional
// note, the observation of the dictation (counts and context, no text) sent
// to the cloud service, and the "transcription-done" event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "settings/app_settings.h"
#include "settings/history_store.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

inline constexpr std::string_view kObservationPath = "/api/telemetry/dictation-observation";

struct DictationOutcome {
  std::string raw_text;        // the transcription
  std::string formatted_text;  // before enhancement
  std::string final_text;      // what was delivered (or offered)
  std::string model_label;
  std::string source;  // "streaming" or "batch"
  std::optional<std::string> app_name;
  std::string app_category = "other";
};

// The entry of a dictation made at `now_ms` (milliseconds since 1970).
settings::HistoryEntry dictation_history_entry(const DictationOutcome& outcome, const settings::AppSettings& settings,
                                               std::int64_t now_ms);

// The observation's JSON body, keys in their fixed order.
std::string dictation_observation_json(const DictationOutcome& outcome, const settings::AppSettings& settings,
                                       std::string_view session_id,
                                       const std::optional<std::string>& surrounding_text);

// Appends the entry, keeping the newest `limit` entries.
core::Status append_history_entry(const std::filesystem::path& config_dir, const settings::HistoryEntry& entry,
                                  std::uint64_t limit);

// The whole step, on the session thread; every failure is only logged.
void record_dictation(const host::AppHandle& app, const settings::AppSettings& settings,
                      const DictationOutcome& outcome);

}  // namespace quelby::dictation
