#pragma once
// The one entry of every meeting start (the commands, the meeting hotkey,
// the push-to-talk key, a voice command, an accepted suggestion): refuses
// while a dictation records, makes a second start while a meeting runs
// harmless, creates and saves the record, fixes the capture mode,
// processing provider and language, and runs the start sequence.
#include <optional>
#include <string>

#include "core/result.h"
#include "meeting/record/meeting_record.h"
#include "settings/app_settings.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

inline constexpr std::string_view kRecordingActiveError = "Another recording is already active.";
inline constexpr std::string_view kMeetingFinishingError =
    "The last meeting is still being saved. Try again in a moment.";

struct MeetingStartArgs {
  // "live_realtime", "record_process_after", "local_only"; anything else
  // (the empty text too) starts a record_process_after meeting.
  std::string mode;
  std::optional<std::string> processing_pref;  // only "cloud" and "local" count
  std::optional<std::string> language_override;
  std::optional<bool> remember_language;
};

// The arguments of a start that brings none (the caller holds the settings lock).
MeetingStartArgs parse_meeting_mode(const settings::AppSettings& settings);

// "local_only", "live_realtime", else record_process_after.
MeetingMode meeting_mode_from_text(std::string_view mode);

// The record's language: the override, else the setting meeting_language,
// else language, each trimmed and neither blank nor "auto".
std::optional<std::string> meeting_record_language(const std::optional<std::string>& override_language,
                                                   const settings::AppSettings& settings);

// The meeting id, or the error. A start whose microphone or processor fails
// answers its error and leaves the record failed.
core::Result<std::string> meeting_session_start(const host::AppHandle& app, MeetingStartArgs args);

// The hotkey, push-to-talk, voice and suggestion starts: parse_meeting_mode
// under the settings lock, then meeting_session_start.
core::Result<std::string> meeting_session_start_from_settings(const host::AppHandle& app);

}  // namespace quelby::meeting
