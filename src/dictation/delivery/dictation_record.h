#pragma once
// What a finished dictation leaves behind: its history entry, an optional
// note, the observation of the dictation (counts and context, no text) sent
// to the cloud service, and the "transcription-done" event.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/delivery/final_injection.h"
#include "dictation/dictation_options.h"
#include "settings/history_store.h"

namespace quelby::account {
struct CloudApi;
class CloudSecretStore;
}  // namespace quelby::account
namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

struct DictationState;

inline constexpr std::string_view kObservationPath = "/api/telemetry/dictation-observation";

struct DictationOutcome {
  std::string raw_text;        // the transcription
  std::string formatted_text;  // before enhancement
  std::string final_text;      // what was delivered (or offered)
  std::string model_label;
  std::string source;  // "streaming" or "batch"
  std::optional<std::string> app_name;
  std::string app_category = "other";
  // The paste failed: its notice follows the history save, pointing to
  // History only when the entry is there.
  std::optional<PasteFailure> paste_failure;
};

// The entry of a dictation in `language` made at `now_ms` (milliseconds
// since 1970).
settings::HistoryEntry dictation_history_entry(const DictationOutcome& outcome, std::string_view language,
                                               std::int64_t now_ms);

// The observation's JSON body, keys in their fixed order.
std::string dictation_observation_json(const DictationOutcome& outcome, const RecordOptions& options,
                                       std::string_view session_id,
                                       const std::optional<std::string>& surrounding_text);

// Appends the entry, keeping the newest `limit` entries.
core::Status append_history_entry(const std::filesystem::path& config_dir, const settings::HistoryEntry& entry,
                                  std::uint64_t limit);

// Where a dictation's record goes.
struct RecordSinks {
  std::filesystem::path config_dir;                    // history.json and notes.json
  std::shared_ptr<const account::CloudApi> cloud;      // none: no upload
  std::shared_ptr<account::CloudSecretStore> secrets;  // none: no upload
  std::chrono::milliseconds snapshot_wait{2500};       // for the surrounding text
  EventSink emit;
};
// The configuration folder, the cloud service and session store and the
// snapshot wait the shell manages, and its emit.
RecordSinks record_sinks(const host::AppHandle& app);

// The whole step, on the session thread; every failure is only logged,
// except that a failed paste's notice says when History could not keep the
// text (and carries it). It ends the capture's dictation session id.
void record_dictation(DictationState& state, const RecordSinks& sinks, const RecordOptions& options,
                      const DictationOutcome& outcome);

}  // namespace quelby::dictation
