/*
 * Builds the permission catalogue from the list of shell operations, resolves the granted
 * identifiers against it and checks each facility call against the result. Building runs once over
 * the whole list: manifests first, then expansion of sets into single permissions, then two tables
 * keyed by operation, one of grants and one of denials. A call reaches the facilities only after
 * check_access has matched its operation and caller. An operation found in neither table is
 * refused.
 */
#include "commands/permissions.h"

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/panic.h"
#include "host/shell_facilities.h"
#include "host/shell_operations.h"

namespace quelby::commands {

namespace {

constexpr std::string_view kPermissionsLog = "quelby::commands::permissions";

// The facilities whose default sets the combined default set bundles.
constexpr std::string_view kCoreDefaults[] = {"path", "event", "window", "webview", "app",
                                              "image", "resources", "menu", "tray"};

// Permission identifiers use hyphens where operation names use underscores: is_maximized becomes
// is-maximized. Callers apply it to the operation part only, so a facility such as global_shortcut
// keeps its underscore.
std::string kebab(std::string_view op) {
  std::string out(op);
  std::ranges::replace(out, '_', '-');
  return out;
}

// One facility's entry from its run of operations in the list: an allow and a
// deny permission per operation, the default set from the list's marks.
FacilityManifest manifest_of(std::span<const host::ShellOperation> ops) {
  // The run must hold at least one operation, as the facility's name is taken from the first.
  FacilityManifest m;
  m.facility = std::string(ops.front().facility());
  m.default_set.identifier = m.facility + ":default";
  for (const auto& op : ops) {
    const std::string name(op.name);
    m.operations.push_back(name);
    m.permissions.push_back({m.facility + ":allow-" + kebab(op.operation()), {name}, {}});
    m.permissions.push_back({m.facility + ":deny-" + kebab(op.operation()), {}, {name}});
  }
  // These two add further names for the operation dialog:message and no operation of their own, so
  // granting either one grants message boxes as a whole.
  if (m.facility == "dialog") {
    // Yes/no questions and OK/cancel confirmations are message boxes.
    m.permissions.push_back({"dialog:allow-ask", {"dialog:message"}, {}});
    m.permissions.push_back({"dialog:allow-confirm", {"dialog:message"}, {}});
  }
  for (const auto& op : ops) {
    // Only allow permissions enter the default set; the deny permissions made above take effect
    // when they are granted by name.
    if (op.default_set == host::DefaultSet::In) {
      m.default_set.permissions.push_back(m.facility + ":allow-" + kebab(op.operation()));
    }
  }
  return m;
}

std::vector<FacilityManifest> build_catalogue() {
  std::vector<FacilityManifest> out;
  const auto ops = host::kShellOperations;
  // Each pass takes one run of neighbouring operations with the same facility, so the list must
  // keep a facility's operations together. Split in two, they would give two manifests with the
  // same default identifier, and expand would stop at the first.
  for (std::size_t i = 0; i < ops.size();) {
    std::size_t end = i + 1;
    while (end < ops.size() && ops[end].facility() == ops[i].facility()) ++end;
    out.push_back(manifest_of(ops.subspan(i, end - i)));
    i = end;
  }
  // This entry has no operations or permissions, only a set naming other sets. Expanding it
  // therefore recurses: core:default, then window:default, then the window permissions, at depths
  // 0, 1 and 2.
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
  // Sets may name sets, so a cycle would otherwise recurse without end; the real nesting stays far
  // below this bound.
  if (depth > 8) core::panic("permission sets nest too deeply at " + id);
  for (const auto& m : catalogue) {
    if (m.default_set.identifier == id) {
      for (const auto& p : m.default_set.permissions) expand(catalogue, p, out, depth + 1);
      return;
    }
    for (const auto& p : m.permissions) {
      if (p.identifier == id) {
        // The pointer refers into the catalogue, which must not be changed or moved while the
        // result is in use.
        out.push_back(&p);
        return;
      }
    }
  }
  // A misspelt identifier stops the building of the rules here instead of silently granting
  // nothing.
  core::panic("unknown permission " + id);
}

GrantEntry window_entry() {
  GrantEntry e;
  for (auto label : kGrantedWindows) e.windows.emplace_back(std::string(label));
  return e;
}

bool entry_matches(const GrantEntry& e, const Caller& caller) {
  // The origin is tested before the labels, so a matching label cannot make up for a caller that
  // is not local.
  if (e.origin == GrantOrigin::Local && !caller.origin_is_local) return false;
  for (const auto& p : e.webviews) {
    if (p.matches(caller.webview_label)) return true;
  }
  // A match on either the web view or the window is enough, and an entry with no patterns at all
  // matches nobody.
  for (const auto& p : e.windows) {
    if (p.matches(caller.window_label)) return true;
  }
  return false;
}

// Names from a request, made safe for one log line.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Without the cast, bytes from 0x80 up could be negative as char, compare below 0x20 and be
    // escaped. As it is, UTF-8 text passes unchanged and a newline becomes \x0a.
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
      // On a mismatch the last star takes in one more character and matching resumes after it.
      // With pattern *ab and label aab, the first a matches but b does not, so s goes back to 1
      // and ab then matches to the end.
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern_.size() && pattern_[p] == '*') ++p;
  // The label is used up here; whatever is left of the pattern other than stars still needs
  // characters, so the match fails.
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
  // The granted list names some permissions both directly and through a set, so an operation may
  // collect several equal entries. This does not change the outcome, as any_match stops at the
  // first that matches.
  for (const auto& id : granted_permissions()) expand(rules.catalogue, id, resolved);
  const GrantEntry entry = window_entry();
  for (const Permission* p : resolved) {
    for (const auto& op : p->allow) rules.grants[op].push_back(entry);
    for (const auto& op : p->deny) rules.denied[op].push_back(entry);
  }
  return rules;
}

core::Status check_access(const AccessRules& rules, std::string_view operation, const Caller& caller) {
  // Denials are looked at first and win over any grant for the same caller. A missing grant and an
  // explicit denial give the same message.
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
    // Both names come from the request and may hold control characters, hence printable; the error
    // returned to the caller carries the operation as it was given.
    core::log::debug(kPermissionsLog, "refused {} from window {}", printable(operation), printable(window_label));
    return core::fail(st.error());
  }
  return facilities.call(operation, args_json, window_label);
}

}  // namespace quelby::commands
