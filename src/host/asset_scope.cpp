#include "host/asset_scope.h"

#include <algorithm>
#include <system_error>

namespace quelby::host {

namespace fs = std::filesystem;

core::Status AssetScope::allow_directory(const fs::path& folder, bool recursive) {
  {
    std::lock_guard lock(mu_);
    if (refusal_) return core::fail(core::ErrorKind::Unavailable, *refusal_);
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return core::fail(core::ErrorKind::NotFound, "path not allowed on the configured scope: " + folder.string());
  if (!fs::is_directory(canonical, ec)) {
    return core::fail(core::ErrorKind::Invalid, "not a directory: " + folder.string());
  }
  std::lock_guard lock(mu_);
  AssetGrant grant{canonical, recursive};
  if (std::find(grants_.begin(), grants_.end(), grant) == grants_.end()) grants_.push_back(std::move(grant));
  return {};
}

bool AssetScope::allows(const fs::path& file) const {
  std::error_code ec;
  const fs::path canonical = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(canonical, ec)) return false;
  const fs::path parent = canonical.parent_path();
  std::lock_guard lock(mu_);
  for (const auto& g : grants_) {
    if (parent == g.folder) return true;
    if (!g.recursive) continue;
    const auto rel = parent.lexically_relative(g.folder);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

std::vector<AssetGrant> AssetScope::grants() const {
  std::lock_guard lock(mu_);
  return grants_;
}

void AssetScope::set_refusal(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(error);
}

}  // namespace quelby::host
