/*
 * Downloads a Whisper model into a partial file, checks it and renames it into place, telling the
 * front end by events. fetch_model holds the steps that can fail and sends the progress;
 * whisper_model_download turns its result into one closing event. RunningDownloads, the guard
 * against two downloads of one id, is not consulted by the job: whoever starts the job begins the
 * id first and finishes it afterwards, for which `settled` marks the moment.
 */
#include "stt_local/whisper_download.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/events.h"
#include "commands/reply.h"
#include "core/log.h"
#include "core/text.h"
#include "host/shell.h"
#include "stt_local/whisper_model_file.h"
#include "stt_local/whisper_models.h"

namespace quelby::stt_local {
namespace {

constexpr std::string_view kWhisperDownloadLog = "quelby::stt";

// Progress is a courtesy: an event that cannot be encoded or sent is dropped and the download goes
// on.
void emit_whisper_progress(const host::AppHandle& app, std::string_view id, const DownloadProgress& p) {
  nlohmann::ordered_json j;
  j["model"] = id;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  if (auto json = commands::encode_json(j)) (void)app.emit(kModelDownloadProgressEvent, *json);
}

// Steps of the job that can fail; the caller reports the outcome.
core::Result<std::uint64_t> fetch_model(const host::AppHandle& app, std::string_view id,
                                        const WhisperDownloadConfig& config, std::stop_token stop) {
  // Comes first because the id goes into the URL and the file names below.
  if (auto known = whisper_model_check_id(id); !known) return core::fail(known.error());
  const std::filesystem::path models = app_models_dir();
  std::error_code ec;
  // With the error code passed, a folder that cannot be examined answers false instead of
  // throwing, and ends the job here as well.
  if (!std::filesystem::is_directory(models, ec)) {
    return core::fail(core::ErrorKind::Io, "Failed to create models directory");
  }
  // Both paths are dereferenced without a test, relying on the id check above.
  const std::filesystem::path target = *whisper_model_path(id);
  const std::filesystem::path partial = *whisper_model_partial_path(id);

  FileDownload download;
  download.url = whisper_model_download_url(config.base_url, id);
  download.file = partial;
  download.response_timeout = config.response_timeout;
  download.read_timeout = config.read_timeout;
  download.stop = std::move(stop);
  DownloadFailureTexts texts;
  // The lambda keeps its own copy of the id, so the message does not depend on the caller's view.
  texts.http_status = [id = std::string(id)](const std::string& status) {
    return fmt::format("Download failed: HTTP {} for model '{}'", status, id);
  };
  texts.create_file = "Failed to create temp file";
  texts.read = "Download read error";
  texts.write = "Failed to write model data";

  auto got = download_to_file(download, texts, [&](const DownloadProgress& p) { emit_whisper_progress(app, id, p); });
  if (!got) return core::fail(got.error());
  // An empty answer is no model, whatever its length header said.
  if (got->downloaded == 0) {
    return core::fail(core::ErrorKind::Network, fmt::format("Download failed: empty file for model '{}'", id));
  }
  // An error page sent with status 200 is no model: the loader's check
  // refuses it before it takes the model's place.
  if (auto checked = whisper_model_file_check(partial); !checked) {
    // A body that arrived but was refused is deleted; the other failure returns in this function
    // do not remove the partial file.
    std::filesystem::remove(partial, ec);
    return core::fail(checked.error());
  }
  // The rename replaces an older model in one step, so whoever opens the target finds the old file
  // or the complete new one.
  if (std::rename(partial.c_str(), target.c_str()) != 0) {
    return core::fail(core::ErrorKind::Io, "Failed to finalize model file");
  }
  return got->downloaded;
}

}  // namespace

WhisperDownloadConfig whisper_download_config_from_environment() {
  WhisperDownloadConfig config;
  config.base_url = download_base_url_from_environment(kWhisperModelHubEnv, kWhisperModelHub);
  return config;
}

// Trailing slashes are cut first: base "B//" with id "tiny" gives "B/resolve/main/ggml-tiny.bin".
std::string whisper_model_download_url(std::string_view base_url, std::string_view id) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}/resolve/main/ggml-{}.bin", base_url, id);
}

bool RunningDownloads::try_begin(std::string_view id) {
  std::lock_guard lock(mutex_);
  // Test and insertion are one step under the mutex, so of two simultaneous callers with the same
  // id just one gets true.
  return ids_.emplace(id).second;
}

void RunningDownloads::finish(std::string_view id) {
  std::lock_guard lock(mutex_);
  // Finishing an id that is not running does nothing.
  if (auto it = ids_.find(id); it != ids_.end()) ids_.erase(it);
}

bool RunningDownloads::running(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(id);
}

core::Status whisper_model_download(const host::AppHandle& app, std::string_view id,
                                    const WhisperDownloadConfig& config, std::stop_token stop,
                                    const std::function<void()>& settled) {
  // The id may still be any text at this point, so logs and the error event use a mended copy.
  const std::string shown = core::text::to_valid_utf8(id);
  auto got = fetch_model(app, id, config, std::move(stop));
  // Runs after a failure too, including an id refused before any request was made.
  if (settled) settled();
  if (!got) {
    core::log::warn(kWhisperDownloadLog, "[Quelby] Model '{}' download failed: {}", shown, got.error().message);
    commands::emit_string(app, kModelDownloadErrorEvent, fmt::format("{}: {}", shown, got.error().message));
    return core::fail(got.error());
  }
  core::log::info(kWhisperDownloadLog, "[Quelby] Model '{}' downloaded ({} bytes)", shown, *got);
  // The id is sent as given: success means it passed the catalogue check.
  commands::emit_string(app, kModelDownloadCompleteEvent, id);
  return {};
}

}  // namespace quelby::stt_local
