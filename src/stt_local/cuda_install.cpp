#include "stt_local/cuda_install.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/app_context.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "commands/events.h"
#include "commands/reply.h"
#include "core/archive.h"
#include "core/environment.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/http_status.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/minisign.h"
#include "host/shell.h"
#include "stt_local/cuda_server.h"
#include "stt_local/file_download.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_server_client.h"

namespace quelby::stt_local {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kCudaInstallLog = "quelby::stt";
constexpr std::size_t kSignatureMaxBytes = 64 * 1024;

bool http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// The signature asset, small and read whole.
core::Result<std::string> fetch_signature(const GithubAsset& asset, const CudaReleaseConfig& config) {
  core::HttpClientOptions options;
  options.total_timeout = config.query_timeout;
  options.max_response_bytes = kSignatureMaxBytes;
  auto client = core::HttpClient::create(options);
  if (!client) return core::fail(client.error());
  core::HttpRequest request;
  request.url = asset.browser_download_url;
  auto response = client->send(request);
  if (!response) return core::fail(core::ErrorKind::Network, "Signature download failed");
  if (!response->success())
    return core::fail(core::ErrorKind::Http, "Signature download failed with HTTP " + core::http_status_text(response->status));
  return std::move(response->body);
}
}  // namespace

CudaReleaseConfig cuda_release_config_from_environment() {
  CudaReleaseConfig config;
  config.public_key = std::string(commands::kUpdaterPubkey);
  if (const char* base = core::env_value(kCudaReleaseApiEnv); base && http_url(base)) {
    config.api_base = base;
    while (!config.api_base.empty() && config.api_base.back() == '/') config.api_base.pop_back();
  }
  if (const char* key = core::env_value(kCudaReleaseKeyEnv); key && *key) config.public_key = key;
  return config;
}

core::Result<GithubRelease> parse_github_release(std::string_view body) {
  const auto bad = [] { return core::fail(core::ErrorKind::Parse, "Failed to parse GitHub release JSON"); };
  auto parsed = core::parse_strict_plain(body);
  if (!parsed || !parsed->is_object()) return bad();
  const nlohmann::json& j = *parsed;
  GithubRelease release;
  auto tag = j.find("tag_name");
  auto assets = j.find("assets");
  if (tag == j.end() || !tag->is_string() || assets == j.end() || !assets->is_array()) return bad();
  release.tag_name = tag->get<std::string>();
  for (const auto& a : *assets) {
    if (!a.is_object()) return bad();
    auto name = a.find("name");
    auto url = a.find("browser_download_url");
    auto size = a.find("size");
    if (name == a.end() || !name->is_string() || url == a.end() || !url->is_string() || size == a.end() ||
        !size->is_number_unsigned())
      return bad();
    release.assets.push_back(GithubAsset{name->get<std::string>(), url->get<std::string>(), size->get<std::uint64_t>()});
  }
  return release;
}

core::Result<GithubRelease> github_latest_release(const CudaReleaseConfig& config) {
  core::HttpClientOptions options;
  options.total_timeout = config.query_timeout;
  options.max_response_bytes = 16 << 20;
  auto client = core::HttpClient::create(options);
  if (!client) return core::fail(client.error());
  core::HttpRequest request;
  request.url = fmt::format("{}/repos/{}/releases/latest", config.api_base, config.repo);
  request.headers.set("User-Agent", "quelby/1.0");
  request.headers.set("Accept", "application/vnd.github+json");
  auto response = client->send(request);
  if (!response) return core::fail(core::ErrorKind::Network, "Failed to connect to GitHub API");
  if (!response->success())
    return core::fail(core::ErrorKind::Http, "GitHub API returned HTTP " + core::http_status_text(response->status));
  return parse_github_release(response->body);
}

std::string cuda_progress_json(std::uint64_t downloaded, std::uint64_t total) {
  std::uint32_t percent = 0;
  if (total > 0) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Exact while downloaded x 100 fits; beyond that only the saturation matters.
    const std::uint64_t p = downloaded <= std::numeric_limits<std::uint64_t>::max() / 100
                                ? downloaded * 100 / total
                                : (downloaded / total > kMax / 100 ? kMax : downloaded / total * 100);
    percent = static_cast<std::uint32_t>(std::min(p, kMax));
  }
  nlohmann::ordered_json j;
  j["downloaded"] = downloaded;
  j["percent"] = percent;
  j["total"] = total;
  return commands::encode_json(j).value_or("null");
}

namespace {

// Archives made on Windows carry no execute bit: the server gets one for
// each class of user that may read it.
void make_runnable(const fs::path& exe) {
  std::error_code ec;
  const auto st = fs::symlink_status(exe, ec);
  if (ec || !fs::is_regular_file(st)) return;
  const fs::perms p = st.permissions();
  fs::perms add = fs::perms::owner_exec;
  if ((p & fs::perms::group_read) != fs::perms::none) add |= fs::perms::group_exec;
  if ((p & fs::perms::others_read) != fs::perms::none) add |= fs::perms::others_exec;
  fs::permissions(exe, add, fs::perm_options::add, ec);
  if (ec) core::log::warn(kCudaInstallLog, "[cuda-manager] cannot make {} executable: {}", exe.string(), ec.message());
}

}  // namespace

