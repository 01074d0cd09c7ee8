#include "meeting/session/pause_mute.h"

#include "commands/events.h"
#include "core/log.h"
#include "meeting/meeting_state.h"

namespace quelby::meeting {

namespace {
constexpr std::string_view kPauseMuteLog = "quelby_lib::meeting::session";
}

void meeting_set_paused(const host::AppHandle& app, MeetingState& state, bool paused) {
  state.meeting_paused.exchange(paused);
  commands::emit_bool_event(app, "meeting-paused", paused);
  if (state.meeting_active.load() && state.hooks.set_overlay) {
    state.hooks.set_overlay(app, MeetingPillKind::Recording, paused ? "Paused" : "Listening");
  }
  core::log::info(kPauseMuteLog, "[Quelby] Meeting {}", paused ? "paused" : "resumed");
}

bool meeting_set_mic_muted(bool muted, const host::AppHandle& app, MeetingState& state) {
  state.meeting_mic_muted.exchange(muted);
  commands::emit_bool_event(app, "meeting-mic-muted", muted);
  core::log::info(kPauseMuteLog, "[Quelby] Meeting mic {}", muted ? "muted" : "unmuted");
  return muted;
}

}  // namespace quelby::meeting
