#pragma once
// Installing (and updating) the GPU whisper server from its release: the
// latest-release query, the asset download with progress, a signature
// check with the release key, extraction and the flat copy into the
// server folder. Reported to the front end by events only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::stt_local {

inline constexpr std::string_view kCudaDownloadProgressEvent = "cuda-download-progress";
inline constexpr std::string_view kCudaDownloadCompleteEvent = "cuda-download-complete";
inline constexpr std::string_view kCudaDownloadErrorEvent = "cuda-download-error";
inline constexpr std::string_view kCudaAssetName = "whisper-server-win32-x64-cuda.zip";
// The detached minisign signature published beside the asset.
inline constexpr std::string_view kCudaSignatureSuffix = ".minisig";
inline constexpr std::string_view kCudaReleaseApi = "https://api.github.com";
inline constexpr std::string_view kCudaReleaseRepo = "quelby-app/whisper-server-cuda";
inline constexpr std::string_view kCudaReleaseApiEnv = "QUELBY_CUDA_RELEASE_API_BASE";
inline constexpr std::string_view kCudaReleaseKeyEnv = "QUELBY_CUDA_RELEASE_PUBKEY";
inline constexpr std::string_view kCudaVerifyFailed = "Downloaded archive failed signature verification";

struct CudaReleaseConfig {
  std::string api_base{kCudaReleaseApi};
  std::string repo{kCudaReleaseRepo};
  // The release signing key (minisign); the application's own release key.
  std::string public_key;
  std::chrono::milliseconds query_timeout{15'000};
  std::chrono::milliseconds download_timeout{600'000};
  // A download larger than this is refused before it fills the disk.
  std::uint64_t max_download_bytes = std::uint64_t{4} << 30;
};

// The defaults, with QUELBY_CUDA_RELEASE_API_BASE (http or https) and
// QUELBY_CUDA_RELEASE_PUBKEY when set.
CudaReleaseConfig cuda_release_config_from_environment();

struct GithubAsset {
  std::string name;
  std::string browser_download_url;
  std::uint64_t size = 0;
};
struct GithubRelease {
  std::string tag_name;
  std::vector<GithubAsset> assets;
};

// The release object; every listed key required with its type.
core::Result<GithubRelease> parse_github_release(std::string_view body);
core::Result<GithubRelease> github_latest_release(const CudaReleaseConfig& config);

// Download, verify, extract, copy (the caller removes the temporary paths).
core::Status cuda_whisper_download_extract(const GithubAsset& asset, const std::string& signature,
                                           const std::filesystem::path& download_file, const host::AppHandle& app,
                                           const std::filesystem::path& extract_dir,
                                           const std::filesystem::path& server_dir, const CudaReleaseConfig& config);

// The whole install on the calling thread; always ends with exactly one of
// "cuda-download-complete" and "cuda-download-error".
void cuda_whisper_install(const host::AppHandle& app, const CudaReleaseConfig& config);

// "{"downloaded","percent","total"}"; percent floored, saturating at u32.
std::string cuda_progress_json(std::uint64_t downloaded, std::uint64_t total);

// `download_cuda_whisper_binary`.
void register_cuda_install_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
