/*
 * Talks to a whisper server on the loopback address and does the file and port chores around it.
 * An upload reads a WAV file into memory, sends it as a multipart form and takes the transcript
 * out of the JSON reply. The other routines stand alone and share no state: they report the end of
 * a log, probe a port, flatten a folder tree into one folder and write samples to a temporary WAV
 * file. Failures come back as results, or as an empty string or false where the return type has no
 * room for an error.
 */
#include "stt_local/whisper_server_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/wav.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/http_status.h"
#include "core/json_io.h"
#include "core/random.h"
#include "core/text.h"

namespace quelby::stt_local {

namespace fs = std::filesystem;

// The client is created before the file is read, so a client failure is reported first and passed
// on unchanged. A failed send keeps its error kind but gets a fixed message, so callers can still
// tell the kinds apart.
core::Result<std::string> whisper_server_post_inference(std::uint16_t port, const fs::path& wav_path,
                                                       std::string_view language, std::string_view response_format,
                                                       const std::optional<std::string>& prompt,
                                                       std::chrono::milliseconds timeout) {
  core::HttpClientOptions options;
  options.total_timeout = timeout;
  auto client = core::HttpClient::create(options);
  if (!client) return core::fail(client.error());
  auto bytes = core::read_file(wav_path);
  if (!bytes) return core::fail(core::ErrorKind::Io, "Failed to read WAV file for server");
  core::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/inference", port);
  request.proxy = "";  // loopback: never through a proxy
  request.follow_redirects = false;
  std::vector<core::MultipartPart> parts;
  parts.push_back(core::MultipartPart::file_data("file", "audio.wav", std::move(*bytes), "audio/wav"));
  parts.push_back(core::MultipartPart::text("language", std::string(language)));
  parts.push_back(core::MultipartPart::text("response_format", std::string(response_format)));
  if (prompt && !prompt->empty()) parts.push_back(core::MultipartPart::text("prompt", *prompt));
  request.multipart = std::move(parts);
  auto response = client->send(request);
  if (!response) return core::fail(response.error().kind, "HTTP POST to whisper-server failed");
  if (!response->success()) {
    return core::fail(core::ErrorKind::Http,
                      "whisper-server returned HTTP " + core::http_status_text(response->status));
  }
  // The body is a member of the response, not a local variable, so without the explicit move it
  // would be copied.
  return std::move(response->body);
}

core::Result<std::string> whisper_server_post_wav(std::uint16_t port, const fs::path& wav_path,
                                                  std::string_view language,
                                                  const std::optional<std::string>& prompt,
                                                  std::chrono::milliseconds timeout) {
  auto body = whisper_server_post_inference(port, wav_path, language, "json", prompt, timeout);
  if (!body) return core::fail(body.error());
  nlohmann::json reply = core::parse_plain_or_discarded(*body);
  // Only text that is not JSON is an error. A well-formed reply without usable text counts as
  // silence, so `[]` or `{"text": null}` gives an empty string.
  if (reply.is_discarded()) return core::fail(core::ErrorKind::Parse, "Failed to parse whisper-server JSON response");
  if (!reply.is_object()) return std::string();
  auto it = reply.find("text");
  if (it == reply.end() || !it->is_string()) return std::string();
  return std::string(core::text::trim(it->get_ref<const std::string&>()));
}

// The views in `lines` point into the buffer held by `read`, which therefore has to live until the
// lines are joined. Blank lines count towards the limit.
std::string read_stderr_tail(const fs::path& log_path) {
  auto read = core::read_file(log_path);
  if (!read) return {};
  const std::string& text = *read;
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A last line without a newline ends the loop here. A file that does end in a newline leaves
    // `rest` empty instead, so no extra blank line is counted.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const std::size_t first = lines.size() > kStderrTailLines ? lines.size() - kStderrTailLines : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined.push_back('\n');
    joined += lines[i];
  }
  return std::string(core::text::trim(joined));
}

std::string stderr_tail_suffix(std::string_view tail) {
  const std::string_view trimmed = core::text::trim(tail);
  if (trimmed.empty()) return {};
  return "; stderr tail: " + std::string(trimmed);
}

// Any failure, even to create the socket, reads as not free. The answer describes the moment of
// the check only, since the port is released again before returning.
bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

namespace {

// Copies to a hidden, randomly named file in the target folder, then renames it. Staging in the
// same folder keeps the rename within one file system. Each failure path after the copy starts
// removes the staged file first.
core::Status copy_one(const fs::path& from, const fs::path& target) {
  const std::string name = from.filename().string();
  const auto fail_copy = [&] { return core::fail(core::ErrorKind::Io, "Failed to copy " + name); };
  const fs::path dest = target / from.filename();
  const fs::path staged = target / ("." + name + ".copy-" + core::random_hex(6).value_or("0"));
  std::error_code ec;
  fs::copy_file(from, staged, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(staged, ec);
    return fail_copy();
  }
  // A folder (or anything but a file) of that name is not replaced.
  if (fs::is_directory(fs::symlink_status(dest, ec))) {
    fs::remove(staged, ec);
    return fail_copy();
  }
  // Replaces the directory entry itself: if `dest` is a link, the link is replaced and the file it
  // points to is left alone.
  fs::rename(staged, dest, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return fail_copy();
  }
  return core::ok();
}

}  // namespace

// The target folder must already exist. Files copied before a failure stay there.
core::Status copy_dir_flat(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return core::fail(core::ErrorKind::Io, ec.message());
    const fs::path path = it->path();
    std::error_code type_ec;
    const auto status = fs::symlink_status(path, type_ec);
    if (!type_ec && fs::is_directory(status)) {
      // The recursion passes the same target, which is what flattens the tree: `a/x.so` and
      // `b/x.so` both land on `x.so`, and the one visited later wins.
      if (auto sub = copy_dir_flat(path, target); !sub) return sub;
      continue;
    }
    if (auto copied = copy_one(path, target); !copied) return copied;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops normally and
  // the error is seen only here.
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());
  return core::ok();
}

// Encoding comes before the write, so an encoding error leaves no file behind. The file outlives
// this call, and removing it is up to the caller.
core::Result<fs::path> write_server_temp_wav(std::span<const float> samples) {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return core::fail(core::ErrorKind::Io, "No temporary folder: " + ec.message());
  auto bytes = audio::encode_wav_16k_mono(samples);
  if (!bytes) return core::fail(bytes.error());
  const fs::path path = dir / ("quelby-" + core::random_hex(8).value_or("0") + ".wav");
  std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The user's speech: readable by this user only.
  if (auto written = core::write_file_atomic(path, data, core::FileAccess::OwnerOnly); !written)
    return core::fail(written.error());
  return path;
}

}  // namespace quelby::stt_local
