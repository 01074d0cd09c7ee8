#pragma once
// Which application the user is working in, and what kind it is. The kind
// comes from a fixed, ordered table of substring tests on the lower-cased
// name. Windows reports an application's name as the file description of
// its executable ("Microsoft Edge") while the table mostly lists executable
// names ("msedge"), so the focused application is classified by its
// executable's base name first and by its description only when that finds
// nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::host::win32 {
class Desktop;
}
namespace quelby::settings {
struct AppProfile;
}

namespace quelby::input {

// "meeting-app", "terminal", "code-editor", "email-client", "browser",
// "chat-app", "document-editor" or "other" (also for the empty name).
std::string_view app_category(std::string_view name);

// True when the identity names this program: it contains "quelby" or
// "com.quelby.app", letter case ignored.
bool is_self_app_identity(std::string_view identity);

// The application behind the foreground window.
struct AppIdentity {
  std::string name;        // the file description, else the executable's base name
  std::string executable;  // the executable's base name without ".exe"; may be empty
  std::uint32_t pid = 0;
  bool operator==(const AppIdentity&) const = default;
};

class AppContext {
public:
  explicit AppContext(std::shared_ptr<host::win32::Desktop> desktop);

  std::optional<std::string> focused_app_name() const;
  std::optional<AppIdentity> focused_app_identity() const;
  std::string app_category(std::string_view name) const;
  std::string app_category_of(std::string_view name) const;
  // The category of an identity: by its executable, then by its name.
  std::string app_category_of_identity(const AppIdentity& identity) const;
  // The llm_mode of the first profile whose lower-cased app_class occurs in
  // the lower-cased name; none when none does.
  std::optional<std::string> app_profile_mode_for(std::string_view name,
                                                  const std::vector<settings::AppProfile>& profiles) const;
  bool is_meeting_app(std::string_view name) const;
  // The category that picks the paste shortcut: the same as app_category.
  std::string paste_category(std::string_view name) const { return app_category(name); }
  // This program's own window (by process, or by its name): never the
  // target of dictated text.
  bool is_self(const AppIdentity& identity) const;

private:
  std::shared_ptr<host::win32::Desktop> desktop_;
};

}  // namespace quelby::input
