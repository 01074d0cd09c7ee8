#pragma once
// The speaker-diarization files: the two ONNX models in the models folder,
// the diarization program in the application's binaries folder, their
// installation (download and unpack, reported by progress events) and the
// commands that show, install and remove them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "stt_local/file_download.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::stt_local {

inline constexpr std::string_view kDiarizationProgressEvent = "diarization-download-progress";
inline constexpr std::string_view kDiarizationCompleteEvent = "diarization-download-complete";

inline constexpr std::string_view kSegmentationFolder = "sherpa-onnx-pyannote-segmentation-3-0";
inline constexpr std::string_view kSegmentationModelFile = "model.onnx";
inline constexpr std::string_view kEmbeddingModelFile = "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx";
inline constexpr std::string_view kDiarizationProgram = "sherpa-onnx-offline-speaker-diarization.exe";
// The release whose program is installed, and the folder its archive holds.
inline constexpr std::string_view kDiarizationRelease = "sherpa-onnx-v1.13.0-win-x64-shared";

// The sherpa-onnx project's release downloads, and the variable that names
// another host (a mirror, or a test's fake).
inline constexpr std::string_view kDiarizationDownloadBase = "https://github.com/k2-fsa/sherpa-onnx/releases/download";
inline constexpr std::string_view kDiarizationDownloadBaseEnv = "QUELBY_DIARIZATION_DOWNLOAD_BASE";

struct DiarizationDownloadConfig {
  std::string base_url{kDiarizationDownloadBase};
  std::chrono::milliseconds response_timeout = kDownloadResponseTimeout;
  std::chrono::milliseconds read_timeout = kDownloadReadTimeout;
};

// The defaults, with the base from QUELBY_DIARIZATION_DOWNLOAD_BASE when it
// is an http or https URL.
DiarizationDownloadConfig diarization_download_config_from_environment();

// The three downloads below the base.
std::string diarization_segmentation_url(std::string_view base);
std::string diarization_embedding_url(std::string_view base);
std::string diarization_program_url(std::string_view base);

// The application folder + models/diarization, created with its parents on
// every call (a failure is left to whoever writes there).
std::filesystem::path diarization_models_dir();
// The application folder + binaries, where the program is installed; created.
std::filesystem::path diarization_binaries_dir();

// The program in the binaries folder, then in the bin folder of the
// unpacked release there; the first regular file found.
std::optional<std::filesystem::path> diarization_binary_find();

struct DiarizationModelPaths {
  std::filesystem::path models_dir;
  bool segmentation = false;
  bool embedding = false;
  bool binary = false;
};
// Never fails: a check that cannot be made counts as false.
DiarizationModelPaths diarization_model_paths();

// The status object: segmentation_downloaded, embedding_downloaded,
// binary_ready, models_dir.
std::string diarization_status_json(const DiarizationModelPaths& paths);

// {"stage", "downloaded", "total"} as "diarization-download-progress"; a
// failed emit is ignored.
void emit_diarization_download_progress(const host::AppHandle& app, std::string_view stage, std::uint64_t downloaded,
                                        std::uint64_t total);

// Installs segmentation model, embedding model and program, in that order;
// an item already in place reports one 1/1 progress event. Archives are
// unpacked into a scratch folder and moved into place only when they hold
// what is expected, so a failure never leaves an item that reads as ready.
core::Status diarization_installer(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                                   std::stop_token stop = {});

// The installer, then "diarization-download-complete" true, or false and
// "transcription-error" "Diarization model download failed: <message>".
void diarization_download_job(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                              std::stop_token stop = {});

// get_diarization_model_status, download_diarization_models and
// delete_diarization_models.
void register_diarization_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
