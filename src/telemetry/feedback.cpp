/*
 * Sends a feedback payload to the cloud service and, as a separate operation, uploads a
 * diagnostics bundle for a feedback id. A submission is filtered and then posted once. A
 * diagnostics upload first gathers credentials and the bundle, then makes one attempt, and makes a
 * second only when the first reports an expired session and a different token appears in the
 * secret store in time. Success returns the service's JSON answer, while failures carry a short
 * code in the error message.
 */
#include "telemetry/feedback.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/hash.h"
#include "core/http.h"
#include "core/ids.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/url.h"
#include "host/shell.h"
#include "settings/settings_state.h"

namespace quelby::telemetry {
namespace {

using FeedbackJson = nlohmann::json;
constexpr std::string_view kFeedbackLog = "quelby_lib::telemetry::feedback";
// Serves as a signal between the two upload functions: a 401 is reported with this text, and the
// caller compares error messages with it to choose the retry. Both sides must keep using this
// constant.
constexpr std::string_view kSessionExpired = "diagnostics_session_expired";

// The kind is Http even for local failures such as a bad range name, so callers can tell cases
// apart only by the message.
core::Error code(std::string text) { return core::Error(core::ErrorKind::Http, std::move(text)); }

// A body that doesn't parse becomes JSON null. A successful reply with such a body therefore still
// counts as success and returns null.
FeedbackJson body_json(const std::string& body) {
  FeedbackJson j = core::parse_plain_or_discarded(body);
  return j.is_discarded() ? FeedbackJson() : j;
}

// "<status>:<error>" from the body's error text, else `fallback`.
core::Error refused(int status, const FeedbackJson& body, std::string_view fallback) {
  // With status 422 and the body {"error":"too_long"} the message is "422:too_long"; if error is
  // absent or not a string, the fallback follows the colon instead.
  std::string why(fallback);
  if (body.is_object()) {
    if (auto it = body.find("error"); it != body.end() && it->is_string()) why = it->get<std::string>();
  }
  return code(std::to_string(status) + ":" + why);
}

core::Result<core::HttpResponse> post_json(const account::CloudApi& api, std::string_view path,
                                           const std::optional<std::string>& token, const FeedbackJson& body) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = api.url(path);
  req.headers.set("Content-Type", "application/json");
  if (token) req.headers.set("Authorization", "Bearer " + *token);
  // The replace handler substitutes invalid UTF-8 in strings; the default strict handler would
  // throw here.
  req.body = body.dump(-1, ' ', false, FeedbackJson::error_handler_t::replace);
  return api.client.send(req);
}

}  // namespace

bool diagnostics_upload_url_allowed(std::string_view url, bool allow_loopback_http) {
  auto parsed = core::parse_web_url(url);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  if (parsed->scheme != "http" || !allow_loopback_http) return false;
  return parsed->host == "127.0.0.1" || parsed->host == "localhost" || parsed->host == "[::1]";
}

core::Result<FeedbackJson> feedback_payload_for_sending(const FeedbackJson& payload) {
  if (!payload.is_object()) return core::fail(core::ErrorKind::Invalid, "invalid_payload");
  FeedbackJson out = payload;
  // A missing flag, or a non-boolean such as "false" or 0, leaves the payload untouched. The flag
  // itself stays in the result.
  if (auto it = out.find("include_diagnostics"); it != out.end() && it->is_boolean() && !it->get<bool>()) {
    for (const char* key : {"app_version", "platform", "locale", "user_agent"}) out.erase(key);
  }
  return out;
}

core::Result<FeedbackJson> submit_feedback(const host::AppHandle& app, const TelemetryOptions& options,
                                           const FeedbackJson& payload) {
  auto body = feedback_payload_for_sending(payload);
  if (!body) return std::unexpected(body.error());
  auto api = app.state<account::CloudApi>();
  if (!api) return core::fail(code("network: the cloud service is not configured"));
  std::optional<std::string> token;
  auto secrets = app.state<account::CloudSecretStore>();
  // Trimming only decides whether the address is blank; the lookup uses it as stored. Without a
  // token the feedback is still sent, just with no Authorization header.
  if (!core::text::trim(options.cloud_user_email).empty() && secrets) token = secrets->get(options.cloud_user_email);
  auto reply = post_json(*api, "/api/feedback", token, *body);
  if (!reply) return core::fail(code("network: " + reply.error().message));
  const FeedbackJson answer = body_json(reply->body);
  if (!reply->success()) return std::unexpected(refused(reply->status, answer, "upstream_error"));
  return answer;
}

