#include "input/app_classifier.h"

#include <array>
#include <utility>

#include "core/text.h"
#include "host/win32.h"
#include "settings/settings_lists.h"

namespace quelby::input {

namespace win32 = host::win32;

namespace {

struct CategoryRow {
  std::string_view category;
  std::vector<std::string_view> entries;
};

// In test order; the first entry found inside the name decides.
const std::array<CategoryRow, 7>& category_table() {
  static const std::array<CategoryRow, 7> table{{
      {"meeting-app", {"zoom", "teams", "webex", "gotomeeting", "whereby", "lync", "skype"}},
      {"terminal", {"windowsterminal", "cmd", "powershell", "pwsh", "bash", "wsl", "alacritty", "kitty", "wezterm", "hyper"}},
      {"code-editor",
       {"code", "cursor", "devenv", "rider", "pycharm", "webstorm", "clion", "goland", "idea", "eclipse", "netbeans",
        "sublime", "notepad++", "emacs", "neovim", "vim"}},
      {"email-client", {"outlook", "thunderbird", "mail", "hmail"}},
      {"browser", {"chrome", "firefox", "msedge", "opera", "brave", "vivaldi", "iexplore"}},
      {"chat-app", {"slack", "discord", "telegram", "signal", "whatsapp", "mattermost", "element"}},
      {"document-editor", {"winword", "excel", "powerpnt", "onenote", "notion", "obsidian", "notepad", "wordpad", "pages", "word"}},
  }};
  return table;
}

std::string lower(std::string_view s) {
  auto lowered = core::text::to_lower(s);
  if (lowered) return std::move(*lowered);
  return core::text::ascii_lower(core::text::to_valid_utf8(s));
}

// "C:\\Program Files\\Zoom\\bin\\Zoom.exe" -> "Zoom".
std::string base_name(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() > 4 && core::text::ascii_iequals(name.substr(name.size() - 4), ".exe")) {
    name.remove_suffix(4);
  }
  return std::string(name);
}

}  // namespace

std::string_view app_category(std::string_view name) {
  const std::string n = lower(name);
  for (const auto& row : category_table()) {
    for (auto entry : row.entries) {
      if (n.find(entry) != std::string::npos) return row.category;
    }
  }
  return "other";
}

bool is_self_app_identity(std::string_view identity) {
  const std::string n = lower(identity);
  return n.find("quelby") != std::string::npos || n.find("com.quelby.app") != std::string::npos;
}

AppContext::AppContext(std::shared_ptr<win32::Desktop> desktop) : desktop_(std::move(desktop)) {}

std::optional<AppIdentity> AppContext::focused_app_identity() const {
  auto& d = *desktop_;
  const win32::HWND hwnd = d.GetForegroundWindow();
  if (hwnd == 0) return std::nullopt;
  std::uint32_t pid = 0;
  d.GetWindowThreadProcessId(hwnd, &pid);
  if (pid == 0) return std::nullopt;
  const win32::HANDLE process = d.OpenProcess(win32::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (process == 0) return std::nullopt;
  std::string image;
  const bool have_image = d.QueryFullProcessImageNameW(process, 0, &image);
  d.CloseHandle(process);
  if (!have_image || image.empty()) return std::nullopt;
  AppIdentity identity;
  identity.executable = base_name(image);
  identity.name = d.file_version_description(image).value_or(identity.executable);
  if (identity.name.empty()) identity.name = identity.executable;
  identity.pid = pid;
  return identity;
}

std::optional<std::string> AppContext::focused_app_name() const {
  auto identity = focused_app_identity();
  if (!identity) return std::nullopt;
  return identity->name;
}

std::string AppContext::app_category(std::string_view name) const { return std::string(input::app_category(name)); }

std::string AppContext::app_category_of(std::string_view name) const { return app_category(name); }

std::string AppContext::app_category_of_identity(const AppIdentity& identity) const {
  if (!identity.executable.empty()) {
    const auto by_executable = input::app_category(identity.executable);
    if (by_executable != "other") return std::string(by_executable);
  }
  return app_category(identity.name);
}

std::optional<std::string> AppContext::app_profile_mode_for(std::string_view name,
                                                            const std::vector<settings::AppProfile>& profiles) const {
  const std::string n = lower(name);
  for (const auto& profile : profiles) {
    if (n.find(lower(profile.app_class)) != std::string::npos) return profile.llm_mode;
  }
  return std::nullopt;
}

bool AppContext::is_meeting_app(std::string_view name) const { return app_category(name) == "meeting-app"; }

bool AppContext::is_self(const AppIdentity& identity) const {
  return identity.pid == desktop_->GetCurrentProcessId() || is_self_app_identity(identity.name) ||
         is_self_app_identity(identity.executable);
}

}  // namespace quelby::input
