/*
 * Maps a fixed catalogue of model ids to file names in the models folder and asks the file system
 * what is there. Nothing is remembered between calls, so each answer reflects the disk at that
 * moment. The path functions check the id before building a name, and they try to create the
 * folder, so even a plain query can make it appear. The rest turns the inventory into JSON, clears
 * partial downloads and words connection errors.
 */
#include "stt_local/whisper_models.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <system_error>

#include "commands/reply.h"
#include "core/fs.h"
#include "core/text.h"
#include "host/folders.h"

namespace quelby::stt_local {
namespace {

constexpr std::array<WhisperModelInfo, 12> kCatalogue = {{
    {"tiny", "~75 MB — fastest, lower accuracy"},
    {"tiny.en", "~75 MB — English-only tiny"},
    {"base", "~142 MB — good balance (default)"},
    {"base.en", "~142 MB — English-only base"},
    {"small", "~466 MB — better accuracy, slower"},
    {"small.en", "~466 MB — English-only small"},
    {"medium", "~1.5 GB — high accuracy, much slower"},
    {"medium.en", "~1.5 GB — English-only medium"},
    {"large-v1", "~2.9 GB — large v1, high quality"},
    {"large-v2", "~2.9 GB — large v2, improved accuracy"},
    {"large-v3", "~2.9 GB — large v3, best quality"},
    {"large-v3-turbo", "~1.6 GB — turbo quantized large-v3, fast + accurate"},
}};

// These must match the name whisper_model_partial_path builds, or the cleanup would miss its
// files. The leading dot tells them from finished models: "ggml-base.bin" does not match.
constexpr std::string_view kPartialPrefix = ".ggml-";
constexpr std::string_view kPartialSuffix = ".bin.part";

// stat() follows links, as "the metadata can be read" does.
std::optional<struct stat> metadata(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

std::span<const WhisperModelInfo> whisper_model_catalogue() { return kCatalogue; }

bool whisper_model_known(std::string_view id) {
  return std::ranges::any_of(kCatalogue, [&](const WhisperModelInfo& m) { return m.id == id; });
}

core::Status whisper_model_check_id(std::string_view id) {
  if (whisper_model_known(id)) return {};
  // The id may hold any bytes, so it is made valid UTF-8 before it goes into the message.
  return core::fail(core::ErrorKind::Invalid,
                    fmt::format("Unknown Whisper model '{}'", core::text::to_valid_utf8(id)));
}

std::filesystem::path app_data_dir() {
  auto roaming = host::roaming_app_data_dir();
  // An empty folder counts as not found. The fallback has no "quelby" part, so models then go to
  // "./models".
  if (!roaming || roaming->empty()) return ".";
  return *roaming / "quelby";
}

std::filesystem::path app_models_dir() {
  auto dir = app_data_dir() / "models";
  std::error_code ec;
  core::create_private_dirs(dir, ec);
  return dir;
}

core::Result<std::filesystem::path> whisper_model_path(std::string_view id) {
  if (auto ok = whisper_model_check_id(id); !ok) return core::fail(ok.error());
  return app_models_dir() / fmt::format("ggml-{}.bin", id);
}

core::Result<std::filesystem::path> whisper_model_partial_path(std::string_view id) {
  if (auto ok = whisper_model_check_id(id); !ok) return core::fail(ok.error());
  return app_models_dir() / fmt::format(".ggml-{}.bin.part", id);
}

bool whisper_model_downloaded(std::string_view id) {
  auto path = whisper_model_path(id);
  // Only presence is tested. Whether the file is complete is found out at load, by
  // whisper_model_file_check.
  return path && core::entry_exists(*path);
}

std::vector<WhisperModelInventoryEntry> whisper_model_inventory() {
  std::vector<WhisperModelInventoryEntry> out;
  out.reserve(kCatalogue.size());
  for (const auto& m : kCatalogue) {
    WhisperModelInventoryEntry e;
    e.name = m.id;
    e.description = m.caption;
    // Dereferenced without a test because a catalogue id always passes the id check; the same
    // holds for the partial path below.
    const auto path = *whisper_model_path(m.id);
    e.path = core::path_text(path);
    if (auto st = metadata(path)) {
      e.downloaded = true;
      e.size_bytes = static_cast<std::uint64_t>(st->st_size);
      if (st->st_mtim.tv_sec >= 0) e.modified_at = st->st_mtim.tv_sec;
    }
    e.partial_download = core::entry_exists(*whisper_model_partial_path(m.id));
    out.push_back(std::move(e));
  }
  return out;
}

std::string whisper_model_inventory_json(const std::vector<WhisperModelInventoryEntry>& entries) {
  // The ordered variant keeps keys as inserted; plain nlohmann::json would sort them by name.
  auto array = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j;
    j["name"] = e.name;
    j["description"] = e.description;
    j["path"] = e.path;
    j["downloaded"] = e.downloaded;
    j["partial_download"] = e.partial_download;
    // Both branches are wrapped to give the conditional one type. An unset value is written as
    // null, so the key is present for every model.
    j["size_bytes"] = e.size_bytes ? nlohmann::ordered_json(*e.size_bytes) : nlohmann::ordered_json(nullptr);
    j["modified_at"] = e.modified_at ? nlohmann::ordered_json(*e.modified_at) : nlohmann::ordered_json(nullptr);
    array.push_back(std::move(j));
  }
  auto text = commands::encode_json(array);
  // A failed encoding gives an empty list, which the reader cannot tell from an empty inventory.
  return text ? *text : "[]";
}

core::Result<std::size_t> whisper_remove_partial_downloads() {
  const auto dir = app_models_dir();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return core::fail(core::ErrorKind::Io, fmt::format("Failed to read {}", core::text::to_valid_utf8(dir.string())));
  // Listed first, deleted after: removing entries while iterating is unspecified.
  std::vector<std::filesystem::path> partials;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!core::text::is_valid_utf8(name)) continue;
    // Any id between prefix and suffix matches, so leftovers of models outside the catalogue go
    // too.
    if (name.starts_with(kPartialPrefix) && name.ends_with(kPartialSuffix)) partials.push_back(entry.path());
  }
  std::size_t removed = 0;
  for (const auto& p : partials) {
    // remove() answers false without an error when the file is already gone, and that counts as a
    // failure here. The first failure ends the run: files deleted before it stay deleted, and
    // their count is not reported.
    if (!std::filesystem::remove(p, ec) || ec) {
      return core::fail(core::ErrorKind::Io, fmt::format("Failed to delete '{}'", core::path_text(p)));
    }
    ++removed;
  }
  return removed;
}

std::string model_download_connect_error(std::string_view url, std::string_view transport_error) {
  std::string lower(transport_error);
  // Taking unsigned char matters: std::tolower is undefined for the negative values a plain char
  // can have.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 6> kTlsWords = {"tls", "ssl", "certificate", "handshake", "invalid cert",
                                                        "cert verify"};
  // Plain substring search on the lowered text: "SSL_connect failed" becomes "ssl_connect failed"
  // and matches "ssl". The message still quotes the text as it came.
  const bool tls = std::ranges::any_of(kTlsWords, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  if (tls) {
    return fmt::format(
        "TLS/certificate error while connecting to {}. Check your system CA certificates or proxy settings. Details: {}",
        url, transport_error);
  }
  return fmt::format("Failed to connect to {}: {}", url, transport_error);
}

}  // namespace quelby::stt_local