core::Status cuda_whisper_download_extract(const GithubAsset& asset, const std::string& signature,
                                           const fs::path& download_file, const host::AppHandle& app,
                                           const fs::path& extract_dir, const fs::path& server_dir,
                                           const CudaReleaseConfig& config) {
  FileDownload download;
  download.url = asset.browser_download_url;
  download.file = download_file;
  download.response_timeout = config.download_timeout;
  download.read_timeout = config.download_timeout;
  download.max_bytes = config.max_download_bytes;
  DownloadFailureTexts texts;
  texts.http_status = [](const std::string& status) { return "Download failed with HTTP " + status; };
  texts.create_file = "Failed to create zip file";
  texts.read = "Read error during download";
  texts.write = "Write error during download";
  texts.connect = "Download request failed";
  texts.too_large = fmt::format("Download is larger than {} bytes", config.max_download_bytes);
  std::uint64_t asset_size = asset.size;
  auto got = download_to_file(download, texts, [&](const DownloadProgress& p) {
    (void)app.emit(kCudaDownloadProgressEvent, cuda_progress_json(p.downloaded, p.total > 0 ? p.total : asset_size));
  });
  if (!got) {
    // A body cut short reads as a read failure.
    if (got.error().kind == core::ErrorKind::Network && got.error().message.starts_with("Download incomplete"))
      return core::fail(core::ErrorKind::Network, "Read error during download");
    return core::fail(got.error());
  }
  // Nothing of the download is used unless the release key signed it.
  if (auto verified = core::minisign_verify_file(config.public_key, signature, download_file); !verified) {
    core::log::warn(kCudaInstallLog, "[cuda-manager] {}: {}", kCudaVerifyFailed, verified.error().message);
    return core::fail(core::ErrorKind::Invalid, std::string(kCudaVerifyFailed));
  }
  std::error_code ec;
  core::create_private_dirs(extract_dir, ec);
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());
  if (!core::entry_exists(download_file)) return core::fail(core::ErrorKind::Io, "Failed to reopen zip file");
  if (auto extracted = core::extract_archive(download_file, extract_dir, core::ArchiveKind::Zip); !extracted) {
    core::log::debug(kCudaInstallLog, "[cuda-manager] extraction: {}", extracted.error().message);
    if (extracted.error().kind == core::ErrorKind::Parse) return core::fail(core::ErrorKind::Parse, "Invalid zip archive");
    return core::fail(core::ErrorKind::Invalid, "Failed to extract zip archive");
  }
  // A running server keeps its files open; the new ones replace them by
  // rename, and the next dictation starts the new build.
  if (auto state = app.state<SttLocalState>()) {
    std::shared_ptr<CudaServer> dropped = state->cuda_server.take();
    dropped.reset();
    state->cuda_probe_cache.set(std::nullopt);
  }
  if (auto copied = copy_dir_flat(extract_dir, server_dir); !copied) {
    core::log::debug(kCudaInstallLog, "[cuda-manager] copy: {}", copied.error().message);
    return core::fail(core::ErrorKind::Io, "Failed to copy files from archive");
  }
  make_runnable(server_dir / kCudaServerExe);
  return core::ok();
}

void cuda_whisper_install(const host::AppHandle& app, const CudaReleaseConfig& config) {
  const auto failed = [&](const core::Error& e) { commands::emit_string(app, kCudaDownloadErrorEvent, e.message); };
  auto release = github_latest_release(config);
  if (!release) return failed(release.error());
  core::log::info(kCudaInstallLog, "[cuda-manager] Fetched release: {}", release->tag_name);
  const GithubAsset* asset = nullptr;
  const GithubAsset* signature_asset = nullptr;
  const std::string signature_name = std::string(kCudaAssetName) + std::string(kCudaSignatureSuffix);
  for (const auto& a : release->assets) {
    if (!asset && a.name == kCudaAssetName) asset = &a;
    if (!signature_asset && a.name == signature_name) signature_asset = &a;
  }
  if (!asset) {
    return failed(core::Error(core::ErrorKind::NotFound,
                              fmt::format("Asset '{}' not found in release {}", kCudaAssetName, release->tag_name)));
  }
  // Without its signature the archive could never be trusted: refused
  // before the disk is touched.
  if (!signature_asset) {
    return failed(core::Error(core::ErrorKind::NotFound,
                              fmt::format("Asset '{}' not found in release {}", signature_name, release->tag_name)));
  }
  auto signature = fetch_signature(*signature_asset, config);
  if (!signature) return failed(signature.error());
  const fs::path dir = cuda_server_dir();
  const fs::path download_file = dir / ("." + asset->name + ".part");
  const fs::path extract_dir = dir / ".extract";
  core::remove_quietly(download_file);
  core::remove_quietly(extract_dir);
  auto done = cuda_whisper_download_extract(*asset, *signature, download_file, app, extract_dir, dir, config);
  core::remove_quietly(download_file);
  core::remove_quietly(extract_dir);
  if (!done) return failed(done.error());
  (void)app.emit(kCudaDownloadCompleteEvent, "null");
}

void register_cuda_install_commands(commands::ArmRegistry& registry) {
  (void)registry.add_thread("download_cuda_whisper_binary",
                            [](const commands::CommandCall& call) -> core::Result<commands::ThreadJob> {
    auto state = call.state<SttLocalState>();
    if (!state) return core::fail(state.error());
    std::shared_ptr<SttLocalState> local = *state;
    const host::AppHandle app = call.app();
    commands::ThreadJob out;
    // Two installs would share the download file and the scratch folder.
    if (local->cuda_install_running.exchange(true)) {
      commands::emit_string(app, kCudaDownloadErrorEvent, "A CUDA whisper-server install is already in progress");
      return out;
    }
    out.body = [app, local](std::stop_token) {
      cuda_whisper_install(app, local->cuda_release);
      local->cuda_install_running.store(false);
    };
    out.not_started = [local] { local->cuda_install_running.store(false); };
    return out;
  });
}

}  // namespace quelby::stt_local
