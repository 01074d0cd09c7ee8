#pragma once
// The desktop shell's asset-protocol scope: the folders whose files the web
// front end may load (the bridge serves them under /asset/). Grants are made
// at run time and kept for the process's life; tests read them and can make
// the next grants fail. Thread-safe.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quelby::host {

struct AssetGrant {
  std::filesystem::path folder;  // canonical
  bool recursive = false;        // false: only the entries directly inside
  bool operator==(const AssetGrant&) const = default;
};

class AssetScope {
public:
  // The folder must exist; its canonical form is kept (a link is followed).
  core::Status allow_directory(const std::filesystem::path& folder, bool recursive);
  // True for an existing regular file whose canonical path lies in a granted
  // folder (directly, unless the grant is recursive).
  bool allows(const std::filesystem::path& file) const;
  std::vector<AssetGrant> grants() const;
  // Grants fail with this text while it is set (the platform's refusal).
  void set_refusal(std::optional<std::string> error);

private:
  mutable std::mutex mu_;
  std::vector<AssetGrant> grants_;
  std::optional<std::string> refusal_;
};

}  // namespace quelby::host
