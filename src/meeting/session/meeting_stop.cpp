#include "meeting/session/meeting_stop.h"

#include <mutex>

#include "audio/audio_state.h"
#include "commands/events.h"
#include "core/log.h"
#include "host/shell.h"
#include "meeting/capture/aec_helper.h"
#include "meeting/capture/system_capture.h"
#include "meeting/meeting_state.h"
#include "meeting/session/live_sessions.h"
#include "meeting/session/session_links.h"

namespace quelby::meeting {

namespace {
constexpr std::string_view kMeetingStopLog = "quelby_lib::meeting::stop";
}

void handle_meeting_stop(const host::AppHandle& app) {
  auto state = app.state<MeetingState>();
  if (!state) return;
  meeting_stop(*state, session_links(app, *state));
}

void meeting_stop(MeetingState& state, const SessionLinks& links) {
  core::log::debug(kMeetingStopLog, "[MEET-DBG S0] handle_meeting_stop entry");
  std::string meeting_id;
  switch (state.lifecycle.begin_stop(meeting_id)) {
    case MeetingStopOutcome::NotRunning:
      core::log::debug(kMeetingStopLog, "[meeting-stop] no meeting is running; nothing to stop");
      return;
    case MeetingStopOutcome::Deferred:
      core::log::info(kMeetingStopLog, "[meeting-stop] stop during the start; the meeting stops once it runs");
      return;
    case MeetingStopOutcome::Stopping: break;
  }
  if (links.audio) links.audio->capture.recording->store(false);
  commands::emit_bool_event(links.emit, "recording-state", false);

  if (auto sessions = state.meeting_live_sessions.take()) {
    const std::shared_ptr<RealtimeStopGate> gate = state.realtime_stop_gate.get();
    {
      std::lock_guard lock(gate->mutex);
      gate->stopped = false;
    }
    auto started = state.threads.try_start(
        "realtime-session-stop",
        [emit = links.emit, sessions, gate, spawner = state.runtime->spawner](std::stop_token) mutable {
          realtime_sessions_stop(emit, std::move(sessions), gate, spawner);
        });
    if (!started) {
      core::log::error(kMeetingStopLog, "[realtime] failed to spawn session-stop thread: {}", started.error().message);
      realtime_stop_gate_open(*gate);
    }
  }

  meeting_capture_stop(state);

  {
    const std::shared_ptr<AecSlot> slot = state.meeting_aec.get();
    std::lock_guard lock(slot->mutex);
    if (auto helper = std::exchange(slot->value, nullptr)) {
      core::log::debug(kMeetingStopLog, "[MEET-DBG S1] killing AEC processor on stop");
      (void)meeting_aec_shutdown(std::move(helper));
    }
  }

  core::log::debug(kMeetingStopLog, "[MEET-DBG S2] emitting meeting-mode=false eagerly");
  commands::emit_bool_event(links.emit, "meeting-mode", false);

  auto finalize = state.threads.try_start(
      "meeting-finalize", [finalize = links.finalize, meeting_id](std::stop_token stop) { finalize(meeting_id, stop); });
  if (!finalize) {
    // Finalised here rather than never: the record would stay "recording".
    core::log::warn(kMeetingStopLog, "[meeting-stop] failed to spawn finalize thread: {}; finalizing inline",
                    finalize.error().message);
    links.finalize(meeting_id, {});
  }
}

}  // namespace quelby::meeting

