#include "commands/permissions.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/panic.h"
#include "host/shell_facilities.h"

namespace quelby::commands {

namespace {

constexpr std::string_view kTarget = "quelby::commands::permissions";

struct FacilityDef {
  std::string_view name;
  std::vector<std::string_view> operations;
  std::vector<std::string_view> defaults;  // operations whose allow-permission the default set holds
};

// Every facility operation of the shell, by facility; the defaults are the
// operations its default set allows.
const std::vector<FacilityDef>& facility_defs() {
  static const std::vector<FacilityDef> defs = [] {
    const std::vector<std::string_view> window_defaults = {
        "get_all_windows", "scale_factor",      "inner_position",     "outer_position",
        "inner_size",      "outer_size",        "is_fullscreen",      "is_minimized",
        "is_maximized",    "is_focused",        "is_decorated",       "is_resizable",
        "is_maximizable",  "is_minimizable",    "is_closable",        "is_visible",
        "is_enabled",      "is_always_on_top",  "title",              "theme",
        "current_monitor", "primary_monitor",   "monitor_from_point", "available_monitors",
        "cursor_position", "internal_toggle_maximize"};
    std::vector<std::string_view> window_ops = window_defaults;
    for (std::string_view op :
         {"close", "hide", "show", "minimize", "toggle_maximize", "set_focus", "set_position", "set_size",
          "set_effects", "start_dragging", "create", "destroy", "center", "maximize", "unmaximize", "unminimize",
          "request_user_attention", "set_title", "set_title_bar_style", "set_theme", "set_icon",
          "set_overlay_icon", "set_progress_bar", "set_badge_count", "set_badge_label", "set_decorations",
          "set_shadow", "set_background_color", "set_always_on_top", "set_always_on_bottom",
          "set_visible_on_all_workspaces", "set_skip_taskbar", "set_fullscreen", "set_simple_fullscreen",
          "set_resizable", "set_maximizable", "set_minimizable", "set_closable", "set_focusable", "set_enabled",
          "set_content_protected", "set_min_size", "set_max_size", "set_size_constraints", "set_cursor_grab",
          "set_cursor_position", "set_cursor_visible", "set_cursor_icon", "set_ignore_cursor_events",
          "start_resize_dragging"}) {
      window_ops.push_back(op);
    }
    const std::vector<std::string_view> webview_defaults = {"get_all_webviews", "webview_position", "webview_size",
                                                            "internal_toggle_devtools"};
    std::vector<std::string_view> webview_ops = webview_defaults;
    for (std::string_view op : {"create_webview", "create_webview_window", "webview_close", "webview_hide",
                                "webview_show", "set_webview_position", "set_webview_size", "set_webview_focus",
                                "set_webview_zoom", "set_webview_background_color", "set_webview_auto_resize",
                                "reparent", "print", "clear_all_browsing_data"}) {
      webview_ops.push_back(op);
    }
    const std::vector<std::string_view> tray = {"new",          "get_by_id",         "remove_by_id",
                                                "set_icon",     "set_menu",          "set_tooltip",
                                                "set_title",    "set_visible",       "set_temp_dir_path",
                                                "set_icon_as_template", "set_show_menu_on_left_click"};
    const std::vector<std::string_view> app_defaults = {"version",      "name",          "identifier",
                                                        "bundle_type",  "shell_version", "register_listener",
                                                        "remove_listener"};
    std::vector<std::string_view> app_ops = app_defaults;
    for (std::string_view op : {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                                "remove_data_store", "set_app_theme", "set_dock_visibility"}) {
      app_ops.push_back(op);
    }
    const std::vector<std::string_view> event = {"listen", "unlisten", "emit", "emit_to"};
    const std::vector<std::string_view> path = {"resolve_directory", "resolve", "normalize", "join",
                                                "dirname",           "extname", "basename",  "is_absolute"};
    const std::vector<std::string_view> image = {"new", "from_bytes", "from_path", "rgba", "size"};
    const std::vector<std::string_view> menu = {"new",
                                                "create_default",
                                                "append",
                                                "prepend",
                                                "insert",
                                                "remove",
                                                "remove_at",
                                                "items",
                                                "get",
                                                "popup",
                                                "set_as_app_menu",
                                                "set_as_window_menu",
                                                "set_as_windows_menu_for_nsapp",
                                                "set_as_help_menu_for_nsapp",
                                                "text",
                                                "set_text",
                                                "is_enabled",
                                                "set_enabled",
                                                "set_accelerator",
                                                "is_checked",
                                                "set_checked",
                                                "set_icon"};
    const std::vector<std::string_view> dialog = {"message", "open", "save"};
    const std::vector<std::string_view> notification = {
        "is_permission_granted", "request_permission", "permission_state", "check_permissions",
        "notify",                "show",               "batch",            "cancel",
        "get_pending",           "get_active",         "remove_active",    "register_action_types",
        "register_listener",     "create_channel",     "delete_channel",   "list_channels"};
    const std::vector<std::string_view> shortcut = {"register", "register_all", "unregister", "unregister_all",
                                                    "is_registered"};
    const std::vector<std::string_view> autostart = {"enable", "disable", "is_enabled"};
    const std::vector<std::string_view> deep_link = {"get_current", "is_registered", "register", "unregister"};
    const std::vector<std::string_view> process = {"exit", "restart"};
    const std::vector<std::string_view> opener = {"open_url", "execute", "spawn", "stdin_write", "kill"};
    const std::vector<std::string_view> updater = {"check", "download", "install", "download_and_install"};
    return std::vector<FacilityDef>{
        {"window", window_ops, window_defaults},
        {"webview", webview_ops, webview_defaults},
        {"tray", tray, tray},
        {"resources", {"close"}, {"close"}},
        {"app", app_ops, app_defaults},
        {"event", event, event},
        {"path", path, path},
        {"image", image, image},
        {"menu", menu, menu},
        {"dialog", dialog, dialog},
        {"notification", notification, notification},
        {"global_shortcut", shortcut, {}},
        {"autostart", autostart, autostart},
        {"deep_link", deep_link, {"get_current"}},
        {"process", process, process},
        {"opener", opener, {"open_url"}},
        {"updater", updater, updater},
    };
  }();
  return defs;
}

// The facilities whose default sets the combined default set bundles.
constexpr std::string_view kCoreDefaults[] = {"path", "event", "window", "webview", "app",
                                              "image", "resources", "menu", "tray"};

std::string kebab(std::string_view op) {
  std::string out(op);
  std::ranges::replace(out, '_', '-');
  return out;
}

std::string qualified(std::string_view facility, std::string_view op) {
  return std::string(facility) + ":" + std::string(op);
}

FacilityManifest manifest_of(const FacilityDef& def) {
  FacilityManifest m;
  m.facility = std::string(def.name);
  m.default_set.identifier = m.facility + ":default";
  for (auto op : def.operations) {
    const auto name = qualified(def.name, op);
    m.operations.push_back(name);
    m.permissions.push_back({m.facility + ":allow-" + kebab(op), {name}, {}});
    m.permissions.push_back({m.facility + ":deny-" + kebab(op), {}, {name}});
  }
  if (def.name == "dialog") {
    // Yes/no questions and OK/cancel confirmations are message boxes.
    m.permissions.push_back({"dialog:allow-ask", {"dialog:message"}, {}});
    m.permissions.push_back({"dialog:allow-confirm", {"dialog:message"}, {}});
  }
  for (auto op : def.defaults) m.default_set.permissions.push_back(m.facility + ":allow-" + kebab(op));
  return m;
}

std::vector<FacilityManifest> build_catalogue() {
  std::vector<FacilityManifest> out;
  for (const auto& def : facility_defs()) out.push_back(manifest_of(def));
  FacilityManifest core;
  core.facility = "core";
  core.default_set.identifier = "core:default";
  for (auto f : kCoreDefaults) core.default_set.permissions.push_back(std::string(f) + ":default");
  out.push_back(std::move(core));
  return out;
}

// The permissions a set or permission identifier stands for, in order.
void expand(const std::vector<FacilityManifest>& catalogue, const std::string& id,
            std::vector<const Permission*>& out, int depth = 0) {
  if (depth > 8) core::panic("permission sets nest too deeply at " + id);
  for (const auto& m : catalogue) {
    if (m.default_set.identifier == id) {
      for (const auto& p : m.default_set.permissions) expand(catalogue, p, out, depth + 1);
      return;
    }
    for (const auto& p : m.permissions) {
      if (p.identifier == id) {
        out.push_back(&p);
        return;
      }
    }
  }
  core::panic("unknown permission " + id);
}

GrantEntry window_entry() {
  GrantEntry e;
  for (auto label : kGrantedWindows) e.windows.emplace_back(std::string(label));
  return e;
}

bool entry_matches(const GrantEntry& e, const Caller& caller) {
  if (e.origin == GrantOrigin::Local && !caller.origin_is_local) return false;
  for (const auto& p : e.webviews) {
    if (p.matches(caller.webview_label)) return true;
  }
  for (const auto& p : e.windows) {
    if (p.matches(caller.window_label)) return true;
  }
  return false;
}

// Names from a request, made safe for one log line.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

bool any_match(const GrantTable& table, std::string_view operation, const Caller& caller) {
  auto it = table.find(operation);
  if (it == table.end()) return false;
  return std::ranges::any_of(it->second, [&](const GrantEntry& e) { return entry_matches(e, caller); });
}

}  // namespace

LabelPattern::LabelPattern(std::string pattern) : pattern_(std::move(pattern)) {}

bool LabelPattern::matches(std::string_view label) const {
  // Greedy match with one back-tracking point: the last '*' seen.
  std::size_t p = 0;
  std::size_t s = 0;
  std::size_t star = std::string::npos;
  std::size_t resume = 0;
  while (s < label.size()) {
    if (p < pattern_.size() && (pattern_[p] == '?' || pattern_[p] == label[s])) {
      ++p;
      ++s;
    } else if (p < pattern_.size() && pattern_[p] == '*') {
      star = p++;
      resume = s;
    } else if (star != std::string::npos) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern_.size() && pattern_[p] == '*') ++p;
  return p == pattern_.size();
}

const std::vector<std::string>& granted_permissions() {
  static const std::vector<std::string> granted = {
      "core:default",
      // The window facility's default set also on its own, and two of its
      // reads once more by name.
      "window:default",
      "window:allow-outer-position",
      "window:allow-is-maximized",
      "window:allow-close",
      "window:allow-hide",
      "window:allow-show",
      "window:allow-minimize",
      "window:allow-toggle-maximize",
      "window:allow-set-focus",
      "window:allow-set-position",
      "window:allow-set-size",
      "window:allow-set-effects",
      "window:allow-start-dragging",
      "event:default",
      "event:allow-listen",
      "event:allow-emit",
      "dialog:default",
      "dialog:allow-confirm",
      "notification:default",
      "global_shortcut:allow-register",
      "global_shortcut:allow-unregister",
      "global_shortcut:allow-is-registered",
      "autostart:default",
      "deep_link:default",
      "process:default",
      "opener:default",
      "opener:allow-open-url",
      "updater:default",
  };
  return granted;
}

AccessRules build_access_rules() {
  AccessRules rules;
  rules.catalogue = build_catalogue();
  std::vector<const Permission*> resolved;
  for (const auto& id : granted_permissions()) expand(rules.catalogue, id, resolved);
  const GrantEntry entry = window_entry();
  for (const Permission* p : resolved) {
    for (const auto& op : p->allow) rules.grants[op].push_back(entry);
    for (const auto& op : p->deny) rules.denied[op].push_back(entry);
  }
  return rules;
}

core::Status check_access(const AccessRules& rules, std::string_view operation, const Caller& caller) {
  if (!any_match(rules.denied, operation, caller) && any_match(rules.grants, operation, caller)) {
    return core::ok();
  }
  return core::fail(core::ErrorKind::Invalid, "Command " + std::string(operation) + " not allowed by ACL");
}

core::Result<std::string> run_facility_call(const AccessRules& rules, host::ShellFacilities& facilities,
                                            std::string_view operation, std::string_view args_json,
                                            std::string_view window_label) {
  // One web view per window, labelled as its window.
  const Caller caller{std::string(window_label), std::string(window_label), true};
  if (auto st = check_access(rules, operation, caller); !st) {
    core::log::debug(kTarget, "refused {} from window {}", printable(operation), printable(window_label));
    return core::fail(st.error());
  }
  return facilities.call(operation, args_json, window_label);
}

}  // namespace quelby::commands
