/*
 * Installs the Parakeet model by fetching its archive to a dot-named file, unpacking that into a
 * dot-named folder, checking the result and renaming it into place. The public job wraps
 * run_download, which handles the already-installed case and the temporary paths and leaves the
 * transfer and the swap to fetch_and_install; errors come back as values and become a log line and
 * an event only at the top. The temporary paths are fixed and nothing here locks them, so the
 * caller must run one job at a time.
 */
#include "stt_local/parakeet_download.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <limits>
#include <system_error>

#include "commands/events.h"
#include "commands/reply.h"
#include "core/archive.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "host/shell.h"
#include "stt_local/parakeet_models.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kParakeetDownloadLog = "quelby::stt";

__extension__ typedef unsigned __int128 Wide;

void emit_parakeet_progress(const host::AppHandle& app, std::string_view model, std::uint64_t downloaded, std::uint64_t total) {
  nlohmann::ordered_json j;
  j["model"] = model;
  j["downloaded"] = downloaded;
  j["total"] = total;
  j["percent"] = parakeet_download_percent(downloaded, total);
  // Progress is best effort: a failed encoding or emit skips this one report and the download goes
  // on.
  if (auto json = commands::encode_json(j)) (void)app.emit(kParakeetDownloadProgressEvent, *json);
}

// The system's reason is attached as the cause only when there is one; a path that exists but is
// not a folder fails with `ec` clear, and then the message stands alone.
core::Error io_error(std::string message, const std::error_code& ec) {
  core::Error e(core::ErrorKind::Io, std::move(message));
  if (ec) e.cause = std::make_shared<core::Error>(core::ErrorKind::Io, ec.message());
  return e;
}

void remove_leftovers(const fs::path& partial, const fs::path& extract) {
  core::remove_quietly(partial);
  core::remove_quietly(extract);
}

// From the request on: fetch, unpack, verify, replace.
core::Status fetch_and_install(const host::AppHandle& app, std::string_view model, const ParakeetDownloadConfig& config,
                               std::stop_token stop, const fs::path& target,
                               const fs::path& partial, const fs::path& extract) {
  FileDownload download;
  download.url = fmt::format("{}/{}", config.base_url, kParakeetArchiveName);
  download.file = partial;
  download.response_timeout = config.response_timeout;
  download.read_timeout = config.read_timeout;
  download.stop = std::move(stop);
  DownloadFailureTexts texts;
  texts.http_status = [](const std::string& status) {
    return fmt::format("Parakeet model download failed with HTTP {}", status);
  };
  texts.create_file = "Failed to create Parakeet model archive";
  texts.read = "Failed while reading the Parakeet model archive";
  texts.write = "Failed while writing the Parakeet model archive";
  auto got = download_to_file(download, texts, [&](const DownloadProgress& p) {
    emit_parakeet_progress(app, model, p.downloaded, p.total);
  });
  if (!got) return core::fail(got.error());

  if (!core::entry_exists(partial)) return core::fail(core::ErrorKind::Io, "Failed to reopen the Parakeet model archive");
  // The model needs no links, and a link entry is the one way a later entry
  // could be written through it out of the folder.
  if (auto unpacked = core::extract_archive(partial, extract, core::ArchiveOptions{core::ArchiveKind::Any, true});
      !unpacked) {
    return core::fail(core::wrap_error(unpacked.error(), "Failed to extract the Parakeet model archive"));
  }
  // The archive must hold its files under this one top folder; files at its root would fail the
  // next check.
  const fs::path unpacked = extract / kParakeetModelFolder;
  std::error_code ec;
  // symlink_status does not follow links, so a link standing in for the folder is turned down, as
  // is a folder lacking one of the four files.
  if (!fs::is_directory(fs::symlink_status(unpacked, ec)) || !parakeet_model_files_present(unpacked)) {
    return core::fail(core::ErrorKind::Invalid, "Downloaded Parakeet archive did not contain the expected model files");
  }
  // The old model goes only now that the new one is unpacked and complete.
  if (core::entry_exists(target)) {
    // A rename cannot replace a folder that has content, so the old one is cleared first. It was
    // incomplete when the job began, or run_download would have returned early.
    fs::remove_all(target, ec);
    if (ec) return core::fail(io_error("Failed to replace the previous Parakeet model directory", ec));
  }
  // Both paths lie under the Parakeet folder, so this is a move and not a copy: the model appears
  // under its final name with its files already complete.
  fs::rename(unpacked, target, ec);
  if (ec) return core::fail(io_error("Failed to finalize the Parakeet model directory", ec));
  return {};
}

