#pragma once
// What the streaming recognition sessions share besides the writer: how
// their WebSocket is opened and bounded, the log tag of a provider's id, and
// the usage report a terminated session sends to the cloud service.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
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

// POSTs the report to the cloud service at `path` (5 s). Errors: "usage
// report failed: HTTP <code> <reason> <body>" for a status outside 2xx, or
// the HTTP client's error.
core::Status post_streaming_usage_report(const account::CloudApi& api, std::string_view path,
                                         std::string_view bearer_token, const StreamingUsageReport& report);

}  // namespace quelby::stt_cloud
