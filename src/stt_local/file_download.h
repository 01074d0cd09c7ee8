#pragma once
// One file fetched over HTTP into a partial-download file: the body streams
// straight to disk with a report after every read. The wait for the answer
// and each wait for more body are bounded; the download as a whole is not.
// A failure leaves what was written for the caller's listings and clean-up.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quelby::stt_local {

inline constexpr std::chrono::milliseconds kDownloadResponseTimeout{30'000};
inline constexpr std::chrono::milliseconds kDownloadReadTimeout{30'000};

struct FileDownload {
  std::string url;
  // Created (or truncated) only once the server answered with a success.
  std::filesystem::path file;
  std::chrono::milliseconds response_timeout = kDownloadResponseTimeout;
  std::chrono::milliseconds read_timeout = kDownloadReadTimeout;
  std::stop_token stop;
  // A body that grows past this many bytes is refused (0: no limit).
  std::uint64_t max_bytes = 0;
};

// The texts each failure is reported with; every caller words its own.
struct DownloadFailureTexts {
  // For a status outside 200..299, given "<code> <standard reason>".
  std::function<std::string(const std::string& status_text)> http_status;
  std::string create_file;
  // Empty: the transport's or the system's own error text.
  std::string read;
  std::string write;
  // Unset: model_download_connect_error.
  std::optional<std::string> connect;
  std::string too_large;
};

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  // The body length the server announced exactly; 0 when it did not.
  std::uint64_t total = 0;
};

// The value of the variable `env` when it is an http(s) URL (trailing
// slashes dropped), else `fallback` (a warning names a value that is not).
std::string download_base_url_from_environment(std::string_view env, std::string_view fallback);

// "Download incomplete: received <got> of <total> bytes".
std::string download_incomplete_text(std::uint64_t got, std::uint64_t total);

// Fetches `download.url` into `download.file`, calling `on_read` after each
// piece of body written. A request that cannot be sent (or whose answer does
// not start in time) fails with model_download_connect_error; a body that
// ends before its announced length fails with download_incomplete_text. The
// file is flushed to disk and closed on success.
core::Result<DownloadProgress> download_to_file(const FileDownload& download, const DownloadFailureTexts& texts,
                                                const std::function<void(const DownloadProgress&)>& on_read);

}  // namespace quelby::stt_local
