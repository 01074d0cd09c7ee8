/*
 * Opens a provider's WebSocket, watches it briefly at start-up, runs the reader's receive loop,
 * ends session threads within a bound and posts the usage figures. The order matters:
 * open_streaming_socket, then startup_probe, and read_frames only afterwards, since both take
 * messages off the same socket. The probe, the reader loop and report_streaming_usage return
 * nothing, so a failure there is at most logged, while opening a socket and posting the report
 * itself hand their errors back. No state is kept here between calls.
 */
#include "stt_cloud/streaming_link.h"

#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "account/cloud_api.h"
#include "core/hash.h"
#include "core/http_status.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/url.h"
#include "core/ws.h"

namespace quelby::stt_cloud {

namespace {
// The report is sent on the calling thread, so this bounds how long a slow service can hold that
// caller.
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
  // A non-empty PEM switches the system store off rather than adding to it, so the PEM has to
  // cover the server's certificate.
  o.system_store = options.extra_ca_pem.empty();
  auto client = core::WsClient::connect(url, std::move(o), std::move(stop));
  if (!client) return core::fail(client.error().kind, fmt::format("{}: {}", failure_prefix, client.error().message));
  return ws_stream_socket(std::move(*client));
}

std::string without_secret(std::string_view text, std::string_view secret) {
  std::string out(text);
  // An empty needle is found at every position, so without this return the loop below would insert
  // markers for ever.
  if (secret.empty()) return out;
  // The token may stand in the text raw or as it was encoded into the query. When encoding changes
  // nothing, the second pass looks for the same string again.
  for (const std::string& form : {std::string(secret), core::form_encode(secret)}) {
    for (auto at = out.find(form); at != std::string::npos; at = out.find(form, at)) {
      out.replace(at, form.size(), "[redacted]");
      // Steps over the marker, which is 10 characters long. A secret such as "act" would otherwise
      // be found inside "[redacted]" and replaced again without end.
      at += 10;
    }
  }
  return out;
}

// With the default options this is 5000 + 3000 + 2000 = 10000 ms; the last term is slack on top of
// the two socket time-outs.
std::chrono::milliseconds session_join_bound(const StreamingSocketOptions& s) {
  return s.send_timeout + s.close_timeout + std::chrono::milliseconds(2000);
}

void join_or_reap(core::StackThread& thread, std::chrono::milliseconds bound, std::string_view target) {
  if (!thread.joinable()) return;
  // A thread that joined itself would wait for its own end, so the handle goes to the reaper
  // without a warning.
  if (thread.is_current()) {
    core::reap_later(std::move(thread));
    return;
  }
  if (thread.join_for(bound)) return;
  core::log::warn(target, "{} did not end within {}ms; left to the reaper", thread.name(), bound.count());
  core::reap_later(std::move(thread));
}

void startup_probe(StreamSocket& socket, std::chrono::milliseconds wait, std::chrono::milliseconds receive_timeout,
                   std::stop_token stop, std::string_view target, std::string_view early_text) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Stop and deadline are checked only between reads, so the probe can overrun either by up to one
  // receive_timeout. A zero wait reads nothing.
  while (std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
    auto read = socket.receive(receive_timeout);
    if (!read && read.error().kind == core::ErrorKind::Timeout) continue;
    if (read && read->type == core::WsMessageType::Text) {
      core::log::debug(target, "{}", fmt::format(fmt::runtime(early_text), core::text::char_count_lossy(read->data)));
    }
    // Whatever arrived first ends the probe, including a close frame or a read error; a lasting
    // error shows up again in the reader's own receive.
    return;
  }
}

void read_frames(StreamSocket& socket, std::chrono::milliseconds receive_timeout, std::stop_token stop,
                 std::string_view target, const ReaderEndTexts& texts,
                 const std::function<bool(const std::string&)>& on_text, const std::function<void()>& on_close) {
  while (!stop.stop_requested()) {
    auto read = socket.receive(receive_timeout);
    if (!read) {
      const auto& e = read.error();
      // A time-out only means that the peer was silent. It brings the loop back to the stop check,
      // so receive_timeout also sets how quickly a stop is noticed.
      if (e.kind == core::ErrorKind::Timeout) {
        std::this_thread::yield();
        continue;
      }
      // Unavailable is the ordinary end of a connection and logged as info; other kinds count as
      // errors, and their message is redacted first.
      if (e.kind == core::ErrorKind::Unavailable) {
        core::log::info(target, "{}", texts.closed);
      } else {
        core::log::error(target, "{}", fmt::format(fmt::runtime(texts.read_error), core::redact_for_log(e.message)));
      }
      return;
    }
    if (read->type == core::WsMessageType::Close) {
      if (on_close) on_close();
      core::log::info(target, "{}", texts.closed_by_server);
      return;
    }
    if (read->type != core::WsMessageType::Text) continue;
    if (!on_text(read->data)) return;
  }
}

bool is_valid_header_value(std::string_view value) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and be
  // rejected as below 0x20. An empty value passes.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string_view cloud_host_of(std::string_view base) {
  base = core::text::trim(base);
  if (auto scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  // Cutting at the path comes before the search for '@', so an '@' in a path or query is not taken
  // for user information. For example, user@host:8443/a@b becomes user@host:8443 and then
  // host:8443. The result is a view into the caller's text.
  base = base.substr(0, base.find_first_of("/?#"));
  if (auto at = base.rfind('@'); at != std::string_view::npos) base.remove_prefix(at + 1);
  return base;
}

std::string id_log_tag(const std::optional<std::string>& id) {
  if (!id) return "none";
  const auto trimmed = core::text::trim(*id);
  if (trimmed.empty()) return "id-none";
  return fmt::format("id-{:016x}", core::fnv1a_64(trimmed));
}

std::string streaming_usage_report_json(const StreamingUsageReport& report) {
  // JSON has no notation for NaN or infinity, so such a duration is written as an explicit null.
  auto seconds = [](double v) { return std::isfinite(v) ? core::Json(v) : core::Json(nullptr); };
  core::Json body = core::Json::object();
  body["session_duration_seconds"] = seconds(report.session_duration_seconds);
  body["audio_duration_seconds"] = seconds(report.audio_duration_seconds);
  body["keyterms_sent"] = report.keyterms_sent;
  if (report.language && !report.language->empty()) body["language"] = *report.language;
  if (report.session_id && !report.session_id->empty()) body["session_id"] = *report.session_id;
  // The replace handler substitutes invalid UTF-8 in the language or session id; the default
  // handler would throw.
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
  // The response body goes into the message as received, so it has to be redacted before it is
  // logged, as report_streaming_usage does.
  return core::fail(core::ErrorKind::Http, fmt::format("usage report failed: HTTP {} {}",
                                                        core::http_status_text(response->status), response->body));
}

void report_streaming_usage(const StreamingUsageContext& usage, std::string_view path, double session_seconds,
                            double audio_seconds, std::string_view target) {
  if (!usage.api) return;
  StreamingUsageReport report;
  report.session_duration_seconds = session_seconds;
  report.audio_duration_seconds = audio_seconds;
  report.keyterms_sent = usage.keyterm_count;
  report.language = usage.language;
  report.session_id = usage.session_id;
  if (auto sent = post_streaming_usage_report(*usage.api, path, usage.bearer_token, report); !sent) {
    core::log::warn(target, "cloud streaming usage report failed (ignored): {}", core::redact_for_log(sent.error().message));
  }
}

}  // namespace quelby::stt_cloud
