#include "meeting/meeting_hooks.h"

#include <utility>

namespace quelby::meeting {

namespace {

core::Status no_text_injector() { return core::fail(core::ErrorKind::Unavailable, "no text injector is available"); }

// The hook `member` with the bound handle, or what `fallback` answers when
// it is unset.
template <class Hook, class Fallback, class... Args>
auto call(const MeetingHooks* hooks, const std::optional<host::AppHandle>& app, Hook MeetingHooks::*member,
          const Fallback& fallback, Args&&... args) -> decltype((hooks->*member)(*app, std::forward<Args>(args)...)) {
  if (!hooks || !(hooks->*member) || !app) return fallback();
  return (hooks->*member)(*app, std::forward<Args>(args)...);
}

constexpr auto kNothing = [] {};
constexpr auto kNone = [] { return std::nullopt; };
constexpr auto kNo = [] { return false; };

}  // namespace

bool BoundHooks::claim_meeting_mode() const {
  return call(hooks_, app_, &MeetingHooks::claim_meeting_mode, [] { return true; });
}
void BoundHooks::meeting_mode_recording() const { call(hooks_, app_, &MeetingHooks::meeting_mode_recording, kNothing); }
void BoundHooks::release_meeting_mode() const { call(hooks_, app_, &MeetingHooks::release_meeting_mode, kNothing); }
std::optional<std::string> BoundHooks::take_last_external_app() const {
  return call(hooks_, app_, &MeetingHooks::take_last_external_app, kNone);
}
std::optional<std::string> BoundHooks::focused_app() const { return call(hooks_, app_, &MeetingHooks::focused_app, kNone); }
bool BoundHooks::is_meeting_app(std::string_view name) const {
  return call(hooks_, app_, &MeetingHooks::is_meeting_app, kNo, name);
}
void BoundHooks::overlay_reset_and_show() const { call(hooks_, app_, &MeetingHooks::overlay_reset_and_show, kNothing); }
void BoundHooks::set_overlay(MeetingPillKind kind, const std::string& label) const {
  call(hooks_, app_, &MeetingHooks::set_overlay, kNothing, kind, label);
}
void BoundHooks::schedule_overlay_reset(std::uint64_t delay_ms) const {
  call(hooks_, app_, &MeetingHooks::schedule_overlay_reset, kNothing, delay_ms);
}
void BoundHooks::hide_overlay() const { call(hooks_, app_, &MeetingHooks::hide_overlay, kNothing); }
bool BoundHooks::terminal_mode() const { return call(hooks_, app_, &MeetingHooks::terminal_mode, kNo); }
bool BoundHooks::is_self_app(std::string_view name) const {
  return call(hooks_, app_, &MeetingHooks::is_self_app, kNo, name);
}
std::optional<std::string> BoundHooks::app_category(std::string_view name) const {
  return call(hooks_, app_, &MeetingHooks::app_category, kNone, name);
}
core::Status BoundHooks::paste_text(std::string_view text, std::optional<std::string_view> shortcut, bool focus_aware,
                                    bool auto_paste) const {
  return call(hooks_, app_, &MeetingHooks::paste_text, no_text_injector, text, shortcut, focus_aware, auto_paste);
}
core::Status BoundHooks::copy_to_clipboard(std::string_view text) const {
  return call(hooks_, app_, &MeetingHooks::copy_to_clipboard, no_text_injector, text);
}
void BoundHooks::watch_for_corrections(const std::string& text) const {
  call(hooks_, app_, &MeetingHooks::watch_for_corrections, kNothing, text);
}
void BoundHooks::record_last_delivery(const std::string& text, bool not_inserted) const {
  call(hooks_, app_, &MeetingHooks::record_last_delivery, kNothing, text, not_inserted);
}
void BoundHooks::overlay_result(MeetingPillKind kind, const std::string& label, std::uint64_t duration_ms) const {
  call(hooks_, app_, &MeetingHooks::overlay_result, kNothing, kind, label, duration_ms);
}
void BoundHooks::media_auto_pause(bool enabled) const {
  call(hooks_, app_, &MeetingHooks::media_auto_pause, kNothing, enabled);
}
void BoundHooks::media_auto_pause_release() const {
  call(hooks_, app_, &MeetingHooks::media_auto_pause_release, kNothing);
}

}  // namespace quelby::meeting
