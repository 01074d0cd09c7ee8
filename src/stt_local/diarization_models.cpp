/*
 * Installs two speaker-diarization models and the program that goes with them, reports which of
 * the three are present, and deletes the models on request. The download command takes the
 * process-wide install slot, then hands it to a thread job that runs the segmentation, embedding
 * and program stages in turn. Each stage fetches into a scratch path, checks what arrived and
 * moves it to its final name last. What is installed is read from the disk at each check rather
 * than remembered, so an interrupted run can simply be started again and skips the items already
 * in place.
 */
#include "stt_local/diarization_models.h"

#include <unistd.h>

#include <atomic>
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
#include "core/hash.h"
#include "core/log.h"
#include "core/text.h"
#include "host/folders.h"
#include "host/shell.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_models.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kDiarizationModelsLog = "quelby::stt";

constexpr std::string_view kSegmentationArchive = "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
// The claim that the models are downloaded holds because the program stage runs last, after both
// model stages have succeeded.
constexpr std::string_view kProgramMissing =
    "Failed to install diarization binary — models are downloaded but the runtime is missing";

// Turns a failed lookup of the executable's folder into nullopt, so the search goes on with the
// binaries folder alone instead of failing.
std::optional<fs::path> exe_dir_if_known() {
  auto dir = host::executable_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

// The one flag behind every DiarizationInstallSlot. A function-local static is initialised once,
// even when the first calls come from several threads.
std::atomic<bool>& install_running() {
  static std::atomic<bool> running{false};
  return running;
}

// Drops all trailing slashes so that joining with "/" gives exactly one: "host/dl//" becomes
// "host/dl". An empty base stays empty.
std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

core::Error install_error(std::string text) { return core::Error(core::ErrorKind::Io, std::move(text)); }
// Keeps the cause beneath the new text: `message` is what the user is shown, while `full_text()`
// goes to the log.
core::Error install_error(std::string text, core::Error cause) { return core::wrap_error(std::move(cause), std::move(text)); }
core::Error io_error(const std::error_code& ec) { return core::Error(core::ErrorKind::Io, ec.message()); }

DownloadFailureTexts model_texts() {
  DownloadFailureTexts texts;
  texts.connect = "Failed to connect to model download";
  texts.http_status = [](const std::string& status) { return fmt::format("Model download failed with HTTP {}", status); };
  texts.create_file = "Failed to create model file";
  texts.read = "Model download read error";
  texts.write = "Failed to write model file";
  return texts;
}

DownloadFailureTexts program_texts(const std::string& url) {
  DownloadFailureTexts texts;
  texts.connect = fmt::format("Failed to GET {}", url);
  // Captures the URL by value, because the returned callable may be used after the caller's string
  // is gone.
  texts.http_status = [url](const std::string& status) { return fmt::format("HTTP {} downloading {}", status, url); };
  texts.create_file = "Failed to create the program download file";
  texts.read = "Program download read error";
  texts.write = "Failed to write the program download file";
  return texts;
}

// One file into `partial` with a progress event per read for `stage`, then
// its checksum when one is pinned.
core::Status fetch(const host::AppHandle& app, const DiarizationDownloadConfig& config, std::string url,
                   const fs::path& partial, std::string_view stage, const DownloadFailureTexts& texts,
                   const std::string& sha256, std::stop_token stop) {
  FileDownload download;
  download.url = url;
  download.file = partial;
  download.response_timeout = config.response_timeout;
  download.read_timeout = config.read_timeout;
  download.stop = std::move(stop);
  // The callback borrows `app` and `stage` by reference, which holds because the download finishes
  // before this function returns.
  auto got = download_to_file(download, texts, [&](const DownloadProgress& p) {
    emit_diarization_download_progress(app, stage, p.downloaded, p.total);
  });
  if (!got) return core::fail(got.error());
  // An empty body would otherwise be renamed into place, and since readiness looks only at whether
  // the model file exists, it would count as an installed model from then on.
  if (got->downloaded == 0) return core::fail(install_error("Model download failed: empty file"));
  // An empty pin skips the hash altogether; the download is then accepted on the transfer's
  // success and its non-zero size alone.
  if (sha256.empty()) {
    core::log::warn(kDiarizationModelsLog, "[Quelby] No checksum pinned for the {} download; installed unverified", stage);
    return {};
  }
  auto hash = core::sha256_file_hex(partial);
  if (!hash) return core::fail(hash.error());
  // Only the pinned value is lowered, so a pin written in capitals still matches a lower-case
  // hash. On a mismatch the partial file stays here; the calling stage removes it.
  if (core::text::ascii_lower(sha256) != *hash) {
    core::log::warn(kDiarizationModelsLog, "[Quelby] The {} download has SHA-256 {}, expected {}", stage, *hash, sha256);
    return core::fail(install_error(fmt::format("Checksum mismatch for the {} download", stage)));
  }
  return {};
}

core::Status unpack(const fs::path& archive, const fs::path& into) {
  core::ArchiveOptions options;
  // A link in an archive could point outside the scratch folder, and later steps would then read
  // or move something the archive did not contain.
  options.refuse_links = true;
  return core::extract_archive(archive, into, options);
}

// Installs a whole folder rather than one file: download, unpack beside the target, check the
// layout, then swap the folder in by renaming.
core::Status install_segmentation(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                                  std::stop_token stop) {
  const fs::path dir = diarization_models_dir();
  // Tests the model file, not its folder, so a folder left without its model is installed again.
  if (core::entry_exists(diarization_segmentation_model_path())) {
    // 1 of 1 is not a byte count; it lets a listener see this stage as finished although nothing
    // was downloaded.
    emit_diarization_download_progress(app, "segmentation", 1, 1);
    return {};
  }
  core::log::info(kDiarizationModelsLog, "[Quelby] Downloading diarization segmentation model...");
  // Both scratch paths lie in the models folder itself, so the final rename stays within one file
  // system and moves the folder without copying it.
  const fs::path partial = dir / fmt::format(".{}.part.tar.bz2", kSegmentationFolder);
  const fs::path extract = dir / fmt::format(".{}.extract", kSegmentationFolder);
  // Clears what an interrupted run may have left, so that old entries cannot mix with the newly
  // unpacked ones.
  core::remove_quietly(partial);
  core::remove_quietly(extract);
  std::error_code ec;
  core::create_private_dirs(extract, ec);
  if (ec) return core::fail(io_error(ec));
  // The work sits in a lambda so that each early return still passes through the two removals
  // below. It runs once, which is why it may move `stop` away.
  auto stage = [&]() -> core::Status {
    if (auto got = fetch(app, config, diarization_segmentation_url(config.base_url), partial, "segmentation",
                         model_texts(), config.checksums.segmentation, std::move(stop));
        !got) {
      return got;
    }
    if (auto unpacked = unpack(partial, extract); !unpacked) return unpacked;
    const fs::path unpacked = extract / kSegmentationFolder;
    // Checked before the target is touched: an archive with another layout fails here and leaves
    // the existing folder as it was.
    if (!fs::is_directory(unpacked) || !core::regular_file_exists(unpacked / kSegmentationModelFile)) {
      return core::fail(install_error(fmt::format("Archive did not contain expected directory '{}'", kSegmentationFolder)));
    }
    const fs::path target = dir / kSegmentationFolder;
    std::error_code e;
    // The target can exist here without its model file, and renaming a folder onto one that is not
    // empty fails, so the old one goes first.
    if (core::entry_exists(target)) {
      fs::remove_all(target, e);
      if (e) return core::fail(io_error(e));
    }
    fs::rename(unpacked, target, e);
    if (e) return core::fail(io_error(e));
    return {};
  };
  auto done = stage();
  core::remove_quietly(partial);
  core::remove_quietly(extract);
  return done;
}

// Simpler than the segmentation stage: the download is the model itself, so nothing is unpacked
// and one rename installs it.
core::Status install_embedding(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                               std::stop_token stop) {
  const fs::path model = diarization_embedding_model_path();
  if (core::entry_exists(model)) {
    emit_diarization_download_progress(app, "embedding", 1, 1);
    return {};
  }
  core::log::info(kDiarizationModelsLog, "[Quelby] Downloading diarization embedding model...");
  fs::path partial = model;
  // Replaces ".onnx" with ".onnx.part", so "..._16k.onnx" is fetched as "..._16k.onnx.part" in the
  // same folder. The readiness check looks for the exact model name and never takes the partial
  // file for it.
  partial.replace_extension("onnx.part");
  core::remove_quietly(partial);
  auto done = fetch(app, config, diarization_embedding_url(config.base_url), partial, "embedding", model_texts(),
                    config.checksums.embedding, std::move(stop));
  if (done) {
    std::error_code ec;
    fs::rename(partial, model, ec);
    if (ec) done = core::fail(install_error("Failed to finalize model file", io_error(ec)));
  }
  // After a successful rename the partial name no longer exists, so this only has work to do when
  // the fetch or the rename failed.
  core::remove_quietly(partial);
  return done;
}

// Depth first, each folder's entries in the order the file system lists
// them; a non-folder entry named `name` exactly.
std::optional<fs::path> find_file_recursive(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  // A folder that cannot be opened or read further ends its own loop and counts as holding no
  // match; the search goes on in the folders above it.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // Linked folders are not entered, which keeps the recursion from running in a circle.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      if (auto found = find_file_recursive(p, name)) return found;
    } else if (p.filename() == name) {
      return p;
    }
  }
  return std::nullopt;
}

