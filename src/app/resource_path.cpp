#include "app/resource_path.h"

#include "core/fs.h"
#include "core/guarded.h"
#include "host/folders.h"

namespace quelby::app {
namespace {

namespace fs = std::filesystem;

core::SetOnce<fs::path>& cell() {
  static core::SetOnce<fs::path> c;
  return c;
}

constexpr const char* kPlatformWord = "linux";
#if defined(__aarch64__)
constexpr const char* kArchWord = "arm64";
#else
constexpr const char* kArchWord = "x64";
#endif
constexpr const char* kExeExtension = "";

}  // namespace

std::string aec_helper_file_name() {
  return std::string("meeting-aec-helper-") + kPlatformWord + "-" + kArchWord + kExeExtension;
}

bool set_resource_dir(fs::path dir) { return cell().set(std::move(dir)); }

std::optional<fs::path> resource_dir() { return cell().get(); }

std::optional<fs::path> resolve_resource_path_in(const std::optional<fs::path>& resource_folder,
                                                 const std::optional<fs::path>& executable_path) {
  const std::string name = aec_helper_file_name();
  if (resource_folder) {
    fs::path candidate = *resource_folder / "resources" / "bin" / name;
    if (core::entry_exists(candidate)) return candidate;
  }
  if (!executable_path || !executable_path->has_parent_path()) return std::nullopt;
  const fs::path dir = executable_path->parent_path();
  // "../Resources" stays as written: the path is not normalised.
  const fs::path candidates[] = {
      dir / name,
      dir / "resources" / "bin" / name,
      dir / ".." / "Resources" / name,
      dir / ".." / "Resources" / "bin" / name,
      dir / ".." / "Resources" / "resources" / "bin" / name,
  };
  for (const auto& c : candidates) {
    if (core::entry_exists(c)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_resource_path() {
  auto exe = host::executable_path();
  return resolve_resource_path_in(resource_dir(), exe ? std::optional<fs::path>(*exe) : std::nullopt);
}

}  // namespace quelby::app
