#include "dictation/overlay/announcement_overlay.h"

#include "dictation/dictation_state.h"
#include "dictation/overlay/overlay.h"

namespace quelby::dictation {

void show_announcement_on_overlay(const host::AppHandle& app, const account::AnnouncementAdvisory& advisory,
                                  std::chrono::milliseconds reset_after) {
  OverlayState state;
  state.kind = OverlayKind::Error;
  state.mode = OverlayMode::Idle;
  state.mode_label.clear();
  state.label = advisory.title;
  state.detail = advisory.body;
  if (advisory.action) state.action = OverlayAction{advisory.action->kind, advisory.action->label};
  set_overlay_state(app, state);
  show_overlay(app, false);
  schedule_overlay_reset(app, static_cast<std::uint64_t>(reset_after.count()));
}

account::AnnouncementOverlay announcement_overlay() { return {show_announcement_on_overlay}; }

}  // namespace quelby::dictation
