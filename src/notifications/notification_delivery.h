#pragma once
// How notifications reach the user: events to the front end, overlay tips,
// operating-system notifications, and the way back from an activated toast.
// Everything here may run on any thread and never fails; emit failures are
// dropped.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_io.h"
#include "notifications/notification_store.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::notifications {

inline constexpr std::string_view kNotificationReceivedEvent = "notification-received";
inline constexpr std::string_view kOverlayTipEvent = "overlay-tip";
inline constexpr std::string_view kNotificationActionEvent = "notification-action";
inline constexpr std::size_t kSyncErrorPreviewChars = 160;

// "notification-received"; then, with `show_tip`, "overlay-tip" when the
// user has finished onboarding and the governing setting is on
// (`notify_reminders_overlay` for the category "reminder", else
// `overlay_tips_enabled`, both from the settings cache). Call it after the
// inbox lock is released.
void notification_emit_received(const host::AppHandle& app, const Notification& item, bool show_tip);

// The "overlay-tip" payload (action_label before action_url).
core::Json overlay_tip_payload(const Notification& item, bool sound);

// Renders the title (`notification.reminder.fallbackTitle` without a key)
// and the body and shows them as an OS notification; a refusal is logged.
void os_notification_show(const host::AppHandle& app, const std::optional<std::string>& title_key,
                          std::string_view body_key, const core::Json& vars);

// The OS notice of a failed cloud synchronisation of `kind` ("Notes",
// "Boards", ...), when `notify_sync_errors` is on. The detail is redacted
// before its first 160 characters are shown.
void notify_sync_error(const host::AppHandle& app, std::string_view kind, std::string_view detail);

// The activation handler of a reminder toast: brings "main" forward and
// emits "notification-action" with the held kind and URL.
std::function<void(std::string_view)> toast_activation_handler(const host::AppHandle& app, std::string action_kind,
                                                               std::string url);

// Emits "notification-action" {kind, url}.
void emit_notification_action(const host::AppHandle& app, std::string_view kind,
                              const std::optional<std::string>& url);

}  // namespace quelby::notifications
