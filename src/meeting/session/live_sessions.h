#pragma once
// The live cloud sessions of a Live meeting as session control holds them:
// the pair the stop takes, the start of both on "realtime-session-start"
// and their stop on "realtime-session-stop". The start is not built in
// this build (a Live meeting records both channels without live text); the
// stop ends whatever pair was stored and opens the finalisation's gate.
#include <memory>
#include <string>
#include <string_view>

#include "meeting/live/live_session.h"
#include "meeting/meeting_state.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

inline constexpr std::string_view kRealtimeStoppedEvent = "meeting-realtime-stopped";

struct MeetingLiveSessions {
  LiveChannelSession mic;
  LiveChannelSession system;
};

// The thread body: opens the microphone session, then the system one, and
// stores the pair while the meeting is still the current one.
void realtime_sessions_start(const host::AppHandle& app, std::shared_ptr<MeetingState> state, std::string meeting_id);

// The thread body: stops both sessions (their final flushes), emits
// "meeting-realtime-stopped" and opens `gate`.
void realtime_sessions_stop(const host::AppHandle& app, std::shared_ptr<MeetingLiveSessions> sessions,
                            std::shared_ptr<RealtimeStopGate> gate);

// Opens the gate and wakes its waiters.
void realtime_stop_gate_open(RealtimeStopGate& gate);

}  // namespace quelby::meeting
