#pragma once
// A freshly made meeting turned into a running capture: the previous
// meeting's traces wiped from the session, the pill, the calendar match,
// system audio and echo cancellation, the microphone, the level reporter
// and the processor. A start that cannot record undoes itself completely.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "meeting/meeting_hooks.h"
#include "meeting/session/meeting_config.h"

namespace quelby::meeting {

struct MeetingState;
struct SessionLinks;

// The meeting application the user is in: the pending suggestion, the
// last application used before this program (taken from its field either
// way), the focused one; the first that is not blank, not this program and
// a meeting application, trimmed.
std::optional<std::string> detect_meeting_app(MeetingState& state, const BoundHooks& hooks);

// What the start knows of the meeting beyond the settings.
struct MeetingStartPlan {
  // Where both channels are written as they are recorded (none: held in
  // memory): mic.wav.part and system.wav.part when the audio is kept, else
  // files without a name.
  std::optional<std::filesystem::path> track_folder;
  bool keep_audio = true;
  // Live sessions read the capture buffers with cursors of their own.
  bool live = false;
};

// Fails, with everything undone
// (the lifecycle back to idle, system capture and helper stopped, channel files
// removed, "meeting-mode" false, the pill's error, the capture mode idle),
// when the microphone or the processor cannot start: "Mic error: <why>" or
// the thread's error.
core::Status handle_meeting_start(std::shared_ptr<MeetingState> state, const SessionLinks& links,
                                  const MeetingSessionOptions& options, std::optional<std::string> detected_app,
                                  const MeetingStartPlan& plan = {});

}  // namespace quelby::meeting
