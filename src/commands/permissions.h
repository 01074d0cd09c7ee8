#pragma once
// Which shell facility operations the front end's windows may call, and the
// check every such call passes before it runs. Operations are named
// "<facility>:<operation>" ("window:show", "event:listen"); the program's own
// commands are not in these tables and never reach this check.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::host {
class ShellFacilities;
}

namespace quelby::commands {

// A label pattern: "*" matches any run of characters, "?" any one; every
// other character matches itself.
class LabelPattern {
public:
  explicit LabelPattern(std::string pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return pattern_; }

private:
  std::string pattern_;
};

// Pages of the program's own front end. Nothing here grants a remote page.
enum class GrantOrigin { Local };

struct GrantEntry {
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  GrantOrigin origin = GrantOrigin::Local;
  std::optional<std::uint64_t> scope_id;
};

// Operation name -> its entries, in the order the granted permissions named it.
using GrantTable = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// One catalogue permission: the operations it allows or denies.
struct Permission {
  std::string identifier;  // "window:allow-show"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;                // "window:default"
  std::vector<std::string> permissions;  // permission or set identifiers
};

// A facility's catalogue entry. The combined default set ("core") has no
// operations and no permissions, only its set.
struct FacilityManifest {
  std::string facility;                 // "window"
  std::vector<std::string> operations;  // every defined operation, "window:show"
  std::vector<Permission> permissions;
  PermissionSet default_set;
};

struct AccessRules {
  std::vector<FacilityManifest> catalogue;  // one per facility of host/shell_operations.h, then "core"
  GrantTable grants;
  GrantTable denied;
  std::map<std::uint64_t, Scope> scopes;
  std::map<std::string, Scope, std::less<>> facility_scopes;
};

// The windows every grant names.
inline constexpr std::string_view kGrantedWindows[] = {"main", "overlay", "scratchpad"};

// The permissions the three windows receive (the one capability of the
// program), as catalogue identifiers.
const std::vector<std::string>& granted_permissions();

// Catalogue, grants resolved from granted_permissions(), empty deny and scope
// tables. Built once at start-up.
AccessRules build_access_rules();

struct Caller {
  std::string window_label;
  std::string webview_label;
  bool origin_is_local = true;
};

// Admits or refuses one facility call. A refusal's text is exactly
// "Command <operation> not allowed by ACL".
core::Status check_access(const AccessRules& rules, std::string_view operation, const Caller& caller);

// The bridge's facility hook: the access check for the calling window (every
// bridge call comes from the program's own pages: the bridge refuses foreign
// Origins), then the operation. Answers the operation's JSON text.
core::Result<std::string> run_facility_call(const AccessRules& rules, host::ShellFacilities& facilities,
                                            std::string_view operation, std::string_view args_json,
                                            std::string_view window_label);

}  // namespace quelby::commands
