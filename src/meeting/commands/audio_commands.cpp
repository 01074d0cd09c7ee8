#include "meeting/commands/audio_commands.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "audio/audio_state.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/record.h"
#include "meeting/capture/browser_bridge.h"
#include "meeting/meeting_state.h"
#include "meeting/detect/audio_tap_permission.h"
#include "meeting/commands/meeting_audio_status.h"
#include "settings/settings_state.h"

namespace quelby::meeting {

namespace {

SystemAudioProbes audio_probes_of(const host::AppHandle& app) {
  auto audio = app.state<audio::AudioState>();
  return system_audio_probes(audio ? audio->devices : nullptr);
}

void get_meeting_audio_health(commands::CommandCall call) {
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  MeetingAudioHealthInputs in;
  std::string preference = "endpoint";
  if (auto settings = call.app().state<settings::SettingsState>()) {
    std::lock_guard lock(settings->mutex);
    in.aec_enabled = settings->value.meeting_aec_enabled;
    in.vad_gate_enabled = settings->value.meeting_vad_gate_enabled;
    preference = settings->value.meeting_system_audio_method;
  }
  const SystemAudioProbes probes = audio_probes_of(call.app());
  in.system_audio_available = probe_system_audio_available(probes);
  in.system_audio_method = system_audio_method_resolve(preference, probes);
  in.helper_found = (*state)->aec_helper_path && (*state)->aec_helper_path().has_value();
  in.helper_attached = (*state)->meeting_aec.get()->get() != nullptr;
  call.resolve(core::write_record(meeting_audio_health(in)));
}

void get_system_audio_available(commands::CommandCall call) {
  call.resolve(probe_system_audio_available(audio_probes_of(call.app())));
}

void get_system_audio_method(commands::CommandCall call) {
  std::string preference = "endpoint";
  if (auto settings = call.app().state<settings::SettingsState>()) {
    std::lock_guard lock(settings->mutex);
    preference = settings->value.meeting_system_audio_method;
  }
  call.resolve(system_audio_method_resolve(preference, audio_probes_of(call.app())));
}

void get_audio_tap_permission(commands::CommandCall call) {
  const auto p = audio_tap_permission_status();
  nlohmann::ordered_json j;
  j["status"] = p.status;
  j["label"] = p.label;
  j["detail"] = p.detail;
  j["action_available"] = p.prompt;
  call.resolve(j);
}

void meeting_audio_backend_status(commands::CommandCall call) {
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  call.resolve(system_audio_backend_name((*state)->system_audio_backend.get()));
}

void meeting_browser_audio_init_arm(commands::CommandCall call) {
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  meeting_browser_audio_init(**state);
  call.resolve_null();
}

void meeting_browser_audio_feed_arm(commands::CommandCall call) {
  auto samples = call.arg<std::vector<float>>("samples");
  if (!samples) return call.reject(samples.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  meeting_browser_audio_feed(**state, *samples);
  call.resolve_null();
}

void meeting_browser_audio_stop_arm(commands::CommandCall call) {
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  meeting_browser_audio_stop(**state);
  call.resolve_null();
}

}  // namespace

void register_meeting_audio_commands(commands::ArmRegistry& registry) {
  (void)registry.add("get_meeting_audio_health", get_meeting_audio_health);
  (void)registry.add("get_system_audio_available", get_system_audio_available);
  (void)registry.add("get_system_audio_method", get_system_audio_method);
  (void)registry.add("get_audio_tap_permission", get_audio_tap_permission, commands::ArmCost::Quick);
  (void)registry.add(
      "open_audio_tap_settings",
      [](commands::CommandCall call) { call.reject("System audio capture settings are only available on macOS."); },
      commands::ArmCost::Quick);
  (void)registry.add("meeting_audio_backend_status", meeting_audio_backend_status, commands::ArmCost::Quick);
  (void)registry.add("meeting_browser_audio_init", meeting_browser_audio_init_arm, commands::ArmCost::Quick);
  (void)registry.add("meeting_browser_audio_feed", meeting_browser_audio_feed_arm, commands::ArmCost::Quick);
  (void)registry.add("meeting_browser_audio_stop", meeting_browser_audio_stop_arm, commands::ArmCost::Quick);
}

}  // namespace quelby::meeting
