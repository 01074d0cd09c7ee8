#include "dictation/hotkey_actions.h"

#include "core/log.h"

namespace quelby::dictation {
namespace {
constexpr std::string_view kTarget = "quelby::dictation";
}

void HotkeyActionHandler::on_push(std::string_view slot) {
  core::log::debug(kTarget, "[hotkeys] press of {}: no dictation pipeline on this build", slot);
}
void HotkeyActionHandler::on_release(std::string_view slot) {
  core::log::debug(kTarget, "[hotkeys] release of {}: no dictation pipeline on this build", slot);
}
void HotkeyActionHandler::on_hotkey(std::uint8_t slot) {
  core::log::debug(kTarget, "[hotkeys] hotkey of slot {}: no dictation pipeline on this build", slot);
}
void HotkeyActionHandler::on_hold_release(std::uint8_t slot) {
  core::log::debug(kTarget, "[hotkeys] hold release of slot {}: no dictation pipeline on this build", slot);
}
void HotkeyActionHandler::on_mouse_button_captured(std::string_view button) {
  core::log::debug(kTarget, "[hotkeys] mouse button {} captured: no dictation pipeline on this build", button);
}
void HotkeyActionHandler::on_register_failed(std::uint8_t slot) {
  core::log::debug(kTarget, "[hotkeys] registration of slot {} failed: no dictation pipeline on this build", slot);
}

void hotkey_registration_check(const host::AppHandle&, std::stop_token) {
  core::log::debug(kTarget, "[hotkeys] registration check: no platform hotkeys on this build");
}

}  // namespace quelby::dictation