// Fills `work` but does not clean it up: the caller empties it before and after, whichever return
// is taken here. Only the partial copy in the binaries folder is removed by this function.
core::Status install_program_into(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                                  const fs::path& work, std::stop_token stop) {
  const fs::path bins = diarization_binary_dir();
  const std::string url = diarization_program_url(config.base_url, config.names.platform);
  std::error_code ec;
  core::create_private_dirs(bins, ec);
  if (ec) return core::fail(install_error(fmt::format("Failed to create {}", core::path_text(bins)), io_error(ec)));
  const fs::path target = bins / config.names.program;
  const fs::path extracted = work / "extracted";
  core::create_private_dirs(extracted, ec);
  if (ec) return core::fail(io_error(ec));
  const fs::path archive = work / "archive.tar.bz2";
  if (auto got = fetch(app, config, url, archive, "binary", program_texts(url), config.checksums.program,
                       std::move(stop));
      !got) {
    return got;
  }
  if (auto unpacked = unpack(archive, extracted); !unpacked) {
    return core::fail(install_error("Failed to extract sherpa-onnx archive", unpacked.error()));
  }
  // The program is searched for by name instead of at a fixed path, so the archive's folders may
  // be arranged differently between releases as long as the file name stays the same.
  auto found = find_file_recursive(extracted, config.names.program);
  if (!found) {
    return core::fail(install_error(fmt::format(
        "{} not found inside the sherpa-onnx release archive — release layout may have changed", config.names.program)));
  }
  // Copied beside the target and renamed: a half-copied program never
  // counts as installed.
  const fs::path partial = bins / fmt::format(".{}.part", config.names.program);
  // A copy rather than a rename, because the temporary folder may be on another file system, where
  // a rename fails. The steps are chained on `ec`: after the first failure the rest are skipped
  // and one error path reports it.
  fs::copy_file(*found, partial, fs::copy_options::overwrite_existing, ec);
  // Adds the owner's execute bit to whatever mode the copy has, before the rename, so the program
  // never appears under its final name without it.
  if (!ec) fs::permissions(partial, fs::perms::owner_exec, fs::perm_options::add, ec);
  if (!ec) fs::rename(partial, target, ec);
  if (ec) {
    core::remove_quietly(partial);
    return core::fail(install_error(
        fmt::format("Failed to copy {} -> {}", core::path_text(*found), core::path_text(target)), io_error(ec)));
  }
  core::log::info(kDiarizationModelsLog, "[Quelby] Diarization binary installed at: {}", core::path_text(target));
  return {};
}

