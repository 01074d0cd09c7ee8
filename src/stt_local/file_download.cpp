/*
 * Streams one HTTP answer into a file and reports failures mostly in the caller's wording. The
 * transport drives two callbacks: the head callback checks the status, notes the announced length
 * and opens the file, and the chunk callback checks the size limit, writes and reports progress.
 * Both share the progress, the file and a failure slot, which is read before the transport's own
 * result. Success is returned only after the length check, where a length is known, and the flush
 * to disk.
 */
#include "stt_local/file_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/environment.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/http_status.h"
#include "core/log.h"
#include "core/text.h"
#include "stt_local/whisper_models.h"

namespace quelby::stt_local {
namespace {

// The partial file: created or truncated, written in full, flushed before it
// is closed. Left in place whatever happens.
class PartialFile {
public:
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // Covers the early returns that never reach finish(). After finish() the descriptor is -1, so it
  // is not closed twice.
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(const std::filesystem::path& path) {
    fd_ = core::open_private_file(path, O_WRONLY | O_TRUNC);
    return fd_ >= 0;
  }
  bool write_all(std::string_view bytes) {
    // write() may accept fewer bytes than offered, so the accepted part is dropped and the rest
    // offered again. A return of 0 counts as a failure, as the loop could otherwise spin without
    // progress.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // A late write error (a full disk) shows up here rather than at write().
  bool finish() {
    // The close runs even when the flush failed, so the descriptor is released either way.
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(std::exchange(fd_, -1)) == 0;
    return synced && closed;
  }

private:
  int fd_ = -1;
};

// The body length when the answer states it exactly: one Content-Length
// value (or several equal ones) and no content coding, which would make the
// delivered body longer than the length on the wire.
std::uint64_t exact_length(const core::HttpHeaders& headers) {
  // 0 stands for an unknown length and switches off the completeness check in download_to_file.
  if (auto coding = headers.get("Content-Encoding"); coding && core::text::trim(*coding) != "identity") return 0;
  std::optional<std::uint64_t> length;
  for (std::string_view value : headers.get_all("Content-Length")) {
    value = core::text::trim(value);
    std::uint64_t n = 0;
    // The whole value must be digits that fit in 64 bits: "1024" gives 1024, while "1024x", an
    // empty value or an overflowing one makes the length unknown.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return 0;
    if (length && *length != n) return 0;
    length = n;
  }
  return length.value_or(0);
}

}  // namespace

std::string download_base_url_from_environment(std::string_view env, std::string_view fallback) {
  const char* raw = core::env_value(env);
  // An unset and an empty variable both select the fallback without a warning.
  if (!raw || !*raw) return std::string(fallback);
  std::string_view base(raw);
  if (!core::text::is_valid_utf8(base) || !(base.starts_with("http://") || base.starts_with("https://"))) {
    core::log::warn("quelby::stt", "[Quelby] {} is not an http(s) URL; using {}", env, fallback);
    return std::string(fallback);
  }
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string download_incomplete_text(std::uint64_t got, std::uint64_t total) {
  return fmt::format("Download incomplete: received {} of {} bytes", got, total);
}

core::Result<DownloadProgress> download_to_file(const FileDownload& download, const DownloadFailureTexts& texts,
                                                const std::function<void(const DownloadProgress&)>& on_read) {
  core::HttpClientOptions options;
  // Bounds the wait for the answer's head; the body has the read time-out.
  options.total_timeout = download.response_timeout;
  auto client = core::HttpClient::create(options);
  if (!client) return core::fail(core::ErrorKind::Network, model_download_connect_error(download.url, client.error().message));
  const auto connect_error = [&](const std::string& cause) {
    return texts.connect ? *texts.connect : model_download_connect_error(download.url, cause);
  };

  core::HttpRequest request;
  request.url = download.url;
  request.idle_timeout = download.read_timeout;
  request.cancel = download.stop;

  PartialFile file;
  DownloadProgress progress;
  bool head_seen = false;
  std::optional<core::Error> failure;
  const auto on_head = [&](const core::HttpResponse& head) {
    head_seen = true;
    if (!head.success()) {
      failure = core::Error(core::ErrorKind::Http, texts.http_status(core::http_status_text(head.status)));
      return core::StreamAction::Stop;
    }
    progress.total = exact_length(head.headers);
    if (!file.open(download.file)) {
      failure = core::Error(core::ErrorKind::Io, texts.create_file);
      return core::StreamAction::Stop;
    }
    return core::StreamAction::Continue;
  };
  const auto on_chunk = [&](std::string_view bytes) {
    // The subtraction cannot wrap, because under a limit `downloaded` never passes max_bytes. With
    // a limit of 100 and 90 bytes written, a chunk of 10 passes and one of 11 is refused before
    // any of it reaches the file.
    if (download.max_bytes > 0 && bytes.size() > download.max_bytes - progress.downloaded) {
      failure = core::Error(core::ErrorKind::TooLarge, texts.too_large);
      return core::StreamAction::Stop;
    }
    if (!file.write_all(bytes)) {
      failure = core::Error(core::ErrorKind::Io, texts.write.empty() ? std::generic_category().message(errno) : texts.write);
      return core::StreamAction::Stop;
    }
    // Counted only after the write succeeded, so a report never includes bytes that failed to
    // reach the file.
    progress.downloaded += bytes.size();
    if (on_read) on_read(progress);
    return core::StreamAction::Continue;
  };

  auto sent = client->send_streaming(request, on_head, on_chunk);
  // Comes before the look at `sent`, so a stop asked for by a callback is reported with its own
  // cause, whatever the transport returns for it.
  if (failure) return core::fail(std::move(*failure));
  if (!sent) {
    // Separates a server that never answered from a body that broke off midway, as the two have
    // different texts.
    if (!head_seen) {
      return core::fail(core::ErrorKind::Network, connect_error(sent.error().message));
    }
    return core::fail(core::ErrorKind::Network, texts.read.empty() ? sent.error().message : texts.read);
  }
  // A body cut short without the transport noticing must never pass as whole.
  if (progress.total > 0 && progress.downloaded != progress.total) {
    return core::fail(core::ErrorKind::Network, download_incomplete_text(progress.downloaded, progress.total));
  }
  if (!file.finish()) {
    return core::fail(core::ErrorKind::Io, texts.write.empty() ? std::generic_category().message(errno) : texts.write);
  }
  return progress;
}

}  // namespace quelby::stt_local
