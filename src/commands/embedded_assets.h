#pragma once
// The front end built into the program: every file under frontend/, each as
// one Brotli stream, found through a perfect-hash index made at build time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/asset_index.h"

namespace quelby::commands {

struct EmbeddedAsset {
  std::string_view key;                // "/index.html", "/assets/index-Ab3dE9_x.js"
  std::span<const std::uint8_t> data;  // the file as one Brotli stream
};

// Content-security hashes ("'sha256-...'") of one page's own inline parts.
struct PageHashes {
  std::string_view page_key;
  std::span<const std::string_view> hashes;
};

// A descriptor of constant data: cheap to copy, owns nothing.
class EmbeddedAssetTable {
public:
  EmbeddedAssetTable() = default;
  // `entries` in index order (entries[slot] is the key that hashes to slot).
  EmbeddedAssetTable(std::span<const EmbeddedAsset> entries, std::uint64_t hash_key,
                     std::span<const asset_index::Displacement> displacements,
                     std::span<const std::string_view> script_hashes,
                     std::span<const PageHashes> page_hashes = {}) noexcept;

  // One hash and one comparison; no allocation.
  const EmbeddedAsset* find(std::string_view key) const noexcept;
  // The file's bytes, decompressed anew into a buffer the caller owns;
  // nothing when the key is absent (or its data does not decompress).
  std::optional<std::string> read(std::string_view key) const;
  // Every key with its compressed data, in table order.
  std::span<const EmbeddedAsset> list() const noexcept { return entries_; }
  // The table's script hashes followed by the page's own.
  std::vector<std::string_view> script_hashes(std::string_view page_key) const;

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t compressed_bytes() const noexcept;

private:
  std::span<const EmbeddedAsset> entries_;
  std::uint64_t hash_key_ = 0;
  std::span<const asset_index::Displacement> displacements_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageHashes> page_hashes_;
};

// The descriptor of the table generated from frontend/ at build time.
EmbeddedAssetTable embedded_asset_table();

}  // namespace quelby::commands
