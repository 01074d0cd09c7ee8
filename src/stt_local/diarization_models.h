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
// The release whose program is installed.
inline constexpr std::string_view kDiarizationReleaseVersion = "v1.13.0";

// The program's two accepted file names and the release platform, one row
// per platform (the Windows row is the product's).
struct DiarizationFileNames {
  std::string_view program;      // the name it is installed under
  std::string_view program_alt;  // also accepted beside the executable
  std::string_view platform;     // the release archive's platform part
};
inline constexpr DiarizationFileNames kDiarizationWindowsNames{
    "sherpa-onnx-offline-speaker-diarization.exe", "sherpa-onnx-diarize-win32-x64.exe", "win-x64-static-MT-Release"};
inline constexpr DiarizationFileNames kDiarizationLinuxNames{
    "sherpa-onnx-offline-speaker-diarization", "sherpa-onnx-diarize-linux-x64", "linux-x64-static"};
#ifdef _WIN32
inline constexpr const DiarizationFileNames& kDiarizationNames = kDiarizationWindowsNames;
#else
inline constexpr const DiarizationFileNames& kDiarizationNames = kDiarizationLinuxNames;
#endif

// The sherpa-onnx project's release downloads, and the variable that names
// another host (a mirror, or a test's fake).
inline constexpr std::string_view kDiarizationDownloadBase = "https://github.com/k2-fsa/sherpa-onnx/releases/download";
inline constexpr std::string_view kDiarizationDownloadBaseEnv = "QUELBY_DIARIZATION_DOWNLOAD_BASE";

// The SHA-256 (lower-case hex) each download must have; empty: not pinned.
// The published files' values are not known on this machine, so none is
// built in: an unpinned download is installed with a warning in the log.
struct DiarizationChecksums {
  std::string segmentation;
  std::string embedding;
  std::string program;
};

struct DiarizationDownloadConfig {
  std::string base_url{kDiarizationDownloadBase};
  std::chrono::milliseconds response_timeout = kDownloadResponseTimeout;
  std::chrono::milliseconds read_timeout = kDownloadReadTimeout;
  DiarizationChecksums checksums;
  // The program's file names and release platform.
  DiarizationFileNames names = kDiarizationNames;
};

// The defaults, with the base from QUELBY_DIARIZATION_DOWNLOAD_BASE when it
// is an http or https URL.
DiarizationDownloadConfig diarization_download_config_from_environment();

// The three downloads below the base.
std::string diarization_segmentation_url(std::string_view base);
std::string diarization_embedding_url(std::string_view base);
std::string diarization_program_url(std::string_view base, std::string_view platform = kDiarizationNames.platform);

// The application folder + models/diarization, created with its parents on
// every call (a failure is left to whoever writes there).
std::filesystem::path diarization_models_dir();
// The application folder + binaries, where the program is installed (not
// created here).
std::filesystem::path diarization_binary_dir();
// <system temporary folder>/quelby-sherpa-<process id>: the program stage's
// download and unpack folder.
std::filesystem::path diarization_work_dir();

std::filesystem::path diarization_segmentation_model_path();
std::filesystem::path diarization_embedding_model_path();

// The program: in the binaries folder, the running executable's folder, its
// bin and its resources/bin, each under both names; the first regular file
// (not a folder, not a link). No executable folder skips the last three.
std::optional<std::filesystem::path> find_diarization_binary();
std::optional<std::filesystem::path> find_diarization_binary_in(const std::filesystem::path& binaries_dir,
                                                                const std::optional<std::filesystem::path>& exe_dir);

// Both models present and the program found.
bool diarization_is_ready();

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

// The one installer of the process: a second one while it runs is refused
// with kDiarizationInstallBusy (two would share the partial files).
inline constexpr std::string_view kDiarizationInstallBusy = "The speaker recognition files are already being downloaded";
class DiarizationInstallSlot {
public:
  static std::optional<DiarizationInstallSlot> try_acquire();
  DiarizationInstallSlot(DiarizationInstallSlot&& other) noexcept;
  DiarizationInstallSlot& operator=(DiarizationInstallSlot&&) = delete;
  ~DiarizationInstallSlot();

private:
  DiarizationInstallSlot() = default;
  bool held_ = false;
};

// Installs segmentation model, embedding model and program, in that order;
// an item already in place reports one 1/1 progress event. Downloads go to
// partial files and scratch folders and are moved into place only when
// complete and (where pinned) of the expected checksum. Archive entries that
// leave their folder or are links refuse the archive.
core::Status diarization_installer(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                                   const DiarizationInstallSlot& slot, std::stop_token stop = {});
// The same, taking the slot itself (kDiarizationInstallBusy when taken).
core::Status diarization_installer(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                                   std::stop_token stop = {});

// The installer, then "diarization-download-complete" true, or false and
// "transcription-error" "Diarization model download failed: <message>".
void diarization_download_thread(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                                 const DiarizationInstallSlot& slot, std::stop_token stop = {});

// get_diarization_model_status, download_diarization_models and
// delete_diarization_models.
void register_diarization_commands(commands::ArmRegistry& registry);

}  // namespace quelby::stt_local
