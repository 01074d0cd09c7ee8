/*
 * Sends a finished recording as a multipart POST and turns the answer into a transcript or an
 * error. Both request functions build the parts with form, send them with post and read a
 * successful body with decode_response. cloud_stt_request sorts failures into error kinds and
 * empties transcripts that look hallucinated, whereas cloud_stt_test_request returns plain texts
 * and leaves the transcript as it came. Either one clears the shared secret cache on a 401, before
 * it returns.
 */
#include "stt_cloud/cloud_stt.h"

#include <fmt/format.h>

#include <vector>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "core/http.h"
#include "core/http_status.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "stt_local/hallucination_filter.h"

namespace quelby::stt_cloud {

namespace {

constexpr std::string_view kCloudSttLog = "quelby_lib::stt_cloud";

// Names the JSON type for the error texts; an object falls through to "map".
std::string json_kind(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "map";
}

// A missing key and an explicit null both give an empty optional, while any other non-string is an
// error: a provider of 5 yields "invalid type: number, expected a string for field `provider`".
core::Result<std::optional<std::string>> optional_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return core::fail(core::ErrorKind::Parse,
                      fmt::format("invalid type: {}, expected a string for field `{}`", json_kind(*it), key));
  }
  return std::optional<std::string>(it->get<std::string>());
}

// The body must be an object with a string under "text"; keys not read here are ignored. An empty
// text is accepted, but a provider or model of the wrong type fails the whole answer, even when
// the text is good.
core::Result<TranscribeResponse> decode_response(std::string_view body) {
  auto parsed = core::parse_strict_plain(body);
  if (!parsed) return core::fail(std::move(parsed.error()));
  const nlohmann::json& v = *parsed;
  if (!v.is_object()) {
    return core::fail(core::ErrorKind::Parse,
                      fmt::format("invalid type: {}, expected struct TranscribeResponse", json_kind(v)));
  }
  auto text = v.find("text");
  // Unlike provider and model, text may not be null: a missing key is reported here, a null by the
  // type check below.
  if (text == v.end()) return core::fail(core::ErrorKind::Parse, "missing field `text` in struct TranscribeResponse");
  if (!text->is_string()) {
    return core::fail(core::ErrorKind::Parse,
                      fmt::format("invalid type: {}, expected a string for field `text`", json_kind(*text)));
  }
  TranscribeResponse out;
  out.text = text->get<std::string>();
  auto provider = optional_text(v, "provider");
  if (!provider) return core::fail(std::move(provider.error()));
  auto model = optional_text(v, "model");
  if (!model) return core::fail(std::move(model.error()));
  out.provider = std::move(*provider);
  out.model = std::move(*model);
  return out;
}

// The form's parts in the order the service reads them.
std::vector<core::MultipartPart> form(std::span<const std::uint8_t> wav, std::string_view language,
                                      std::optional<std::string_view> prompt,
                                      std::optional<std::string_view> session_id) {
  std::vector<core::MultipartPart> parts;
  // The audio is copied into the part, so the parts do not depend on the caller's buffer.
  parts.push_back(core::MultipartPart::file_data(
      "audio", "audio.wav", std::string(reinterpret_cast<const char*>(wav.data()), wav.size()), "audio/wav"));
  parts.push_back(core::MultipartPart::text("language", std::string(language)));
  parts.push_back(core::MultipartPart::text("model", std::string(kCloudSttModel)));
  // A prompt of blanks only is left out, and " names " is sent as "names". The session id below is
  // not trimmed, so only a truly empty one is left out.
  if (prompt) {
    const std::string_view trimmed = core::text::trim(*prompt);
    if (!trimmed.empty()) parts.push_back(core::MultipartPart::text("prompt", std::string(trimmed)));
  }
  if (session_id && !session_id->empty()) {
    parts.push_back(core::MultipartPart::text("session_id", std::string(*session_id)));
  }
  return parts;
}

// An error here means that no HTTP response was obtained. A 401 or 500 comes back as a response,
// so callers must check the status themselves.
core::Result<core::HttpResponse> post(const CloudSttEndpoint& endpoint, std::vector<core::MultipartPart> parts,
                                      std::string_view token) {
  core::HttpRequest request;
  request.method = "POST";
  request.url = endpoint.api.url(kTranscribePath);
  request.headers.add("Authorization", "Bearer " + std::string(token));
  request.multipart = std::move(parts);
  request.timeout = endpoint.timeout;
  return endpoint.api.client.send(request);
}

}  // namespace

std::string CloudTranscriptionError::display() const {
  switch (kind) {
    case Kind::SessionExpired:
      return "cloud session expired";
    case Kind::Unreachable:
      return "cloud unreachable: " + message;
    case Kind::Auth:
      return "cloud auth failed: " + message;
    // Other leaves the switch for the return below, which also gives the function a result after
    // the switch.
    case Kind::Other:
      break;
  }
  return "cloud error: " + message;
}

