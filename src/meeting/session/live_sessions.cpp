#include "meeting/session/live_sessions.h"

#include <mutex>

#include "core/log.h"
#include "host/shell.h"

namespace quelby::meeting {

namespace {
constexpr std::string_view kLiveSessionsLog = "quelby_lib::meeting::realtime";
}

void realtime_sessions_start(const host::AppHandle&, std::shared_ptr<MeetingState>, std::string meeting_id) {
  core::log::info(kLiveSessionsLog, "[realtime] live transcription is not available in this build; meeting {} records only",
                  meeting_id);
}

void realtime_sessions_stop(const host::AppHandle& app, std::shared_ptr<MeetingLiveSessions> sessions,
                            std::shared_ptr<RealtimeStopGate> gate) {
  core::log::info(kLiveSessionsLog, "[realtime] stopping dual realtime sessions on meeting stop");
  if (sessions) {
    realtime_channel_stop(std::move(sessions->mic));
    realtime_channel_stop(std::move(sessions->system));
  }
  core::log::info(kLiveSessionsLog, "[realtime] realtime sessions stopped");
  (void)app.emit(kRealtimeStoppedEvent, "null");
  if (gate) realtime_stop_gate_open(*gate);
}

void realtime_stop_gate_open(RealtimeStopGate& gate) {
  {
    std::lock_guard lock(gate.mutex);
    gate.stopped = true;
  }
  gate.cv.notify_all();
}

}  // namespace quelby::meeting
