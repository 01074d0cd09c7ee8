#pragma once
// Fetching a Whisper model file from the model hub into the models folder,
// reported to the front end by events only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "stt_local/file_download.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::stt_local {

inline constexpr std::string_view kModelDownloadProgressEvent = "model-download-progress";
inline constexpr std::string_view kModelDownloadCompleteEvent = "model-download-complete";
inline constexpr std::string_view kModelDownloadErrorEvent = "model-download-error";

// The public repository of whisper.cpp's ggml models, and the variable that
// names another one (a mirror, or a test's fake host).
inline constexpr std::string_view kWhisperModelHub = "https://huggingface.co/ggerganov/whisper.cpp";
inline constexpr std::string_view kWhisperModelHubEnv = "QUELBY_WHISPER_MODEL_BASE_URL";

struct WhisperDownloadConfig {
  std::string base_url{kWhisperModelHub};  // no trailing slash needed
  std::chrono::milliseconds response_timeout = kDownloadResponseTimeout;
  std::chrono::milliseconds read_timeout = kDownloadReadTimeout;
};

// The defaults, with the base URL from QUELBY_WHISPER_MODEL_BASE_URL when it
// is set to an http or https URL.
WhisperDownloadConfig whisper_download_config_from_environment();

// base + "/resolve/main/ggml-<id>.bin"; `id` must be a catalogue id.
std::string whisper_model_download_url(std::string_view base_url, std::string_view id);

// The models whose download runs now: a second download of one of them
// would write the same partial file.
class RunningDownloads {
public:
  // false when `id` is already running.
  bool try_begin(std::string_view id);
  void finish(std::string_view id);
  bool running(std::string_view id) const;

  // Finishes a begun download once: when called, or at the end of its scope.
  class Release {
  public:
    Release(RunningDownloads& downloads, std::string id) : downloads_(downloads), id_(std::move(id)) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() { (*this)(); }
    void operator()() {
      if (std::exchange(done_, true)) return;
      downloads_.finish(id_);
    }

  private:
    RunningDownloads& downloads_;
    std::string id_;
    bool done_ = false;
  };

private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

// The download job for a catalogue model: "model-download-progress" after
// every read, then "model-download-complete" with the id, or one
// "model-download-error" with "<id>: <message>". The model file appears
// only when the whole body arrived (renamed from its partial file); a
// failure leaves the partial file. Answers the outcome the events told.
// `settled` runs once the download is over, before its outcome is told, so a
// retry that the event prompts finds the download ended.
core::Status whisper_model_download(const host::AppHandle& app, std::string_view id,
                                    const WhisperDownloadConfig& config, std::stop_token stop = {},
                                    const std::function<void()>& settled = {});

}  // namespace quelby::stt_local
