#include "dictation/capture_session.h"

#include <mutex>

#include "audio/audio_state.h"
#include "dictation/dictation_state.h"
#include "host/shell.h"

namespace quelby::dictation {
namespace {

std::shared_ptr<std::atomic<bool>> recording_flag(const host::AppHandle& app) {
  auto audio = app.state<audio::AudioState>();
  return audio ? audio->capture.recording : nullptr;
}

}  // namespace

bool claim_capture(const host::AppHandle& app, CaptureMode mode) {
  auto d = app.state<DictationState>();
  if (!d) return false;
  auto flag = recording_flag(app);
  std::lock_guard lock(d->capture_mode.mutex);
  if (d->capture_mode.value != CaptureMode::Idle) return false;
  if (flag && flag->load()) return false;
  d->capture_mode.value = mode;
  return true;
}

void release_capture(const host::AppHandle& app) {
  if (auto d = app.state<DictationState>()) d->capture_mode.set(CaptureMode::Idle);
}

CaptureMode current_capture_mode(const host::AppHandle& app) {
  auto d = app.state<DictationState>();
  return d ? d->capture_mode.get() : CaptureMode::Idle;
}

bool capture_running(const host::AppHandle& app) {
  auto flag = recording_flag(app);
  return flag && flag->load();
}

}  // namespace quelby::dictation
