#pragma once
// What the streaming recognition sessions share besides the writer: how
// their WebSocket is opened and bounded, the log tag of a provider's id, and
// the usage report a terminated session sends to the cloud service.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/result.h"
#include "core/thread.h"
#include "stt_cloud/stream_writer.h"

namespace quelby::account {
struct CloudApi;
}

namespace quelby::stt_cloud {

struct StreamingSocketOptions {
  // When set, the only certificates trusted (tests with their own CA);
  // verification stays on either way.
  std::string extra_ca_pem;
  // Name resolution, TCP, TLS and the upgrade together: a server that never
  // answers the upgrade must not hold the dictation.
  std::chrono::milliseconds connect_timeout{10'000};
  // One frame's send: a peer that stops reading fails the send (the writer
  // then ends and the queue stops growing).
  std::chrono::milliseconds send_timeout{5'000};
  // Waiting for the server's answer to the close frame.
  std::chrono::milliseconds close_timeout{3'000};
  // One read of the reader or the start-up probe.
  std::chrono::milliseconds receive_timeout{100};
};

// Opens the connection with these extra upgrade headers. A failure reads
// "<failure prefix>: <client error>".
core::Result<std::shared_ptr<StreamSocket>> open_streaming_socket(
    const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
    const StreamingSocketOptions& options, std::string_view failure_prefix, std::stop_token stop);

// The text with every occurrence of `secret` (as given and form-encoded)
// replaced: connect errors can carry the URL, whose query holds a token.
std::string without_secret(std::string_view text, std::string_view secret);

// Bound on joining a session's writer or reader: the writer may be inside a
// send that runs into its time-out, the reader waits for the close answer.
std::chrono::milliseconds session_join_bound(const StreamingSocketOptions& socket);

// Joins within `bound`; a thread that is late (or the caller's own) goes to
// the reaper, a late one with a warning under `target`.
void join_or_reap(core::StackThread& thread, std::chrono::milliseconds bound, std::string_view target);

// The next item within `timeout` (a time-out too large for the clock waits
// without one); none on time-out or stop; the error `closed_text` once the
// channel is closed and drained (the reader has ended).
template <class T>
core::Result<std::optional<T>> poll_channel(core::Channel<T>& channel, std::chrono::milliseconds timeout,
                                            std::stop_token stop, std::string_view closed_text) {
  using Deadline = typename core::Channel<T>::Deadline;
  const auto now = std::chrono::steady_clock::now();
  const bool unbounded = timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now);
  auto item = channel.recv(std::move(stop), unbounded ? Deadline::max() : now + timeout);
  if (item) return std::optional<T>(std::move(*item));
  if (item.error() == core::ChannelError::Closed) {
    return core::fail(core::ErrorKind::Unavailable, std::string(closed_text));
  }
  return std::optional<T>();
}

// The start-up wait of a freshly opened session: reads until the first
// message, a read error, `wait` or `stop`. A text message is logged at debug
// level with `early_text` ("... (chars={})") and dropped; nothing read here
// fails the connect.
void startup_probe(StreamSocket& socket, std::chrono::milliseconds wait, std::chrono::milliseconds receive_timeout,
                   std::stop_token stop, std::string_view target, std::string_view early_text);

// What a reader says when its connection ends.
struct ReaderEndTexts {
  std::string_view closed_by_server;  // info: the server's close frame
  std::string_view closed;            // info: the connection is over
  std::string_view read_error;        // error: "... {}" with the redacted error
};

// The Deepgram and AssemblyAI readers say the same.
inline constexpr ReaderEndTexts kCloudStreamingReaderTexts{
    "cloud streaming socket closed by server",
    "cloud streaming socket closed",
    "cloud streaming socket read error: {}",
};

// A reader's loop: hands each text message to `on_text` (false ends the
// loop), drops binary messages, yields after a receive time-out, and ends
// on the server's close (after `on_close`), the connection's end or a read
// error. Pings are answered by the connection itself.
void read_frames(StreamSocket& socket, std::chrono::milliseconds receive_timeout, std::stop_token stop,
                 std::string_view target, const ReaderEndTexts& texts,
                 const std::function<bool(const std::string&)>& on_text, const std::function<void()>& on_close = {});

// Everything up to the path: the authority of a URL, or a bare host[:port]
// (the cloud service's host also serves its WebSockets).
std::string_view cloud_host_of(std::string_view base);

// A header value may hold no control character but horizontal tab, and no DEL.
bool is_valid_header_value(std::string_view value);

// "none" without an id, "id-none" for one that is blank, else "id-" and the
// 64-bit FNV-1a hash of the trimmed id as 16 lower-case hex digits. The id
// itself is never logged.
std::string id_log_tag(const std::optional<std::string>& id);

struct StreamingUsageReport {
  double session_duration_seconds = 0.0;
  double audio_duration_seconds = 0.0;
  std::size_t keyterms_sent = 0;
  std::optional<std::string> language;    // written only when not empty
  std::optional<std::string> session_id;  // likewise
};

// Compact JSON, keys in the fixed order; a duration that is not finite is null.
std::string streaming_usage_report_json(const StreamingUsageReport& report);

// What a terminated session reports besides its figures.
struct StreamingUsageContext {
  std::shared_ptr<const account::CloudApi> api;  // none: nothing is reported
  std::string bearer_token;
  std::optional<std::string> language;
  std::optional<std::string> session_id;
  std::size_t keyterm_count = 0;
};

// Sends the usage report of a terminated session to `path`; a failure is
// one warning under `target` and nothing else.
void report_streaming_usage(const StreamingUsageContext& usage, std::string_view path, double session_seconds,
                            double audio_seconds, std::string_view target);

// POSTs the report to the cloud service at `path` (5 s). Errors: "usage
// report failed: HTTP <code> <reason> <body>" for a status outside 2xx, or
// the HTTP client's error.
core::Status post_streaming_usage_report(const account::CloudApi& api, std::string_view path,
                                         std::string_view bearer_token, const StreamingUsageReport& report);

}  // namespace quelby::stt_cloud