core::Result<FeedbackJson> feedback_diagnostics_upload(const account::CloudApi& api, const std::string& token,
                                               const std::string& feedback_id, DiagnosticRange range,
                                               const SupportDiagnostics& bundle, const FeedbackOptions& options) {
  // Size and hash are taken from the same text that the PUT sends below, so the bundle must not
  // change in between. Each attempt gets its own client_id.
  const FeedbackJson presign_body = {{"feedback_id", feedback_id},
                             {"client_id", core::new_uuid_v4()},
                             {"range", std::string(diagnostic_range_name(range))},
                             {"size_bytes", bundle.text.size()},
                             {"sha256", core::sha256_hex(bundle.text)},
                             {"mime", "text/plain"},
                             {"redaction_version", bundle.redaction_version}};
  auto presigned = post_json(api, "/api/feedback-diagnostics/presign", token, presign_body);
  if (!presigned) return core::fail(code("network: " + core::redact_for_log(presigned.error().message)));
  // Tested before the general refusal, which would turn it into a "401:" message that the caller
  // doesn't recognise as an expired session.
  if (presigned->status == 401) return core::fail(code(std::string(kSessionExpired)));
  const FeedbackJson presign = body_json(presigned->body);
  if (!presigned->success()) return std::unexpected(refused(presigned->status, presign, "diagnostics_presign_failed"));
  // The contains test must come first, because operator[] on a const JSON object requires the key
  // to exist.
  if (!presign.is_object() || !presign.contains("upload_url") || !presign["upload_url"].is_string()) {
    return core::fail(code("diagnostics_presign_missing_upload_url"));
  }
  if (!presign.contains("diagnostic_id") || !presign["diagnostic_id"].is_string()) {
    return core::fail(code("diagnostics_presign_missing_id"));
  }
  const std::string upload_url = presign["upload_url"];
  const std::string diagnostic_id = presign["diagnostic_id"];
  // The address comes from outside: the bundle goes only over TLS.
  if (!diagnostics_upload_url_allowed(upload_url, options.allow_loopback_http)) {
    return core::fail(code("diagnostics_upload: the upload address is not https"));
  }

  core::HttpClientOptions client_options;
  client_options.total_timeout = options.upload_timeout;
  // A separate client gives the transfer its own time limit, and the request built below carries
  // no bearer token to the storage address.
  auto storage = core::HttpClient::create(client_options);
  if (!storage) return core::fail(code("diagnostics_upload: " + core::redact_for_log(storage.error().message)));
  core::HttpRequest put;
  put.method = "PUT";
  put.url = upload_url;
  put.headers.set("Content-Type", "text/plain");
  put.body = bundle.text;
  // Only upload_url passed the address check; a followed redirect could carry the bundle to an
  // unchecked address.
  put.follow_redirects = false;
  auto uploaded = storage->send(put);
  if (!uploaded) return core::fail(code("diagnostics_upload: " + core::redact_for_log(uploaded.error().message)));
  // A refusal of the storage is no session matter, 401 included.
  if (!uploaded->success()) return core::fail(code("diagnostics_upload:" + std::to_string(uploaded->status)));

  auto completed = post_json(api, "/api/feedback-diagnostics/complete", token, FeedbackJson{{"diagnostic_id", diagnostic_id}});
  if (!completed) return core::fail(code("network: " + core::redact_for_log(completed.error().message)));
  if (completed->status == 401) return core::fail(code(std::string(kSessionExpired)));
  const FeedbackJson answer = body_json(completed->body);
  if (!completed->success()) return std::unexpected(refused(completed->status, answer, "diagnostics_complete_failed"));
  return answer;
}

core::Result<FeedbackJson> upload_feedback_diagnostics(const host::AppHandle& app, const std::string& feedback_id,
                                               std::string_view range_name, const FeedbackOptions& options) {
  auto working = app.state<settings::SettingsState>();
  auto secrets = app.state<account::CloudSecretStore>();
  auto api = app.state<account::CloudApi>();
  if (!working || !secrets || !api) return core::fail(code(std::string(account::kNotLoggedIn)));
  auto credentials = account::cloud_signed_in_credentials(*working, *secrets);
  if (!credentials) return std::unexpected(credentials.error());
  const auto range = diagnostic_range_from(range_name);
  if (!range) return core::fail(code("invalid_diagnostic_range"));
  auto bundle = support_diagnostics_collect(*range, options.diagnostics);
  if (!bundle) return core::fail(code("diagnostics_collect: " + core::redact_error_display(bundle.error())));
  if (!bundle->available) return core::fail(code("no_diagnostics_available"));

  auto first = feedback_diagnostics_upload(*api, credentials->secret, feedback_id, *range, *bundle, options);
  // Success and every other error end here, so only an expired session leads to a retry.
  if (first || first.error().message != kSessionExpired) return first;

  (void)app.emit(account::kCloudSessionExpiredEvent, "null");
  const auto deadline = std::chrono::steady_clock::now() + options.renewal_wait;
  while (true) {
    const auto fresh = secrets->read_fresh(credentials->email);
    // The store may still hold the refused token, so only a non-empty, different one counts as
    // renewed. The bundle collected earlier is reused.
    if (fresh && !fresh->empty() && *fresh != credentials->secret) {
      auto second = feedback_diagnostics_upload(*api, *fresh, feedback_id, *range, *bundle, options);
      if (second || second.error().message != kSessionExpired) return second;
      // The new token was refused as well, so it is removed and no third attempt follows. A failed
      // removal is only logged.
      if (auto removed = secrets->remove(credentials->email); !removed) {
        core::log::error(kFeedbackLog, "[diagnostics] keyring clear failed: {}", removed.error().message);
      }
      return core::fail(code("cloud_session_expired"));
    }
    // Checked after the read, so even a zero renewal_wait looks at the store once. The defaults,
    // 2000 ms in 50 ms steps, allow about 41 reads while the calling thread blocks.
    if (std::chrono::steady_clock::now() >= deadline) return core::fail(code("cloud_session_expired"));
    std::this_thread::sleep_for(options.renewal_poll);
  }
}

}  // namespace quelby::telemetry
