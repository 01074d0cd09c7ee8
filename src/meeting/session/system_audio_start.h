#pragma once
// The system channel and echo cancellation at a meeting's start: the browser
// bridge or the loopback cascade, the backend reported to the front end,
// and the helper that cleans the playback out of the microphone. Every
// failure degrades (microphone only, raw microphone) and is reported once
// through "meeting-aec-status"; none stops the meeting.
#include <string_view>

#include "commands/events.h"
#include "host/audio.h"
#include "meeting/meeting_state.h"
#include "meeting/session/meeting_config.h"

namespace quelby::meeting {

inline constexpr std::string_view kMeetingAecStatusEvent = "meeting-aec-status";
inline constexpr std::string_view kSystemAudioBackendChangedEvent = "system-audio-backend-changed";

// {"status", "detail", "active": false}.
void emit_meeting_aec_status(const commands::EventEmit& emit, std::string_view status, std::string_view detail);

// The backend's word in "system-audio-backend-changed": a loopback input
// device and the browser bridge are "Cpal".
std::string_view system_audio_backend_event_word(SystemAudioBackend backend);

// Starts the system channel into `state.meeting_capture` (nothing stored
// when none starts) and, when enabled, the helper into the meeting's slot.
void start_meeting_system_audio(MeetingState& state, const commands::EventEmit& emit, host::AudioSystem& audio,
                                const MeetingSessionOptions& options);

}  // namespace quelby::meeting
