#include "stt_local/diarization_models.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "commands/events.h"
#include "commands/reply.h"
#include "core/archive.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "host/shell.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_models.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kDiarizationModelsLog = "quelby::stt";

constexpr std::string_view kSegmentationArchive = "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
constexpr std::string_view kProgramMissing =
    "Failed to install diarization binary — models are downloaded but the runtime is missing";

std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

core::Error install_error(std::string text) { return core::Error(core::ErrorKind::Io, std::move(text)); }

// One file into `partial` with a progress event per read for `stage`.
core::Status fetch(const host::AppHandle& app, const DiarizationDownloadConfig& config, std::string url,
                   const fs::path& partial, std::string_view stage, std::stop_token stop) {
  FileDownload download;
  download.url = std::move(url);
  download.file = partial;
  download.response_timeout = config.response_timeout;
  download.read_timeout = config.read_timeout;
  download.stop = std::move(stop);
  DownloadFailureTexts texts;
  texts.connect = "Failed to connect to model download";
  texts.http_status = [](const std::string& status) { return fmt::format("Model download failed with HTTP {}", status); };
  texts.create_file = "Failed to create model file";
  texts.read = "Model download read error";
  texts.write = "Failed to write model file";
  auto got = download_to_file(download, texts, [&](const DownloadProgress& p) {
    emit_diarization_download_progress(app, stage, p.downloaded, p.total);
  });
  if (!got) return core::fail(got.error());
  if (got->downloaded == 0) return core::fail(install_error("Model download failed: empty file"));
  return {};
}

// Unpacks `archive` into a scratch folder beside `dest_parent`, checks that
// it holds `folder` with `must_hold` inside, and moves that folder into
// `dest_parent` in one rename (an older copy is removed first).
core::Status unpack_into_place(const fs::path& archive, const fs::path& dest_parent, std::string_view folder,
                               const fs::path& must_hold) {
  const fs::path scratch = dest_parent / fmt::format(".unpack-{}", folder);
  core::remove_quietly(scratch);
  const auto cleanup = [&] {
    core::remove_quietly(scratch);
    core::remove_quietly(archive);
  };
  if (auto unpacked = core::extract_archive(archive, scratch); !unpacked) {
    core::log::warn(kDiarizationModelsLog, "[Quelby] Unpacking {} failed: {}", core::path_text(archive.filename()), unpacked.error().message);
    cleanup();
    return core::fail(install_error("Failed to extract sherpa-onnx archive"));
  }
  const fs::path unpacked = scratch / folder;
  if (!fs::is_directory(unpacked) || !core::regular_file_exists(unpacked / must_hold)) {
    cleanup();
    return core::fail(install_error(fmt::format("Archive did not contain expected directory '{}'", folder)));
  }
  const fs::path target = dest_parent / folder;
  core::remove_quietly(target);
  std::error_code ec;
  fs::rename(unpacked, target, ec);
  cleanup();
  if (ec) return core::fail(install_error(fmt::format("Failed to move '{}' into place: {}", folder, ec.message())));
  return {};
}

core::Status install_segmentation(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                                  std::stop_token stop) {
  const fs::path dir = diarization_models_dir();
  const fs::path model = dir / kSegmentationFolder / kSegmentationModelFile;
  if (core::entry_exists(model)) {
    emit_diarization_download_progress(app, "segmentation", 1, 1);
    return {};
  }
  const fs::path partial = dir / fmt::format(".{}.part", kSegmentationArchive);
  if (auto got = fetch(app, config, diarization_segmentation_url(config.base_url), partial, "segmentation",
                       std::move(stop));
      !got) {
    return got;
  }
  return unpack_into_place(partial, dir, kSegmentationFolder, kSegmentationModelFile);
}

core::Status install_embedding(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                               std::stop_token stop) {
  const fs::path dir = diarization_models_dir();
  const fs::path model = dir / kEmbeddingModelFile;
  if (core::entry_exists(model)) {
    emit_diarization_download_progress(app, "embedding", 1, 1);
    return {};
  }
  const fs::path partial = dir / fmt::format(".{}.part", kEmbeddingModelFile);
  if (auto got = fetch(app, config, diarization_embedding_url(config.base_url), partial, "embedding", std::move(stop));
      !got) {
    return got;
  }
  if (std::rename(partial.c_str(), model.c_str()) != 0) {
    return core::fail(install_error("Failed to finalize model file"));
  }
  return {};
}

core::Status install_program(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                             std::stop_token stop) {
  if (diarization_binary_find()) {
    emit_diarization_download_progress(app, "binary", 1, 1);
    return {};
  }
  const fs::path bins = diarization_binaries_dir();
  const fs::path partial = bins / fmt::format(".{}.tar.bz2.part", kDiarizationRelease);
  auto done = fetch(app, config, diarization_program_url(config.base_url), partial, "binary", std::move(stop));
  if (done) done = unpack_into_place(partial, bins, kDiarizationRelease, fs::path("bin") / kDiarizationProgram);
  if (done && !diarization_binary_find()) done = core::fail(install_error("the program was not found after unpacking"));
  if (!done) {
    core::log::warn(kDiarizationModelsLog, "[Quelby] Diarization program install failed: {}", done.error().message);
    return core::fail(install_error(std::string(kProgramMissing)));
  }
  return {};
}

}  // namespace