// The 401 test comes before the message is built, so the body never gets into that error. For
// example, 503 with "busy" gives Unreachable and "HTTP 503: busy", while 404 gives Other.
CloudTranscriptionError cloud_error_from_status(int status, std::string_view body) {
  using Kind = CloudTranscriptionError::Kind;
  if (status == 401) return {Kind::SessionExpired, {}};
  std::string message = fmt::format("HTTP {}: {}", status, body);
  if (status == 403) return {Kind::Auth, std::move(message)};
  if (status >= 500 && status <= 599) return {Kind::Unreachable, std::move(message)};
  return {Kind::Other, std::move(message)};
}

// The steps run from transport to status to decoding to the hallucination check, and the first
// failure ends the call. No answer at all and a 5xx status both end as Unreachable; a successful
// status with an unreadable body is Other.
CloudSttResult<TranscribeResponse> cloud_stt_request(const CloudSttEndpoint& endpoint, std::span<const std::uint8_t> wav,
                                                     std::string_view language, std::string_view token,
                                                     std::optional<std::string_view> prompt,
                                                     std::optional<std::string_view> session_id) {
  using Kind = CloudTranscriptionError::Kind;
  auto response = post(endpoint, form(wav, language, prompt, session_id), token);
  if (!response) return std::unexpected(CloudTranscriptionError{Kind::Unreachable, "network error: " + response.error().message});
  if (!response->success()) {
    // The next read of the secret must go to the store: a fresh sign-in may
    // have replaced it.
    if (response->status == 401) endpoint.secrets.cache_clear();
    return std::unexpected(cloud_error_from_status(response->status, response->body));
  }
  auto decoded = decode_response(response->body);
  if (!decoded) return std::unexpected(CloudTranscriptionError{Kind::Other, "decode response: " + decoded.error().message});
  // An empty transcript skips the check, since there is nothing to drop.
  if (!decoded->text.empty()) {
    if (auto reason = stt_local::whisper_hallucination_reason(decoded->text)) {
      // Counts only: the transcript is the user's speech.
      const auto counts = core::count_chars_and_words(decoded->text);
      core::log::write(core::log::Level::Debug, kCloudSttLog, "Cloud STT response dropped",
                       {{"dropped_by", std::string(*reason)},
                        {"chars", std::to_string(counts.chars)},
                        {"words", std::to_string(counts.words)}});
      // Only the text is emptied: the call still succeeds, and provider and model stay as the
      // service sent them. The counts are taken above, before the words are gone.
      decoded->text.clear();
    }
  }
  // The value is moved out of its result because the function returns a different error type.
  return std::move(*decoded);
}

CloudSttResult<std::string> cloud_stt_transcribe(const CloudSttEndpoint& endpoint, std::span<const std::uint8_t> wav,
                                                 std::string_view language, std::string_view token,
                                                 std::optional<std::string_view> prompt) {
  // The text may be empty on success, either from the service or because the hallucination check
  // dropped it.
  auto r = cloud_stt_request(endpoint, wav, language, token, prompt, std::nullopt);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->text);
}

core::Error network_error_reaching(std::string_view base, core::Error&& client_error) {
  // Moving the error into a local takes it from the caller and ends its life with this function;
  // the text is copied into the new error first.
  const core::Error consumed = std::move(client_error);
  return core::Error(core::ErrorKind::Network, fmt::format("network error reaching {}: {}", base, consumed.message));
}

std::expected<std::string, std::string> cloud_stt_test_request(const CloudSttEndpoint& endpoint,
                                                               std::span<const std::uint8_t> wav,
                                                               std::string_view language, std::string_view token) {
  auto response = post(endpoint, form(wav, language, std::nullopt, std::nullopt), token);
  if (!response) return std::unexpected(network_error_reaching(endpoint.api.base(), std::move(response.error())).message);
  // Handled ahead of the general failure below, so callers get the fixed word "session_expired"
  // without status or body.
  if (response->status == 401) {
    endpoint.secrets.cache_clear();
    return std::unexpected(std::string("session_expired"));
  }
  if (!response->success()) {
    // Not every status has a standard reason, so the lookup may be empty and a placeholder fills
    // its place. With a reason the text reads like "HTTP 503 Service Unavailable from cloud STT:
    // busy".
    const auto reason = core::http_standard_reason(response->status);
    return std::unexpected(fmt::format("HTTP {} {} from cloud STT: {}", response->status,
                                       reason ? *reason : std::string_view("<unknown status code>"), response->body));
  }
  auto decoded = decode_response(response->body);
  // The decoder's message is passed on without the "decode response: " prefix that
  // cloud_stt_request adds.
  if (!decoded) return std::unexpected(std::move(decoded.error().message));
  return std::move(decoded->text);
}

}  // namespace quelby::stt_cloud
