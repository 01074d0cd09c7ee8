/*
 * Looks up front-end files by key in constant tables and decompresses them on request. A lookup
 * goes through the perfect-hash index to one candidate entry, whose key is then compared; read
 * builds on find and adds the decompression. Nothing is cached, so each read pays for
 * decompressing again.
 */
#include "commands/embedded_assets.h"

#include "core/compress.h"
#include "core/log.h"

namespace quelby::commands {

namespace {
constexpr std::string_view kEmbeddedAssetsLog = "quelby_lib::commands::assets";
}  // namespace

EmbeddedAssetTable::EmbeddedAssetTable(std::span<const EmbeddedAsset> entries, std::uint64_t hash_key,
                                       std::span<const asset_index::Displacement> displacements,
                                       std::span<const std::string_view> script_hashes,
                                       std::span<const PageHashes> page_hashes) noexcept
    : entries_(entries),
      hash_key_(hash_key),
      displacements_(displacements),
      script_hashes_(script_hashes),
      page_hashes_(page_hashes) {}

const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view key) const noexcept {
  const auto slot = asset_index::lookup(key, hash_key_, displacements_, entries_.size());
  if (!slot) return nullptr;
  const EmbeddedAsset& entry = entries_[*slot];
  // The index can yield a slot for a key that was never in the table, so the stored key has to be
  // compared before the entry is trusted to be the right one.
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::string> EmbeddedAssetTable::read(std::string_view key) const {
  const EmbeddedAsset* entry = find(key);
  if (!entry) return std::nullopt;
  const std::string_view compressed(reinterpret_cast<const char*>(entry->data.data()), entry->data.size());
  auto bytes = core::brotli_decompress(compressed);
  if (!bytes) {
    core::log::error(kEmbeddedAssetsLog, "embedded asset {} does not decompress: {}", key, bytes.error().message);
    // The caller sees the same empty result as for an absent key; only the log tells the two
    // apart.
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::vector<std::string_view> EmbeddedAssetTable::script_hashes(std::string_view page_key) const {
  std::vector<std::string_view> out(script_hashes_.begin(), script_hashes_.end());
  for (const auto& page : page_hashes_) {
    // A page without an entry gets just the table's hashes. The views point into the constant
    // data.
    if (page.page_key == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

std::size_t EmbeddedAssetTable::compressed_bytes() const noexcept {
  std::size_t total = 0;
  for (const auto& e : entries_) total += e.data.size();
  return total;
}

}  // namespace quelby::commands
