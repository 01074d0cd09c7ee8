#include "stt_cloud/streaming_link.h"

#include <fmt/format.h>

#include <cmath>

#include "account/cloud_api.h"
#include "core/http_status.h"
#include "core/json_io.h"
#include "core/text.h"
#include "core/ws.h"

namespace quelby::stt_cloud {

namespace {
constexpr std::chrono::milliseconds kUsageTimeout{5000};
}

core::Result<std::shared_ptr<StreamSocket>> open_streaming_socket(
    const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
    const StreamingSocketOptions& options, std::string_view failure_prefix, std::stop_token stop) {
  core::WsClientOptions o;
  o.headers = std::move(headers);
  o.connect_timeout = options.connect_timeout;
  o.send_timeout = options.send_timeout;
  o.close_timeout = options.close_timeout;
  o.extra_ca_pem = options.extra_ca_pem;
  o.system_store = options.extra_ca_pem.empty();
  auto client = core::WsClient::connect(url, std::move(o), std::move(stop));
  if (!client) return core::fail(client.error().kind, fmt::format("{}: {}", failure_prefix, client.error().message));
  return ws_stream_socket(std::move(*client));
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string id_log_tag(const std::optional<std::string>& id) {
  if (!id) return "none";
  const auto trimmed = core::text::trim(*id);
  if (trimmed.empty()) return "id-none";
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : trimmed) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("id-{:016x}", hash);
}

std::string streaming_usage_report_json(const StreamingUsageReport& report) {
  auto seconds = [](double v) { return std::isfinite(v) ? core::Json(v) : core::Json(nullptr); };
  core::Json body = core::Json::object();
  body["session_duration_seconds"] = seconds(report.session_duration_seconds);
  body["audio_duration_seconds"] = seconds(report.audio_duration_seconds);
  body["keyterms_sent"] = report.keyterms_sent;
  if (report.language && !report.language->empty()) body["language"] = *report.language;
  if (report.session_id && !report.session_id->empty()) body["session_id"] = *report.session_id;
  return body.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

core::Status post_streaming_usage_report(const account::CloudApi& api, std::string_view path,
                                         std::string_view bearer_token, const StreamingUsageReport& report) {
  core::HttpRequest request;
  request.method = "POST";
  request.url = api.url(path);
  request.headers.add("Authorization", "Bearer " + std::string(bearer_token));
  request.headers.add("Content-Type", "application/json");
  request.body = streaming_usage_report_json(report);
  request.timeout = kUsageTimeout;
  auto response = api.client.send(request);
  if (!response) return core::fail(response.error());
  if (response->success()) return core::ok();
  return core::fail(core::ErrorKind::Http, fmt::format("usage report failed: HTTP {} {}",
                                                        core::http_status_text(response->status), response->body));
}

}  // namespace quelby::stt_cloud
