/*
 * Turns readings taken by the caller into a list of four permission items plus one overall
 * verdict, and renders that as JSON. Nothing is probed here, so the result is only as fresh as the
 * arguments.
 */
#include "telemetry/permission_health.h"

#include <nlohmann/json.hpp>

namespace quelby::telemetry {

PermissionHealth permission_health(bool hotkeys_available, std::size_t input_devices, const AudioTapPermission& tap) {
  PermissionHealth h;
  h.items.push_back({"hotkey", "Global hotkeys", hotkeys_available ? "ready" : "needs_attention",
                     hotkeys_available ? "Hotkey listener or native compositor shortcut backend is available."
                                       : "Linux may need input group access plus a sign-out/sign-in cycle; macOS may "
                                         "need Input Monitoring.",
                     hotkeys_available});
  // This item depends on no argument, so it never holds back the overall verdict.
  h.items.push_back({"paste", "Paste backend", "ready", "Paste uses the native clipboard and SendInput path.", true});
  const bool mic = input_devices > 0;
  h.items.push_back({"microphone", "Microphone", mic ? "ready" : "needs_attention",
                     mic ? std::to_string(input_devices) + " input device(s) detected."
                         : "No microphone input devices were detected.",
                     mic});
  // "prompt" counts as ok; a status outside these three, say "denied", is shown unchanged but
  // makes the item fail.
  const bool tap_ok = tap.status == "prompt" || tap.status == "not_required" || tap.status == "granted";
  h.items.push_back({"system_audio", "System audio", tap.status, tap.detail, tap_ok});
  h.ready = true;
  // One failing item is enough: zero input devices gives false even when the other three are ok.
  for (const auto& i : h.items) h.ready = h.ready && i.ok;
  return h;
}

std::string permission_health_json(const PermissionHealth& h) {
  nlohmann::ordered_json j;
  j["platform"] = h.platform;
  j["ready"] = h.ready;
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& i : h.items) {
    j["items"].push_back(
        nlohmann::ordered_json{{"id", i.id}, {"label", i.label}, {"ok", i.ok}, {"status", i.status}, {"detail", i.detail}});
  }
  // The replace handler substitutes invalid UTF-8 in a detail text, where the default handler
  // would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quelby::telemetry
