#pragma once
// The live cloud sessions of a Live meeting as session control holds them:
// the start of both on "realtime-session-start" (the microphone's first;
// the topic prompt and key terms from the calendar), the reconnect watch of
// dropped channels on "realtime-reconnect-watch", and the stop of both on
// "realtime-session-stop", which opens the finalisation's gate.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/calendar_events.h"
#include "commands/events.h"
#include "core/thread_group.h"
#include "meeting/live/live_session.h"
#include "meeting/meeting_state.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::audio {
struct CaptureState;
}

namespace quelby::meeting {

inline constexpr std::string_view kRealtimeStoppedEvent = "meeting-realtime-stopped";
inline constexpr std::string_view kRealtimeBannerEvent = "meeting-realtime-banner";
inline constexpr std::string_view kRealtimeReconnectingEvent = "meeting-realtime-reconnecting";
inline constexpr std::string_view kRealtimeResumedEvent = "meeting-realtime-resumed";

// The system half is none when its start failed: the microphone session
// then runs alone, and is stopped and watched alone.
struct MeetingLiveSessions {
  LiveChannelSession mic;
  std::optional<LiveChannelSession> system;
};

// The language a Live meeting's sessions use: the meeting's override, else
// meeting_language when not empty, else language; empty or "auto": none.
std::optional<std::string> realtime_meeting_language(const std::optional<std::string>& override_language,
                                                     std::string_view meeting_language, std::string_view language);

// An attendee's key-term name: the trimmed display name, else the e-mail's
// local part with ".", "_" and "-" as word breaks; empty when neither.
std::string realtime_attendee_name(const calendar::CalendarAttendee& attendee);

// The prompt (a language prefix and the topic, at most 50 characters; none
// for a placeholder topic) and the key terms: attendee names and their
// words, then up to 12 topic words. `attendee_names` gets their count.
LiveSessionContext realtime_session_context(const std::optional<std::string>& language,
                                            const std::optional<std::string>& topic,
                                            const std::vector<calendar::CalendarAttendee>& attendees,
                                            std::size_t* attendee_names = nullptr);

// The audio each session streams, 16 kHz. The microphone's: what the
// recording buffer gained since the last call (dropped while muted or
// paused). The system channel's: what the capture gained (dropped while
// paused), also handed to `reference` when given. Each keeps its own cursor
// and converter.
SampleSource mic_live_audio_source(std::shared_ptr<MeetingState> state, const audio::CaptureState& recorder);
SampleSource system_live_audio_source(std::shared_ptr<MeetingState> state, std::shared_ptr<ReferenceBuffer> reference);

// The lifecycle is active and `current_meeting_id` is `meeting_id`.
bool meeting_still_current(const MeetingState& state, std::string_view meeting_id);

// The thread body: opens the microphone session, then the system one,
// stores them while the meeting is still the current one and starts the
// reconnect watch.
void realtime_sessions_start(const host::AppHandle& app, std::shared_ptr<MeetingState> state, std::string meeting_id);

// What the watch reopens a channel with.
struct ReconnectWatchInputs {
  std::shared_ptr<MeetingState> state;
  std::string meeting_id;
  std::shared_ptr<ReconnectChannel> drops;
  LiveSessionParams mic;
  LiveSessionParams system;
  std::shared_ptr<const LiveStartServices> services;
  commands::EventEmit emit;
  std::chrono::milliseconds poll{500};
};
inline constexpr std::uint64_t kReconnectBackoffMs[] = {1000, 2000, 4000};
// backoff plus (sub-second nanoseconds of `now` mod max(1, backoff / 4)) ms.
std::chrono::milliseconds reconnect_pause(std::uint64_t backoff_ms, std::chrono::system_clock::time_point now);

// The thread body: reopens each dropped channel while the meeting is the
// current one; ends once it no longer is.
void realtime_reconnect_watch(ReconnectWatchInputs inputs);

// The thread body: stops both sessions at once (their final flushes), emits
// "meeting-realtime-stopped" and opens `gate`. A stop thread that cannot
// start stops its session inline.
void realtime_sessions_stop(const commands::EventEmit& emit, std::shared_ptr<MeetingLiveSessions> sessions,
                            std::shared_ptr<RealtimeStopGate> gate, core::ThreadSpawner spawner = {});

// Opens the gate and wakes its waiters.
void realtime_stop_gate_open(RealtimeStopGate& gate);

}  // namespace quelby::meeting
