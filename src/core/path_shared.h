#pragma once
// One object per file of the process: every store object of a path gets the
// same one (its lock, its cache), kept alive while any of them holds it.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/fs.h"

namespace quelby::core {

// Paths are compared by path_key.
template <class Shared>
std::shared_ptr<Shared> shared_for_path(const std::filesystem::path& path) {
  static std::mutex registry_mu;
  static std::unordered_map<std::string, std::weak_ptr<Shared>> registry;
  std::string key = path_key(path);
  std::lock_guard lock(registry_mu);
  if (registry.size() >= 64) std::erase_if(registry, [](const auto& e) { return e.second.expired(); });
  auto& slot = registry[key];
  if (auto s = slot.lock()) return s;
  auto s = std::make_shared<Shared>();
  slot = s;
  return s;
}

}  // namespace quelby::core
