#pragma once
// Small operations several features share, and the shell's exit clean-up.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/calendar_sync_state.h"
#include "core/result.h"
#include "host/shell.h"
#include "meeting/meeting_types.h"

namespace quelby::app {

struct AppState;

// One of "smart", "casual", "literal", "assistant", "technical",
// "professional", byte for byte.
bool is_builtin_style_name(std::string_view name);

// Population standard deviation in 32-bit floats; 0 for no samples.
float samples_std_dev(std::span<const float> samples);

// The meetings folder with the id as one more component. The id comes from
// outside: anything that is not a single safe component is refused
// (ErrorKind::Invalid). Does not check that the folder exists.
core::Result<std::filesystem::path> meeting_folder_path(std::string_view meeting_id);
// The same under a given meetings folder.
core::Result<std::filesystem::path> meeting_folder_path_in(const std::filesystem::path& meetings_root,
                                                           std::string_view meeting_id);

// For each merge in order: (merge.from, speaker of the first non-"mic" segment
// whose display name equals merge.to); merges without such a segment give nothing.
std::vector<std::pair<std::string, std::string>> meeting_collect_speaker_names(
    std::span<const meeting::ConfirmedSpeakerMerge> merges, std::span<const meeting::TranscriptSegment> segments,
    const meeting::SpeakerMap& speaker_map);

// Client id first, then secret, each under its own lock.
void google_calendar_set_client_credentials(calendar::CalendarSyncState& state, std::string_view client_id,
                                            std::string_view client_secret);

// The exit clean-up: empties the CUDA server slot (the last holder ends the
// process), then takes the correction watch out and sets its stop flag. The
// two locks are taken one after the other.
void app_exit_cleanup(AppState& state);

// The handler of the event loop's run events: on the final exit event runs
// app_exit_cleanup on the AppState in the managed state (nothing without one);
// every other event passes untouched.
void on_app_exit(host::AppHandle& app, const host::RunEvent& event);

}  // namespace quelby::app