DiarizationDownloadConfig diarization_download_config_from_environment() {
  DiarizationDownloadConfig config;
  config.base_url = download_base_url_from_environment(kDiarizationDownloadBaseEnv, kDiarizationDownloadBase);
  return config;
}

std::string diarization_segmentation_url(std::string_view base) {
  return fmt::format("{}/speaker-segmentation-models/{}", trimmed_base(base), kSegmentationArchive);
}

std::string diarization_embedding_url(std::string_view base) {
  // The project's release tag is spelt this way.
  return fmt::format("{}/speaker-recongition-models/{}", trimmed_base(base), kEmbeddingModelFile);
}

std::string diarization_program_url(std::string_view base) {
  return fmt::format("{}/v1.13.0/{}.tar.bz2", trimmed_base(base), kDiarizationRelease);
}

fs::path diarization_models_dir() {
  const fs::path dir = app_data_dir() / "models" / "diarization";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path diarization_binaries_dir() {
  const fs::path dir = app_data_dir() / "binaries";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::optional<fs::path> diarization_binary_find() {
  const fs::path bins = app_data_dir() / "binaries";
  for (const fs::path& candidate :
       {bins / kDiarizationProgram, bins / kDiarizationRelease / "bin" / kDiarizationProgram}) {
    if (core::regular_file_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

DiarizationModelPaths diarization_model_paths() {
  DiarizationModelPaths p;
  p.models_dir = diarization_models_dir();
  p.segmentation = core::entry_exists(p.models_dir / kSegmentationFolder / kSegmentationModelFile);
  p.embedding = core::entry_exists(p.models_dir / kEmbeddingModelFile);
  p.binary = diarization_binary_find().has_value();
  return p;
}

std::string diarization_status_json(const DiarizationModelPaths& paths) {
  nlohmann::ordered_json j;
  j["segmentation_downloaded"] = paths.segmentation;
  j["embedding_downloaded"] = paths.embedding;
  j["binary_ready"] = paths.binary;
  j["models_dir"] = core::path_text(paths.models_dir);
  auto text = commands::encode_json(j);
  return text ? *text : "null";
}

void emit_diarization_download_progress(const host::AppHandle& app, std::string_view stage, std::uint64_t downloaded,
                                        std::uint64_t total) {
  nlohmann::ordered_json j;
  j["stage"] = stage;
  j["downloaded"] = downloaded;
  j["total"] = total;
  if (auto json = commands::encode_json(j)) (void)app.emit(kDiarizationProgressEvent, *json);
}

core::Status diarization_installer(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                                   std::stop_token stop) {
  if (auto s = install_segmentation(app, config, stop); !s) return s;
  if (auto s = install_embedding(app, config, stop); !s) return s;
  return install_program(app, config, stop);
}

void diarization_download_job(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                              std::stop_token stop) {
  auto installed = diarization_installer(app, config, std::move(stop));
  if (installed) {
    core::log::info(kDiarizationModelsLog, "[Quelby] Diarization models installed");
    (void)app.emit(kDiarizationCompleteEvent, "true");
    return;
  }
  core::log::warn(kDiarizationModelsLog, "[Quelby] Diarization model download failed: {}", installed.error().message);
  (void)app.emit(kDiarizationCompleteEvent, "false");
  // The front end shows this as a notice; nothing on this side reads it as
  // the end of a dictation.
  commands::emit_string(app, "transcription-error", "Diarization model download failed: " + installed.error().message);
}

namespace {

void get_diarization_model_status(commands::CommandCall call) {
  call.resolve_json(diarization_status_json(diarization_model_paths()));
}

void download_diarization_models(commands::CommandCall call) {
  auto local = call.state<SttLocalState>();
  if (!local) return call.reject(local.error());
  const host::AppHandle app = call.app();
  DiarizationDownloadConfig config = (*local)->diarization_download;
  auto started = call.start_thread(
      [app, config = std::move(config)](std::stop_token stop) { diarization_download_job(app, config, stop); });
  if (!started) return;
  call.resolve_null();
}

void delete_diarization_models(commands::CommandCall call) {
  const fs::path dir = app_data_dir() / "models" / "diarization";
  if (!core::entry_exists(dir)) return call.resolve_null();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return call.reject(ec.message());
  core::log::info(kDiarizationModelsLog, "[Quelby] Diarization models deleted");
  call.resolve_null();
}

}  // namespace

void register_diarization_commands(commands::ArmRegistry& registry) {
  (void)registry.add("get_diarization_model_status", get_diarization_model_status);
  (void)registry.add("download_diarization_models", download_diarization_models);
  (void)registry.add("delete_diarization_models", delete_diarization_models);
}

}  // namespace quelby::stt_local
