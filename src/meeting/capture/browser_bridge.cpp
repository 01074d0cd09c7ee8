#include "meeting/capture/browser_bridge.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/log.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kBrowserBridgeLog = "quelby_lib::meeting::capture";

// The sample list a running meeting reads from the bridge, if any.
std::shared_ptr<SampleList> bridge_list_in_use(MeetingState& state) {
  if (!state.lifecycle.active()) return nullptr;
  std::lock_guard lock(state.meeting_capture.mutex);
  const auto& session = state.meeting_capture.value;
  if (!session) return nullptr;
  const auto* portal = std::get_if<BrowserPortalCapture>(&session->system);
  return portal && portal->recording && portal->recording->load() ? portal->samples : nullptr;
}

}  // namespace

void meeting_browser_audio_init(MeetingState& state) {
  core::log::debug(kBrowserBridgeLog, "[MEET-DBG B0] meeting_browser_audio_init invoked");
  std::optional<BrowserPortalBridge> dropped;
  {
    std::lock_guard lock(state.browser_portal_bridge.mutex);
    dropped = std::exchange(state.browser_portal_bridge.value, std::nullopt);
  }
  dropped.reset();
  BrowserPortalBridge fresh;
  {
    std::lock_guard lock(state.browser_portal_bridge.mutex);
    dropped = std::exchange(state.browser_portal_bridge.value, std::move(fresh));
  }
  core::log::info(kBrowserBridgeLog, "[Quelby] Browser portal audio bridge initialized");
}

void meeting_browser_audio_feed(MeetingState& state, std::span<const float> samples) {
  if (samples.empty()) return;
  // Looked up before the bridge lock: the two are never held together.
  const std::shared_ptr<SampleList> in_use = bridge_list_in_use(state);
  std::lock_guard lock(state.browser_portal_bridge.mutex);
  const auto& bridge = state.browser_portal_bridge.value;
  if (!bridge || !bridge->active->load()) return;
  std::lock_guard samples_lock(bridge->samples->mutex);
  auto& list = bridge->samples->value;
  list.insert(list.end(), samples.begin(), samples.end());
  if (in_use != bridge->samples && list.size() > kBrowserBridgeIdleSamples) {
    audio::sample_list_drop_before(*bridge->samples, audio::sample_list_end(*bridge->samples) - kBrowserBridgeIdleSamples);
    // What a meeting left waiting here (its backlog) is given back, not kept
    // as room for the newest 30 seconds.
    if (list.capacity() > 2 * kBrowserBridgeIdleSamples) list.shrink_to_fit();
  }
}

void meeting_browser_audio_stop(MeetingState& state) {
  core::log::debug(kBrowserBridgeLog, "[MEET-DBG B9] meeting_browser_audio_stop invoked");
  const std::shared_ptr<SampleList> in_use = bridge_list_in_use(state);
  std::lock_guard lock(state.browser_portal_bridge.mutex);
  if (auto& bridge = state.browser_portal_bridge.value) {
    (void)bridge->active->exchange(false);
    // Nothing more comes: without a meeting that still reads them, the
    // samples and their memory go.
    if (in_use != bridge->samples) {
      std::lock_guard samples_lock(bridge->samples->mutex);
      audio::sample_list_release(*bridge->samples);
    }
  }
  core::log::info(kBrowserBridgeLog, "[Quelby] Browser portal audio bridge stopped");
}

}  // namespace quelby::meeting
