#include "settings/config_dir.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/environment.h"
#include "core/fs.h"
#include "core/text.h"
#include "host/folders.h"

namespace quelby::settings {

namespace fs = std::filesystem;

std::optional<fs::path> app_config_dir() {
  if (const char* raw = core::env_value("QUELBY_CONFIG_DIR")) {
    std::string_view value(raw);
    if (core::text::is_valid_utf8(value) && !core::text::trim(value).empty()) {
      return fs::path(std::string(value));
    }
  }
  auto roaming = host::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "quelby";
}

fs::path config_dir_or_current() {
  auto dir = app_config_dir();
  return dir ? *dir : fs::path(".");
}

core::Result<fs::path> ensure_config_dir() {
  fs::path dir = config_dir_or_current();
  std::error_code ec;
  core::create_private_dirs(dir, ec);
  if (ec) {
    return core::fail(core::ErrorKind::Io,
                      fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  return dir;
}

fs::path settings_file_path() { return config_dir_or_current() / "settings.json"; }

}  // namespace quelby::settings
