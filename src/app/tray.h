#pragma once
// The tray icon and its menu, and the main window's close button: closing
// hides the window, the program keeps running in the tray.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/shell.h"

namespace quelby::settings {
class SettingsStore;
}

namespace quelby::app {

struct AppState;

inline constexpr std::string_view kTrayTooltip = "Quelby — Voice Dictation";
inline constexpr std::string_view kTrayIdSettings = "settings";
inline constexpr std::string_view kTrayIdScratchpad = "scratchpad";
inline constexpr std::string_view kTrayIdToggleOverlay = "toggle_overlay";
inline constexpr std::string_view kTrayIdQuit = "quit";

// "Hide Overlay" while the overlay is to be shown, else "Show Overlay".
std::string_view toggle_overlay_label(bool overlay_visible);

// What the tray's handlers reach beyond the shell.
struct TrayServices {
  // Saves the record after a toggle; unset: nothing is saved.
  std::shared_ptr<settings::SettingsStore> store;
  // The scratchpad's microphone thread; unset: the entry only logs.
  std::function<void(const host::AppHandle&)> scratchpad;
};

// The five entries in order (settings, scratchpad, toggle_overlay, a
// separator, quit), toggle_overlay's label from `show_overlay`. The
// toggle_overlay entry is stored in the state's tray_overlay_item slot.
core::Result<std::vector<host::MenuItem>> build_tray_menu(const host::AppHandle& app, AppState& state,
                                                          bool show_overlay);

// Builds the tray icon over `menu` with the tooltip, the default window icon
// (none when it is not a usable image), the menu on left click too, and the
// two handlers below. No default window icon at all is a panic.
core::Result<host::Tray> build_tray_icon(const host::AppHandle& app, std::vector<host::MenuItem> menu,
                                         TrayServices services);

// By entry id, exact case: settings shows and focuses main; scratchpad starts
// the scratchpad; toggle_overlay flips show_overlay, saves, emits
// settings-changed, hides or shows the overlay and relabels the entry; quit
// exits the loop with 0; anything else does nothing.
void tray_menu_event_handler(const host::AppHandle& app, const host::MenuEvent& event,
                             const TrayServices& services);

// A left click shows and focuses main when it is hidden, hides it when it is
// visible. Every other tray event is passed over.
void tray_icon_event_handler(host::Tray& tray, const host::TrayIconEvent& event);

// Sets toggle_overlay's label. The slot's lock is released before the change
// is made; off the loop's thread the change is posted and not waited for, so
// it cannot deadlock against a toggle running on the loop.
void tray_overlay_label_update(const host::AppHandle& app, bool overlay_visible);

// The main window's handler: a close request is turned into a hide.
void main_window_close_handler(host::WindowEvent& event);

}  // namespace quelby::app
