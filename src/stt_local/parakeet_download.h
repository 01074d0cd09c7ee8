#pragma once
// Fetching the Parakeet model archive, unpacking it beside the model folder
// and putting it in place once verified; reported by events only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "stt_local/file_download.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::stt_local {

inline constexpr std::string_view kParakeetDownloadProgressEvent = "parakeet-download-progress";
inline constexpr std::string_view kParakeetDownloadCompleteEvent = "parakeet-download-complete";
inline constexpr std::string_view kParakeetDownloadErrorEvent = "parakeet-download-error";

inline constexpr std::string_view kParakeetArchiveName = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2";
// sherpa-onnx's release of speech-recognition models, and the variable that
// names another place (a mirror, or a test's fake host).
inline constexpr std::string_view kParakeetModelRelease =
    "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models";
inline constexpr std::string_view kParakeetModelReleaseEnv = "QUELBY_PARAKEET_MODEL_BASE_URL";

struct ParakeetDownloadConfig {
  std::string base_url{kParakeetModelRelease};
  std::chrono::milliseconds response_timeout = kDownloadResponseTimeout;
  std::chrono::milliseconds read_timeout = kDownloadReadTimeout;
};

ParakeetDownloadConfig parakeet_download_config_from_environment();

// downloaded x 100 / total rounded half away from zero, 0 for no total,
// saturated at the largest 32-bit value.
std::uint32_t parakeet_download_percent(std::uint64_t downloaded, std::uint64_t total);

// The job: every outcome ends in exactly one "parakeet-download-complete"
// (the id) or "parakeet-download-error" ("<id>: <message>"); answers it.
// `settled` runs once the download is over, before its outcome is told.
core::Status parakeet_model_download(const host::AppHandle& app, std::string_view model,
                                     const ParakeetDownloadConfig& config, std::stop_token stop = {},
                                     const std::function<void()>& settled = {});

}  // namespace quelby::stt_local
