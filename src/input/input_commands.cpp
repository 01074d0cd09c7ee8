#include "input/input_commands.h"

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "input/hotkey_backend.h"
#include "input/input_state.h"

namespace quelby::input {
namespace {

// The backend, or the reason the call cannot reach one.
core::Result<std::shared_ptr<HotkeyBackend>> backend_of(const commands::CommandCall& call) {
  auto input = call.state<InputState>();
  if (!input) return core::fail(input.error());
  if (!(*input)->hotkey_backend) return core::fail(core::ErrorKind::Unavailable, "hotkey backend not available");
  return (*input)->hotkey_backend;
}

void check_hotkey_permission(commands::CommandCall call) {
  auto backend = backend_of(call);
  if (!backend) return call.reject(backend.error());
  call.resolve((*backend)->hotkey_permission_granted());
}

// Windows asks for no accessibility or input-monitoring permission: always
// granted. `prompt` must still be a boolean.
void permission_granted(commands::CommandCall call) {
  auto prompt = call.arg<bool>("prompt");
  if (!prompt) return call.reject(prompt.error());
  call.resolve_json(R"({"granted":true,"guidance":"","platform":"windows"})");
}

void set_mouse_capture(commands::CommandCall call, bool active) {
  auto backend = backend_of(call);
  if (!backend) return call.reject(backend.error());
  (*backend)->mouse_capture_mode_set(active);
  call.resolve_null();
}

void set_hotkey_capture(commands::CommandCall call) {
  auto active = call.arg<bool>("active");
  if (!active) return call.reject(active.error());
  auto backend = backend_of(call);
  if (!backend) return call.reject(backend.error());
  (*backend)->hotkey_set_capture_active(*active);
  call.resolve_null();
}

}  // namespace

void register_input_commands(commands::ArmRegistry& registry) {
  (void)registry.add("check_hotkey_permission", check_hotkey_permission);
  (void)registry.add("check_accessibility_permission", permission_granted, commands::ArmCost::Quick);
  (void)registry.add("request_input_monitoring_permission", permission_granted, commands::ArmCost::Quick);
  (void)registry.add("start_mouse_button_capture", [](commands::CommandCall call) { set_mouse_capture(std::move(call), true); });
  (void)registry.add("cancel_mouse_button_capture",
                     [](commands::CommandCall call) { set_mouse_capture(std::move(call), false); });
  (void)registry.add("set_hotkey_capture", set_hotkey_capture);
}

}  // namespace quelby::input
