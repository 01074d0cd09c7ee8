#include "host/apps.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/environment.h"
#include "core/log.h"
#include "core/text.h"

namespace quelby::host {

namespace {

constexpr std::string_view kAppsLog = "quelby_lib::host::apps";
constexpr std::uintmax_t kMaxEntryBytes = 256 * 1024;

void add_dirs(std::vector<std::filesystem::path>& out, std::string_view list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(start, end - start);
    start = end + 1;
    if (!entry.empty() && entry.front() == '/') out.emplace_back(entry);
  }
}

std::string unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (value[++i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default: out.push_back('\\'); out.push_back(value[i]); break;
    }
  }
  return out;
}

struct DesktopEntry {
  std::string name;
  std::string type;
  bool no_display = false;
  bool hidden = false;
};

std::optional<DesktopEntry> read_entry(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxEntryBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  bool in_main_group = false;
  bool seen_main_group = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l = core::text::trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      if (seen_main_group && in_main_group) break;  // only the first group counts
      in_main_group = l == "[Desktop Entry]";
      seen_main_group = seen_main_group || in_main_group;
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = core::text::trim(l.substr(0, eq));
    const std::string value = unescape(core::text::trim(l.substr(eq + 1)));
    if (key == "Name") entry.name = value;
    else if (key == "Type") entry.type = value;
    else if (key == "NoDisplay") entry.no_display = value == "true";
    else if (key == "Hidden") entry.hidden = value == "true";
  }
  if (!seen_main_group) return std::nullopt;
  return entry;
}

}  // namespace

std::vector<std::filesystem::path> xdg_data_dirs() {
  std::vector<std::filesystem::path> out;
  const char* home_data = core::env_value("XDG_DATA_HOME");
  if (home_data && *home_data == '/') {
    out.emplace_back(home_data);
  } else if (const char* home = core::env_value("HOME"); home && *home == '/') {
    out.emplace_back(std::filesystem::path(home) / ".local" / "share");
  }
  const char* dirs = core::env_value("XDG_DATA_DIRS");
  add_dirs(out, (dirs && *dirs) ? std::string_view(dirs) : std::string_view("/usr/local/share:/usr/share"));
  return out;
}

std::vector<InstalledApp> scan_installed_apps(const std::vector<std::filesystem::path>& data_dirs) {
  // id -> entry; the first folder that has an id decides it, hidden or not.
  std::map<std::string, std::optional<InstalledApp>> by_id;
  for (const auto& dir : data_dirs) {
    const auto root = dir / "applications";
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) continue;
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied, ec);
    if (ec) {
      core::log::warn(kAppsLog, "[apps] cannot list {}: {}", root.string(), ec.message());
      continue;
    }
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& path = it->path();
      if (path.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      // The desktop-file id: the path below applications/ with '/' as '-'.
      std::string id = path.lexically_relative(root).generic_string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (by_id.contains(id)) continue;
      auto entry = read_entry(path);
      if (!entry) continue;
      if (entry->hidden || entry->no_display || entry->type != "Application" || entry->name.empty()) {
        by_id.emplace(std::move(id), std::nullopt);
        continue;
      }
      by_id.emplace(id, InstalledApp{std::move(entry->name), id});
    }
  }
  std::vector<InstalledApp> out;
  for (auto& [id, app] : by_id)
    if (app) out.push_back(std::move(*app));
  std::stable_sort(out.begin(), out.end(), [](const InstalledApp& a, const InstalledApp& b) {
    const std::string la = core::text::ascii_lower(a.name);
    const std::string lb = core::text::ascii_lower(b.name);
    return la != lb ? la < lb : a.command < b.command;
  });
  return out;
}

namespace {

// The console's code page cannot show what lies outside ASCII.
std::string in_console_code_page(std::string_view utf8) {
  std::string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t c = core::text::next_char(utf8, pos);
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

// A double-quoted PowerShell string with $($_.Property) expansions and the
// backtick escapes `t and `n.
std::optional<std::string> expand_template(std::string_view tmpl, const InstalledApp& app) {
  std::string out;
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl.substr(i).starts_with("$($_.Name)")) {
      out += app.name;
      i += 10;
    } else if (tmpl.substr(i).starts_with("$($_.AppID)")) {
      out += app.command;
      i += 11;
    } else if (tmpl[i] == '`' && i + 1 < tmpl.size()) {
      const char e = tmpl[i + 1];
      if (e == 't') out.push_back('\t');
      else if (e == 'n') out.push_back('\n');
      else out.push_back(e);
      i += 2;
    } else if (tmpl[i] == '$') {
      return std::nullopt;  // an expansion this stand-in does not know
    } else {
      out.push_back(tmpl[i++]);
    }
  }
  return out;
}

PowerShellRun not_recognized(std::string_view statement) {
  PowerShellRun run;
  run.exit_code = 1;
  run.err = fmt::format("The term '{}' is not recognized as a name of a cmdlet, function, script file, or "
                        "executable program.\r\n",
                        statement);
  return run;
}

PowerShellRun run_script(std::string_view script, const std::vector<std::filesystem::path>& data_dirs) {
  PowerShellRun run;
  bool utf8_output = false;
  std::string out;
  while (!core::text::trim(script).empty()) {
    auto semicolon = script.find(';');
    std::string_view statement = core::text::trim(script.substr(0, semicolon));
    script = semicolon == std::string_view::npos ? std::string_view{} : script.substr(semicolon + 1);
    if (statement.empty()) continue;
    if (statement == "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8") {
      utf8_output = true;
      continue;
    }
    constexpr std::string_view kHead = "Get-StartApps | ForEach-Object { \"";
    constexpr std::string_view kTail = "\" }";
    if (!statement.starts_with(kHead) || !statement.ends_with(kTail) || statement.size() < kHead.size() + kTail.size())
      return not_recognized(statement);
    const auto tmpl = statement.substr(kHead.size(), statement.size() - kHead.size() - kTail.size());
    for (const auto& app : scan_installed_apps(data_dirs)) {
      auto line = expand_template(tmpl, app);
      if (!line) return not_recognized(statement);
      out += *line + "\r\n";
    }
  }
  run.out = utf8_output ? out : in_console_code_page(out);
  return run;
}

}  // namespace

core::Result<PowerShellRun> run_powershell(const std::vector<std::string>& args, std::chrono::milliseconds,
                                           const std::vector<std::filesystem::path>& data_dirs) {
  // The answer comes from a listing in this process, well within any limit.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!core::text::ascii_iequals(args[i], "-EncodedCommand")) continue;
    if (i + 1 >= args.size()) break;
    auto bytes = core::base64_decode(args[i + 1]);
    if (!bytes || bytes->size() % 2 != 0) {
      PowerShellRun run;
      run.exit_code = 1;
      run.err = "Cannot process the command because the value specified with -EncodedCommand is not properly "
                "encoded.\r\n";
      return run;
    }
    return run_script(core::text::from_utf16le(*bytes), data_dirs);
  }
  PowerShellRun run;
  run.exit_code = 1;
  run.err = "No command was given.\r\n";
  return run;
}

}  // namespace quelby::host
