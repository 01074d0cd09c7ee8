#include "meeting/session/pause_mute.h"

#include "commands/events.h"
#include "core/log.h"
#include "meeting/meeting_state.h"
#include "meeting/session/session_links.h"

namespace quelby::meeting {

namespace {
constexpr std::string_view kPauseMuteLog = "quelby_lib::meeting::session";
}

void meeting_set_paused(MeetingState& state, const SessionLinks& links, bool paused) {
  state.meeting_paused.exchange(paused);
  commands::emit_bool_event(links.emit, "meeting-paused", paused);
  if (state.lifecycle.active()) links.hooks.set_overlay(MeetingPillKind::Recording, paused ? "Paused" : "Listening");
  core::log::info(kPauseMuteLog, "[Quelby] Meeting {}", paused ? "paused" : "resumed");
}

bool meeting_set_mic_muted(MeetingState& state, const SessionLinks& links, bool muted) {
  state.meeting_mic_muted.exchange(muted);
  commands::emit_bool_event(links.emit, "meeting-mic-muted", muted);
  core::log::info(kPauseMuteLog, "[Quelby] Meeting mic {}", muted ? "muted" : "unmuted");
  return muted;
}

}  // namespace quelby::meeting