core::Status install_program(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                             std::stop_token stop) {
  core::log::info(kDiarizationModelsLog, "[Quelby] Ensuring diarization binary is installed...");
  // This search also looks beside the running executable, so a copy found there makes the download
  // unnecessary.
  if (find_diarization_binary()) {
    emit_diarization_download_progress(app, "binary", 1, 1);
    return {};
  }
  const fs::path work = diarization_work_dir();
  // The folder name depends only on the process id, so a second attempt in this process, or an
  // older process that had the same id, may have left content here.
  core::remove_quietly(work);
  auto done = install_program_into(app, config, work, std::move(stop));
  core::remove_quietly(work);
  if (!done) {
    core::log::warn(kDiarizationModelsLog, "[Quelby] Diarization program install failed: {}", done.error().full_text());
    // The user sees the general text, while the specific cause was logged just above and stays
    // attached to the error.
    return core::fail(install_error(std::string(kProgramMissing), done.error()));
  }
  return {};
}

}  // namespace

// Exactly one caller can turn the flag from false to true; the others get nullopt at once instead
// of waiting. Returning the slot moves it into the optional, and the emptied local then releases
// nothing.
std::optional<DiarizationInstallSlot> DiarizationInstallSlot::try_acquire() {
  bool expected = false;
  if (!install_running().compare_exchange_strong(expected, true)) return std::nullopt;
  DiarizationInstallSlot slot;
  slot.held_ = true;
  return slot;
}