core::Status run_download(const host::AppHandle& app, std::string_view model, const ParakeetDownloadConfig& config,
                          std::stop_token stop) {
  auto dir = parakeet_model_dir(model);
  if (!dir) return core::fail(dir.error());
  const fs::path root = parakeet_models_root();
  const fs::path target = *dir;
  if (parakeet_model_files_present(target)) {
    // An installed model skips the network but still reports 1 of 1, which is 100 percent, before
    // the caller sends the completion event.
    emit_parakeet_progress(app, model, 1, 1);
    return {};
  }
  const fs::path partial = root / fmt::format(".{}.part", kParakeetArchiveName);
  const fs::path extract = root / fmt::format(".{}.extract", kParakeetModelFolder);
  // Clears what an interrupted run left behind; otherwise old unpacked files could help an
  // incomplete archive pass the completeness check.
  remove_leftovers(partial, extract);

  std::error_code ec;
  core::create_private_dirs(root, ec);
  if (ec || !fs::is_directory(root)) return core::fail(io_error("Failed to create Parakeet model directory", ec));
  core::create_private_dirs(extract, ec);
  if (ec || !fs::is_directory(extract)) return core::fail(io_error("Failed to create temporary extract directory", ec));

  auto done = fetch_and_install(app, model, config, std::move(stop), target, partial, extract);
  // Runs after success too: the archive is no longer needed, and the extraction folder remains
  // once the model has been moved out of it.
  remove_leftovers(partial, extract);
  return done;
}

}  // namespace

ParakeetDownloadConfig parakeet_download_config_from_environment() {
  ParakeetDownloadConfig config;
  // The environment affects only the address; both time-outs keep their defaults.
  config.base_url = download_base_url_from_environment(kParakeetModelReleaseEnv, kParakeetModelRelease);
  return config;
}

std::uint32_t parakeet_download_percent(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  const Wide t = total;
  // Adding `t` before dividing by `2 * t` adds one half to the quotient, so integer division
  // rounds: 1 of 3 gives 203 / 6 = 33, 2 of 3 gives 403 / 6 = 67, and 1 of 200 gives 400 / 400 =
  // 1.
  const Wide rounded = (Wide(downloaded) * 200 + t) / (2 * t);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // The result is not capped at 100: 3 of 2 gives 602 / 4 = 150.
  return rounded > kMax ? kMax : static_cast<std::uint32_t>(rounded);
}

core::Status parakeet_model_download(const host::AppHandle& app, std::string_view model,
                                     const ParakeetDownloadConfig& config, std::stop_token stop,
                                     const std::function<void()>& settled) {
  // Logs and events need valid UTF-8, while run_download gets the raw bytes, since the id is
  // compared byte for byte.
  const std::string shown = core::text::to_valid_utf8(model);
  auto done = run_download(app, model, config, std::move(stop));
  if (settled) settled();
  if (!done) {
    core::log::warn(kParakeetDownloadLog, "[Quelby] Parakeet model '{}' download failed: {}", shown,
                    core::redact_for_log(done.error().full_text()));
    // The event carries only the top message; the causes beneath it go to the log, redacted.
    commands::emit_string(app, kParakeetDownloadErrorEvent, fmt::format("{}: {}", shown, done.error().message));
    return done;
  }
  core::log::info(kParakeetDownloadLog, "[Quelby] Parakeet model '{}' is installed", shown);
  commands::emit_string(app, kParakeetDownloadCompleteEvent, shown);
  return {};
}

}  // namespace quelby::stt_local
