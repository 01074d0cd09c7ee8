#include "dictation/capture/media_auto_pause.h"

#include "core/thread.h"
#include "dictation/dictation_state.h"
#include "host/shell.h"
#include "text/media_control.h"

namespace quelby::dictation {

void spawn_media_auto_pause(const host::AppHandle& app, bool enabled) {
  if (!enabled) return;
  if (auto d = app.state<DictationState>()) d->media_pause->engage();
}

void media_auto_pause_release(const host::AppHandle& app) {
  if (auto d = app.state<DictationState>()) d->media_pause->release();
}

}  // namespace quelby::dictation