// Takes over the duty to release: the source's `held_` becomes false, so of the two destructors
// only the new owner's clears the flag.
DiarizationInstallSlot::DiarizationInstallSlot(DiarizationInstallSlot&& other) noexcept
    : held_(std::exchange(other.held_, false)) {}

DiarizationInstallSlot::~DiarizationInstallSlot() {
  // Without the `held_` test, destroying a moved-from slot would free the flag while the
  // installation is still running.
  if (held_) install_running().store(false);
}

DiarizationDownloadConfig diarization_download_config_from_environment() {
  DiarizationDownloadConfig config;
  // Only the base comes from the environment; timeouts, checksums and file names keep the defaults
  // of the struct.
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

std::string diarization_program_url(std::string_view base, std::string_view platform) {
  // The version appears twice, as folder and in the file name. For "linux-x64-static" the part
  // after the base is "v1.13.0/sherpa-onnx-v1.13.0-linux-x64-static.tar.bz2".
  return fmt::format("{0}/{1}/sherpa-onnx-{1}-{2}.tar.bz2", trimmed_base(base), kDiarizationReleaseVersion, platform);
}

fs::path diarization_models_dir() {
  const fs::path dir = app_data_dir() / "models" / "diarization";
  std::error_code ec;
  core::create_private_dirs(dir, ec);
  return dir;
}

fs::path diarization_binary_dir() { return app_data_dir() / "binaries"; }

fs::path diarization_work_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // The process id keeps two running instances from sharing, and deleting, each other's work
  // folder.
  return tmp / fmt::format("quelby-sherpa-{}", ::getpid());
}

fs::path diarization_segmentation_model_path() {
  return diarization_models_dir() / kSegmentationFolder / kSegmentationModelFile;
}

fs::path diarization_embedding_model_path() { return diarization_models_dir() / kEmbeddingModelFile; }

