/*
 * Builds the tray menu and icon and handles their events on top of the host shell. The menu is
 * built first, which also stores a handle to the overlay entry in the application state; the icon
 * then takes the menu and routes its events back by entry id. Toggling the overlay changes the
 * settings, the overlay window and finally the entry's label. Label changes can come from any
 * thread, so a generation counter kept in the shell decides which posted one still counts.
 */
#include "app/tray.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "app/app_state.h"
#include "core/log.h"
#include "core/panic.h"
#include "dictation/overlay/overlay.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::app {
namespace {

constexpr std::string_view kTrayLog = "quelby";
constexpr std::string_view kMain = "main";

// Bumped by every label update; a posted update that is no longer the
// latest when it runs is dropped, so a later change made on the loop stays.
struct TrayLabelSequence {
  std::atomic<std::uint64_t> generation{0};
};

std::shared_ptr<TrayLabelSequence> label_sequence(const host::AppHandle& app) {
  // The counter is read back after registration instead of returning the new object, so callers
  // use the instance the shell holds.
  if (auto seq = app.state<TrayLabelSequence>()) return seq;
  app.manage(std::make_shared<TrayLabelSequence>());
  return app.state<TrayLabelSequence>();
}

void show_and_focus(const host::AppHandle& app) {
  auto window = app.window(kMain);
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

void toggle_overlay(const host::AppHandle& app, const TrayServices& services) {
  auto state = app.state<AppState>();
  if (!state) {
    core::log::error(kTrayLog, "[tray] application state is not registered; overlay left as is");
    return;
  }
  // The old value is read inside the update callback, together with the flip, so both work on the
  // same record. If it was true, false is stored, the overlay is hidden and the entry then reads
  // "Show Overlay".
  bool was_on = false;
  // A failed save keeps the new value for this run; the file keeps the old.
  (void)settings::update(*state->settings, services.store.get(), [&](settings::AppSettings& s) {
    was_on = s.show_overlay;
    s.show_overlay = !was_on;
  });
  (void)app.emit(settings::kSettingsChangedEvent, "null");
  if (was_on) {
    if (auto overlay = app.window(dictation::kOverlayWindowLabel)) (void)overlay->hide();
  } else {
    dictation::show_overlay(app, false);
  }
  tray_overlay_label_update(app, !was_on);
}

}  // namespace

std::string_view toggle_overlay_label(bool overlay_visible) {
  return overlay_visible ? "Hide Overlay" : "Show Overlay";
}

core::Result<std::vector<host::MenuItem>> build_tray_menu(const host::AppHandle& app, AppState& state,
                                                          bool show_overlay) {
  std::vector<host::MenuItem> menu;
  auto settings_item = app.create_menu_item(std::string(kTrayIdSettings), "Settings");
  if (!settings_item) return core::fail(settings_item.error());
  menu.push_back(std::move(*settings_item));
  auto scratchpad = app.create_menu_item(std::string(kTrayIdScratchpad), "Scratchpad");
  if (!scratchpad) return core::fail(scratchpad.error());
  menu.push_back(std::move(*scratchpad));
  auto toggle = app.create_menu_item(std::string(kTrayIdToggleOverlay), std::string(toggle_overlay_label(show_overlay)));
  if (!toggle) return core::fail(toggle.error());
  // The entry is copied into the slot before the move below empties `toggle`. Later label updates
  // work through that copy. The counter is registered here too, so that updates find it already in
  // place.
  state.tray_overlay_item.set(*toggle);
  (void)label_sequence(app);
  menu.push_back(std::move(*toggle));
  auto separator = app.create_separator();
  if (!separator) return core::fail(separator.error());
  menu.push_back(std::move(*separator));
  auto quit = app.create_menu_item(std::string(kTrayIdQuit), "Quit");
  if (!quit) return core::fail(quit.error());
  menu.push_back(std::move(*quit));
  return menu;
}

core::Result<host::Tray> build_tray_icon(const host::AppHandle& app, std::vector<host::MenuItem> menu,
                                         TrayServices services) {
  auto icon = app.default_window_icon();
  // Two cases are kept apart: a missing icon stops the program, while a malformed one only leaves
  // `config.icon` unset.
  if (!icon) core::panic("no default window icon available");
  host::TrayConfig config;
  // An icon the tray cannot take leaves the tray without one.
  if (icon->well_formed()) config.icon = std::move(*icon);
  config.tooltip = std::string(kTrayTooltip);
  config.menu = std::move(menu);
  config.menu_on_left_click = true;
  // The closure owns the services, so the settings store stays alive as long as the tray keeps
  // this handler.
  config.on_menu_event = [services = std::move(services)](host::AppHandle& a, const host::MenuEvent& event) {
    tray_menu_event_handler(a, event, services);
  };
  config.on_tray_icon_event = [](host::Tray& tray, const host::TrayIconEvent& event) {
    tray_icon_event_handler(tray, event);
  };
  return app.create_tray(std::move(config));
}

void tray_menu_event_handler(const host::AppHandle& app, const host::MenuEvent& event,
                             const TrayServices& services) {
  // Entries are told apart by id, never by label, so relabelling the overlay entry does not affect
  // this.
  if (event.id == kTrayIdSettings) {
    show_and_focus(app);
  } else if (event.id == kTrayIdScratchpad) {
    if (services.scratchpad) {
      services.scratchpad(app);
    } else {
      core::log::info(kTrayLog, "[tray] scratchpad is not available in this build");
    }
  } else if (event.id == kTrayIdToggleOverlay) {
    toggle_overlay(app, services);
  } else if (event.id == kTrayIdQuit) {
    app.exit(0);
  }
}

void tray_icon_event_handler(host::Tray& tray, const host::TrayIconEvent& event) {
  if (event.kind != host::TrayIconEventKind::Click || event.button != host::MouseButton::Left) return;
  auto window = tray.app_handle().window(kMain);
  if (!window) return;
  auto visible = window->is_visible();
  // A failed visibility query is treated like a hidden window, so the click brings the window up.
  if (visible && *visible) {
    (void)window->hide();
    return;
  }
  show_and_focus(tray.app_handle());
}

void tray_overlay_label_update(const host::AppHandle& app, bool overlay_visible) {
  auto state = app.state<AppState>();
  auto seq = label_sequence(app);
  if (!state || !seq) return;
  // Only the copy is made under the slot's lock.
  std::optional<host::MenuItem> item = state->tray_overlay_item.get();
  // Until the menu has been built the slot is empty; the call then ends without using up a
  // generation.
  if (!item) return;
  // `fetch_add` returns the old value, so adding 1 gives this update's own number. If a worker
  // posts number 5 and a toggle on the loop then takes 6, the posted closure later finds 6 and
  // leaves the toggle's label alone.
  const std::uint64_t generation = seq->generation.fetch_add(1) + 1;
  std::string text(toggle_overlay_label(overlay_visible));
  // On the loop's thread the change is made at once; having raised the counter, it also cancels
  // updates still queued.
  if (app.on_loop_thread()) {
    (void)item->set_text(std::move(text));
    return;
  }
  // Never waited for: the caller may hold locks the loop needs.
  (void)app.post([seq, generation, item = std::move(*item), text = std::move(text)]() mutable {
    if (seq->generation.load() != generation) return;
    (void)item.set_text(std::move(text));
  });
}

void main_window_close_handler(host::WindowEvent& event) {
  if (event.kind != host::WindowEventKind::CloseRequested) return;
  // The default close has to be prevented as well as the window hidden, otherwise the window would
  // be closed and the tray could not show it again.
  event.prevent_close();
  (void)event.window.hide();
}

}  // namespace quelby::app
