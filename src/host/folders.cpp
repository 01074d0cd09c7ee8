/*
 * Resolves the per-user folders from the environment, the user-dirs file and fixed names below the
 * home folder, in that order of preference. Each lookup falls through to the next source when a
 * value is missing or not absolute, and fails only when a home folder is needed and HOME gives
 * none. The runtime folder is stricter: ownership and mode are checked before it is used, with a
 * folder under /tmp as the fallback.
 */
#include "host/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "core/environment.h"
#include "core/log.h"

namespace quelby::host {
namespace fs = std::filesystem;
using core::ErrorKind;
using core::fail;

namespace {

constexpr std::string_view kFoldersLog = "quelby_lib::host::folders";

// An XDG variable counts only when it holds an absolute path; relative values
// are to be ignored.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = core::env_value(name);
  // An empty variable counts as unset.
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

core::Result<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  return fail(ErrorKind::NotFound, "HOME is not set");
}

// HOME is consulted only when the variable gives no path, so a set variable works even without
// HOME.
core::Result<fs::path> xdg_dir(const char* var, const char* fallback_below_home) {
  if (auto p = absolute_env(var)) return *p;
  auto home = home_dir();
  if (!home) return fail(home.error());
  return *home / fallback_below_home;
}

// One entry of user-dirs.dirs: KEY="$HOME/sub" or KEY="/abs". Backslash
// escapes the next character.
std::optional<fs::path> user_dirs_entry(const fs::path& file, std::string_view key, const fs::path& home) {
  // A missing or unreadable file is no error; the caller goes on to its fallback.
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view s(line);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.empty() || s.front() == '#') continue;
    if (!s.starts_with(key)) continue;
    s.remove_prefix(key.size());
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The key matched only as a prefix so far; requiring '=' next rejects a longer name such as
    // XDG_DOWNLOAD_DIR_OLD.
    if (s.empty() || s.front() != '=') continue;
    s.remove_prefix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.empty() || s.front() != '"') continue;
    s.remove_prefix(1);
    bool relative_to_home = false;
    if (s.starts_with("$HOME")) {
      s.remove_prefix(5);
      // $HOME must end here: "$HOME/x" and "$HOME" pass, while "$HOMEWORK/x" names another
      // variable and is skipped.
      if (!s.empty() && s.front() != '/' && s.front() != '"') continue;
      relative_to_home = true;
    } else if (s.empty() || s.front() != '/') {
      continue;
    }
    std::string value;
    bool closed = false;
    // Copies up to the first unescaped quote, dropping each escaping backslash: a\"b" yields a"b.
    // Text after the closing quote is ignored.
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '"') {
        closed = true;
        break;
      }
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      value.push_back(s[i]);
    }
    // An unterminated value is skipped and leaves an earlier match in place.
    if (!closed) continue;
    // Leading slashes must go, because joining a path with an absolute one discards the left side:
    // /home/u joined with /Music would be /Music. With the slash removed, "$HOME/Music" becomes
    // /home/u/Music, and "$HOME/" becomes the home folder itself.
    if (relative_to_home) {
      while (!value.empty() && value.front() == '/') value.erase(0, 1);
      found = value.empty() ? home : home / value;
    } else {
      found = fs::path(value);
    }
    // The last assignment wins, as when the file is sourced by a shell.
  }
  return found;
}

// The home folder is required even if the file holds an absolute entry, since it is resolved
// before the file is read.
core::Result<fs::path> user_dir(const char* var, std::string_view key, const char* fallback) {
  if (auto p = absolute_env(var)) return *p;
  auto home = home_dir();
  if (!home) return fail(home.error());
  auto config = roaming_app_data_dir();
  if (config) {
    if (auto p = user_dirs_entry(*config / "user-dirs.dirs", key, *home)) return *p;
  }
  return *home / fallback;
}

// Expects the result of lstat, so that a link fails the folder test. The mask 077 covers all group
// and other bits: 0700 passes, 0750 leaves 050 and fails.
bool private_to_user(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

core::Result<fs::path> roaming_app_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

core::Result<fs::path> local_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

core::Result<fs::path> downloads_dir() { return user_dir("XDG_DOWNLOAD_DIR", "XDG_DOWNLOAD_DIR", "Downloads"); }

core::Result<fs::path> documents_dir() { return user_dir("XDG_DOCUMENTS_DIR", "XDG_DOCUMENTS_DIR", "Documents"); }

core::Result<fs::path> private_runtime_dir(const fs::path& base) {
  const fs::path dir = base / ("quelby-" + std::to_string(::geteuid()));
  // An existing entry is accepted at this point only; the checks below decide whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(ErrorKind::Io, "cannot create runtime folder " + dir.string() + ": " + std::strerror(errno));
  }
  // Check what is there through a descriptor, so a link swapped in between
  // cannot redirect the check or the chmod.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return fail(ErrorKind::Io, "runtime folder " + dir.string() + " is not a folder: " + std::strerror(errno));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(ErrorKind::Io, "cannot inspect runtime folder " + dir.string() + ": " + std::strerror(e));
  }
  // Ownership comes before the mode change: a process running as root could otherwise change
  // another user's folder.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(ErrorKind::Io, "runtime folder " + dir.string() + " belongs to another user");
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    int e = errno;
    ::close(fd);
    return fail(ErrorKind::Io, "cannot make runtime folder " + dir.string() + " private: " + std::strerror(e));
  }
  ::close(fd);
  return dir;
}

core::Result<fs::path> runtime_dir() {
  if (auto p = absolute_env("XDG_RUNTIME_DIR")) {
    struct stat st{};
    // lstat does not follow a link, so a link to a private folder is turned down too. An unset or
    // relative variable skips this block and falls back without the warning.
    if (::lstat(p->c_str(), &st) == 0 && private_to_user(st)) return *p;
    core::log::warn(kFoldersLog, "[folders] XDG_RUNTIME_DIR is not a private folder of this user; using /tmp");
  }
  return private_runtime_dir("/tmp");
}

core::Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ErrorKind::Io, "cannot read the program's path: " + ec.message());
  return p;
}

core::Result<fs::path> executable_dir() {
  auto p = executable_path();
  if (!p) return fail(p.error());
  return p->parent_path();
}

}  // namespace quelby::host