// Folders form the outer loop, so either name in an earlier folder wins over both names in a later
// one. With an executable folder that makes 4 folders times 2 names, at most 8 candidates, and an
// installed copy is found before one beside the executable.
std::optional<fs::path> find_diarization_binary_in(const fs::path& binaries_dir, const std::optional<fs::path>& exe_dir) {
  std::vector<fs::path> folders{binaries_dir};
  if (exe_dir && !exe_dir->empty()) {
    folders.push_back(*exe_dir);
    folders.push_back(*exe_dir / "bin");
    folders.push_back(*exe_dir / "resources" / "bin");
  }
  for (const fs::path& folder : folders) {
    for (std::string_view name : {kDiarizationNames.program, kDiarizationNames.program_alt}) {
      std::error_code ec;
      const fs::path candidate = folder / name;
      // `symlink_status` does not follow links, so a link to a program has type symlink and is
      // passed over.
      if (fs::symlink_status(candidate, ec).type() == fs::file_type::regular && !ec) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_diarization_binary() {
  return find_diarization_binary_in(diarization_binary_dir(), exe_dir_if_known());
}

bool diarization_is_ready() {
  const DiarizationModelPaths p = diarization_model_paths();
  return p.segmentation && p.embedding && p.binary;
}

DiarizationModelPaths diarization_model_paths() {
  DiarizationModelPaths p;
  // The folder is fetched once and reused, since each call to `diarization_models_dir` also tries
  // to create it.
  p.models_dir = diarization_models_dir();
  p.segmentation = core::entry_exists(p.models_dir / kSegmentationFolder / kSegmentationModelFile);
  p.embedding = core::entry_exists(p.models_dir / kEmbeddingModelFile);
  p.binary = find_diarization_binary().has_value();
  return p;
}

std::string diarization_status_json(const DiarizationModelPaths& paths) {
  // The ordered type writes the keys in the order they are set here.
  nlohmann::ordered_json j;
  j["segmentation_downloaded"] = paths.segmentation;
  j["embedding_downloaded"] = paths.embedding;
  j["binary_ready"] = paths.binary;
  j["models_dir"] = core::path_text(paths.models_dir);
  auto text = commands::encode_json(j);
  // Falls back to the JSON literal null when encoding fails, so the caller still has valid JSON to
  // send.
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

// The unnamed slot parameter is proof that the caller holds the installer; it is not used
// otherwise. The first failing stage ends the run, but finished stages stay on disk: if the
// embedding download fails, the next run skips segmentation and resumes with embedding.
core::Status diarization_installer(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                                   const DiarizationInstallSlot&, std::stop_token stop) {
  if (auto s = install_segmentation(app, config, stop); !s) return s;
  if (auto s = install_embedding(app, config, stop); !s) return s;
  if (auto s = install_program(app, config, stop); !s) return s;
  core::log::info(kDiarizationModelsLog, "[Quelby] Diarization models ready");
  return {};
}

core::Status diarization_installer(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                                   std::stop_token stop) {
  auto slot = DiarizationInstallSlot::try_acquire();
  if (!slot) return core::fail(core::ErrorKind::Unavailable, std::string(kDiarizationInstallBusy));
  // `slot` is a local, so it is released only after the installer has returned.
  return diarization_installer(app, config, *slot, std::move(stop));
}

// Sends one completion event on either outcome, so a listener can stop waiting in both cases. The
// caller must keep the slot alive for the whole call.
void diarization_download_thread(const host::AppHandle& app, const DiarizationDownloadConfig& config,
                                 const DiarizationInstallSlot& slot, std::stop_token stop) {
  auto installed = diarization_installer(app, config, slot, std::move(stop));
  if (installed) {
    (void)app.emit(kDiarizationCompleteEvent, "true");
    return;
  }
  core::log::warn(kDiarizationModelsLog, "[Quelby] Diarization model download failed: {}", installed.error().full_text());
  (void)app.emit(kDiarizationCompleteEvent, "false");
  // The front end shows this as a notice; nothing on this side reads it as
  // the end of a dictation.
  commands::emit_string(app, "transcription-error", "Diarization model download failed: " + installed.error().message);
}

namespace {

void get_diarization_model_status(commands::CommandCall call) {
  call.resolve_json(diarization_status_json(diarization_model_paths()));
}

// Runs before the thread exists, so a busy installer or missing state is refused as the command's
// own failure rather than by an event later.
core::Result<commands::ThreadJob> download_diarization_models(const commands::CommandCall& call) {
  auto local = call.state<SttLocalState>();
  if (!local) return core::fail(local.error());
  // Copied, so the thread works with its own configuration and does not reach into the shared
  // state.
  DiarizationDownloadConfig config = (*local)->diarization_download;
  auto slot = DiarizationInstallSlot::try_acquire();
  if (!slot) return core::fail(core::ErrorKind::Unavailable, std::string(kDiarizationInstallBusy));
  // The slot goes with the body: a refused thread drops both.
  commands::ThreadJob out;
  // The slot can be moved but not copied, which makes this lambda move-only as well. Holding it in
  // the body keeps the installer taken until the body is destroyed.
  out.body = [app = call.app(), config = std::move(config), held = std::move(*slot)](std::stop_token stop) {
    diarization_download_thread(app, config, held, stop);
  };
  return out;
}

void delete_diarization_models(commands::CommandCall call) {
  // Spelt out rather than taken from `diarization_models_dir`, which would create the folder and
  // so defeat the existence check below. The program lies in the binaries folder and is not
  // deleted.
  const fs::path dir = app_data_dir() / "models" / "diarization";
  // Nothing to delete counts as success, so the command can be repeated.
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
  (void)registry.add_thread("download_diarization_models", download_diarization_models);
  (void)registry.add("delete_diarization_models", delete_diarization_models);
}

}  // namespace quelby::stt_local
