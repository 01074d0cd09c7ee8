/*
 * Simulates the cloud backend over HTTP, with sessions, scripted replies and logs that a test can
 * read back. Requests on paths set up through route and route_prefix first pass check, which maps
 * the bearer token to an account and unpacks the body; the handler then sees a finished
 * CloudRequest. Many handlers lead to scripted, which records the call and picks a reply, while
 * transcribe validates the uploaded form part by part. The server's handlers and the test's calls
 * share this state under one mutex, which is released while hooks run or a delayed answer sleeps.
 */
#include "fakes/fake_cloud.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/compress.h"

namespace quelby::test {

namespace {

std::string lower(std::string s) {
  // Taking the character as unsigned matters: std::tolower is undefined for negative values, which
  // a plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The value of `key=` in a header's parameter list, quotes removed.
std::optional<std::string> header_param(const std::string& header, const std::string& key) {
  // The search runs on a lowered copy but the value is cut from the original, so a boundary keeps
  // its case. Lowering keeps the length, so positions agree in both. The key itself has to be
  // given in lower case.
  const std::string l = lower(header);
  std::size_t pos = 0;
  while ((pos = l.find(key + "=", pos)) != std::string::npos) {
    // Accepts a match only at the start of a parameter. In form-data; filename="a.wav";
    // name="audio" a search for name first hits the tail of filename, sees an e before it and
    // moves on.
    const bool starts = pos == 0 || l[pos - 1] == ';' || l[pos - 1] == ' ';
    pos += key.size() + 1;
    if (!starts) continue;
    // A quoted value may contain semicolons, as it runs to the next quote; an unclosed quote
    // counts as no value.
    if (pos < header.size() && header[pos] == '"') {
      const auto end = header.find('"', pos + 1);
      if (end == std::string::npos) return std::nullopt;
      return header.substr(pos + 1, end - pos - 1);
    }
    const auto end = header.find(';', pos);
    return header.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  }
  return std::nullopt;
}

FakeResponse bad_request(const std::string& why) {
  return FakeResponse::json(R"({"error":"bad_request","message":")" + why + "\"}", 400);
}

std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  // Goes from the highest byte down, so bytes 80 3E 00 00 in hex give 0x3E80, which is 16000. The
  // unsigned cast keeps bytes above 127 from extending their sign. The caller makes sure that four
  // bytes are there.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// A complete 16 kHz mono 16-bit PCM file behind the 44-byte header.
bool is_16k_mono_wav(const std::string& b) {
  // The length test comes first because the fixed offsets below read up to byte 43.
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0) return false;
  if (b.compare(36, 4, "data") != 0) return false;
  // Both sizes in the header must agree with the real length: a file of 32044 bytes needs 32000 as
  // its data size and 32036 as its RIFF size.
  return le16(b, 20) == 1 && le16(b, 22) == 1 && le32(b, 24) == 16000 && le16(b, 34) == 16 &&
         le32(b, 40) == b.size() - 44 && le32(b, 4) == b.size() - 8;
}

// A 16 kHz mono WAV as a meeting uploads it: 16-bit PCM, or 32-bit float
// in the extensible layout; the data chunk runs to the end of the file.
bool is_meeting_upload_wav(const std::string& b) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return false;
  if (le32(b, 4) != b.size() - 8) return false;
  bool fmt_ok = false;
  // Walks the chunks, as other chunks may stand before the data. Each round needs 8 bytes for the
  // chunk's name and size; running out of them before a data chunk means refusal.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = le32(b, at + 4);
    const std::size_t body = at + 8;
    // The data chunk ends the walk, so a good fmt chunk must have come earlier and nothing may
    // follow the samples, not even a padding byte.
    if (b.compare(at, 4, "data") == 0) return fmt_ok && size == b.size() - body;
    // Compared with what is left rather than by adding to the position, so every read inside the
    // chunk stays within the string.
    if (size > b.size() - body) return false;
    if (b.compare(at, 4, "fmt ") == 0 && size >= 16) {
      const std::uint16_t tag = le16(b, body);
      const bool mono_16k = le16(b, body + 2) == 1 && le32(b, body + 4) == 16000;
      const bool pcm16 = tag == 1 && le16(b, body + 14) == 16;
      // The size of 40 is tested before the subformat at offset 24 is read, since a 16-byte fmt
      // chunk ends before it.
      const bool float32 = tag == 0xFFFE && size == 40 && le16(b, body + 14) == 32 && le16(b, body + 24) == 3;
      fmt_ok = mono_16k && (pcm16 || float32);
    }
    // RIFF chunks are padded to an even length: a 5-byte chunk takes up 6.
    at = body + size + (size & 1);
  }
  return false;
}

}  // namespace

// Moves from delimiter to delimiter. At the top of the loop pos stands right behind one, where two
// dashes end the form and a line break opens a part. Anything out of place refuses the whole form,
// so a caller never gets a partial list; text before the first delimiter is refused as well, while
// bytes after the closing one are not looked at.
std::optional<std::vector<MultipartField>> parse_multipart(const std::string& content_type,
                                                           const std::string& body) {
  if (lower(content_type).rfind("multipart/form-data", 0) != 0) return std::nullopt;
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delim = "--" + *boundary;
  if (body.compare(0, delim.size(), delim) != 0) return std::nullopt;
  std::vector<MultipartField> out;
  std::size_t pos = delim.size();
  for (;;) {
    if (body.compare(pos, 2, "--") == 0) return out;  // the closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return std::nullopt;
    MultipartField field;
    bool named = false;
    std::size_t line_start = pos;
    while (line_start < head_end) {
      auto line_end = body.find("\r\n", line_start);
      if (line_end == std::string::npos || line_end > head_end) line_end = head_end;
      const std::string line = body.substr(line_start, line_end - line_start);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        // For a value of nothing but spaces the search gives npos, and the erase leaves it empty.
        value.erase(0, value.find_first_not_of(' '));
        if (name == "content-disposition") {
          if (auto n = header_param(value, "name")) {
            field.name = *n;
            named = true;
          }
          // Stays unset when the parameter is missing, which differs from an empty name; the
          // transcribe checks look at both.
          field.filename = header_param(value, "filename");
        } else if (name == "content-type") {
          field.content_type = value;
        }
      }
      line_start = line_end + 2;
    }
    if (!named) return std::nullopt;
    const auto data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so a part ending in its own
    // newline keeps it. Data is searched as raw bytes, which lets binary audio through.
    const auto next = body.find("\r\n" + delim, data_start);
    if (next == std::string::npos) return std::nullopt;
    field.data = body.substr(data_start, next - data_start);
    out.push_back(std::move(field));
    pos = next + 2 + delim.size();
  }
}

std::optional<std::string> TranscribeCall::part(const std::string& name) const {
  for (const auto& p : parts) {
    if (p.name == name) return p.data;
  }
  return std::nullopt;
}

FakeCloud::FakeCloud() : FakeCloud(FakeHttpServerOptions{}) {}

FakeCloud::FakeCloud(FakeHttpServerOptions server) : server_(server) {
  route("POST", "/api/stt/transcribe", [this](const CloudRequest& r) { return transcribe(r); });
  // The token has passed check by the time it is erased, so revoking the same token a second time
  // gets a 401 and is not recorded again.
  route("POST", "/api/auth/desktop-token/revoke", [this](const CloudRequest& r) {
    std::lock_guard lock(mu_);
    sessions_.erase(r.token);
    revoked_.push_back(r.token);
    return FakeResponse::json(R"({"ok":true})");
  });
  route("DELETE", "/api/auth/account", [this](const CloudRequest& r) {
    std::lock_guard lock(mu_);
    // Ends all sessions of the account, not just the calling one, so its other tokens get 401 from
    // here on.
    std::erase_if(sessions_, [&](const auto& s) { return s.second == r.account; });
    deleted_.push_back(r.account);
    return FakeResponse::json(R"({"ok":true})");
  });
  route("POST", "/api/lifecycle/event", [this](const CloudRequest& r) {
    std::lock_guard lock(mu_);
    lifecycle_.push_back(r);
    return FakeResponse::json(R"({"ok":true})");
  });
  // Registered on the server directly, without check, so it answers with or without a token.
  server_.handle("GET", "/api/announcements/active", [this](const CapturedRequest&) {
    std::lock_guard lock(mu_);
    return announcements_;
  });
  for (const char* path : {"/api/stt/streaming/assemblyai-token", "/api/stt/streaming/deepgram-token",
                           "/api/stt/realtime/voxtral/start", "/api/stt/streaming/deepgram-usage",
                           "/api/stt/streaming/assemblyai-usage"}) {
    const bool usage = std::string_view(path).ends_with("-usage");
    route("POST", path, [this, path = std::string(path), usage](const CloudRequest& r) {
      std::lock_guard lock(mu_);
      streaming_calls_.push_back(r);
      if (auto it = streaming_answers_.find(path); it != streaming_answers_.end()) return it->second;
      // Without a scripted answer, usage reports succeed, while token and start requests get a 503
      // until the test sets one.
      return usage ? FakeResponse::json("{}") : FakeResponse::json(R"({"error":"no_streaming_route"})", 503);
    });
  }
  standing_["GET /api/me/voice-profile"] = FakeResponse::json(R"({"error":"not_found"})", 404);
  standing_["GET /api/me/settings"] = FakeResponse::json("{}");
  for (const char* kind : {"folders", "notes", "meetings"}) {
    const std::string path = std::string("/api/") + kind;
    standing_["GET " + path] = FakeResponse::json("[]");
    route("GET", path, [this, path](const CloudRequest& r) { return scripted("GET", path, r); });
    route("POST", path, [this, path](const CloudRequest& r) { return scripted("POST", path, r); });
    route("POST", path + "/delete", [this, path](const CloudRequest& r) { return scripted("POST", path + "/delete", r); });
    // The script key is the prefix with its slash, so a DELETE of /api/notes/n1 and one of
    // /api/notes/n2 share the key "DELETE /api/notes/". The id is found in the raw path of the
    // recorded call.
    route_prefix("DELETE", path + "/", [this, path](const CloudRequest& r) { return scripted("DELETE", path + "/", r); });
  }
  route_record_kinds();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/me/settings"}, {"PUT", "/api/me/settings"},
           {"POST", "/api/telemetry/dictation"}, {"GET", "/api/me/insights"}, {"PUT", "/api/me/insights"},
           {"GET", "/api/me/voice-profile"}, {"PUT", "/api/me/voice-profile"},
           {"POST", "/api/feedback-diagnostics/presign"}, {"POST", "/api/feedback-diagnostics/complete"}}) {
    route(method, path, [this, method, path](const CloudRequest& r) { return scripted(method, path, r); });
  }
  // Anonymous feedback is taken; a bearer token, when sent, must be live.
  server_.handle("POST", "/api/feedback", [this](const CapturedRequest& raw) {
    CloudRequest req;
    // An empty header counts as none. Such a request keeps an empty token and account, and its
    // body is taken as sent, with no unpacking.
    if (!raw.header("Authorization").empty()) {
      if (auto refused = check(raw, req)) return *refused;
    } else {
      req.raw = raw;
      req.body = raw.body;
    }
    return scripted("POST", "/api/feedback", req);
  });
}

void FakeCloud::set_reply(const std::string& method, const std::string& path, FakeResponse answer) {
  std::lock_guard lock(mu_);
  // Stays in force until it is replaced; replies queued for the same key go first.
  standing_[method + " " + path] = std::move(answer);
}

void FakeCloud::queue_reply(const std::string& method, const std::string& path, FakeResponse answer) {
  std::lock_guard lock(mu_);
  // Each queued reply serves one request, in the order of queueing.
  queued_[method + " " + path].push_back(std::move(answer));
}

std::vector<CloudRequest> FakeCloud::calls(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(method + " " + path);
  return it == calls_.end() ? std::vector<CloudRequest>{} : it->second;
}

void FakeCloud::use_storage(FakeStorage* storage) {
  std::lock_guard lock(mu_);
  // Not owned: the storage has to outlive the last presign or complete request. Until it is set, a
  // valid presign gets 503 and a valid complete gets 409.
  storage_ = storage;
}

void FakeCloud::on_answered(const std::string& method, const std::string& path,
                            std::function<void(const CloudRequest&)> hook) {
  std::lock_guard lock(mu_);
  // An empty function removes the hook.
  if (hook) {
    answered_hooks_[method + " " + path] = std::move(hook);
  } else {
    answered_hooks_.erase(method + " " + path);
  }
}

void FakeCloud::on_request(const std::string& method, const std::string& path,
                           std::function<void(const CloudRequest&)> hook) {
  std::lock_guard lock(mu_);
  if (hook) {
    hooks_[method + " " + path] = std::move(hook);
  } else {
    hooks_.erase(method + " " + path);
  }
}

// Hooks are copied under the lock and run without it, so they may block or call back into this
// object. The request hook runs before a reply is picked, so a reply it queues can serve this very
// request. The answered hook runs after the pick but before the reply is handed to the server, so
// the client has not seen it yet.
FakeResponse FakeCloud::scripted(const std::string& method, const std::string& path, const CloudRequest& r) {
  const std::string key = method + " " + path;
  std::function<void(const CloudRequest&)> hook;
  {
    std::lock_guard lock(mu_);
    if (auto it = hooks_.find(key); it != hooks_.end()) hook = it->second;
  }
  if (hook) hook(r);
  FakeResponse answer = scripted_answer(method, path, r);
  std::function<void(const CloudRequest&)> answered;
  {
    std::lock_guard lock(mu_);
    if (auto it = answered_hooks_.find(key); it != answered_hooks_.end()) answered = it->second;
  }
  if (answered) answered(r);
  return answer;
}

FakeResponse FakeCloud::scripted_answer(const std::string& method, const std::string& path, const CloudRequest& r) {
  const std::string key = method + " " + path;
  {
    std::lock_guard lock(mu_);
    // Recorded before any reply is picked, so calls that are answered with an error show up too.
    calls_[key].push_back(r);
    auto q = queued_.find(key);
    if (q != queued_.end() && !q->second.empty()) {
      FakeResponse next = std::move(q->second.front());
      q->second.erase(q->second.begin());
      return next;
    }
    // Called with the lock held. It comes after the queue and before the standing reply, so a
    // queued failure overrides it for one request.
    if (auto kept = kept_reply_locked(method, path, r)) return *kept;
    if (auto it = standing_.find(key); it != standing_.end()) return it->second;
  }
  // The lock is released by now, which presign and complete rely on, as they take it themselves.
  if (path == "/api/feedback-diagnostics/presign") return presign(r);
  if (path == "/api/feedback-diagnostics/complete") return complete(r);
  return FakeResponse::json("{}");
}

FakeResponse FakeCloud::presign(const CloudRequest& r) {
  // Broken JSON parses to a non-object instead of throwing, so it gets the same 400 as a wrong
  // type.
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object()) return bad_request("expected a JSON object");
  for (const char* key : {"feedback_id", "client_id", "range", "sha256", "mime", "redaction_version"}) {
    if (!body.contains(key) || !body[key].is_string()) return bad_request(std::string("missing ") + key);
  }
  // The unsigned test refuses negative and fractional sizes before the value is read as a size_t.
  if (!body.contains("size_bytes") || !body["size_bytes"].is_number_unsigned()) return bad_request("missing size_bytes");
  const std::string sha = body["sha256"];
  if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos) return bad_request("sha256");
  if (body["client_id"].get<std::string>().size() != 36) return bad_request("client_id");
  if (body["mime"] != "text/plain" || body["redaction_version"] != "support-v1") return bad_request("mime");
  std::lock_guard lock(mu_);
  if (!storage_) return FakeResponse::json(R"({"error":"no_storage"})", 503);
  // Ids count up from diag-1, and refused requests do not use one up.
  const std::string id = "diag-" + std::to_string(++presigned_);
  // The storage learns the hash and size to expect before the client gets the URL, so no upload
  // can arrive ahead of them.
  storage_->expect(id, sha, body["size_bytes"].get<std::size_t>(), "text/plain");
  return FakeResponse::json(nlohmann::json{{"upload_url", storage_->upload_url(id)}, {"diagnostic_id", id}}.dump());
}

FakeResponse FakeCloud::complete(const CloudRequest& r) {
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("diagnostic_id") || !body["diagnostic_id"].is_string()) {
    return bad_request("missing diagnostic_id");
  }
  const std::string id = body["diagnostic_id"];
  std::lock_guard lock(mu_);
  // An id that was never presigned and one whose upload has not arrived get the same 409.
  if (!storage_ || !storage_->stored(id)) return FakeResponse::json(R"({"error":"upload_missing"})", 409);
  return FakeResponse::json(nlohmann::json{{"ok", true}, {"diagnostic_id", id}}.dump());
}

void FakeCloud::set_announcements(FakeResponse answer) {
  std::lock_guard lock(mu_);
  announcements_ = std::move(answer);
}

std::vector<std::string> FakeCloud::revoked_tokens() const {
  std::lock_guard lock(mu_);
  return revoked_;
}

std::vector<std::string> FakeCloud::deleted_accounts() const {
  std::lock_guard lock(mu_);
  return deleted_;
}

std::vector<CloudRequest> FakeCloud::lifecycle_events() const {
  std::lock_guard lock(mu_);
  return lifecycle_;
}


void FakeCloud::set_streaming_answer(const std::string& path, FakeResponse answer) {
  std::lock_guard lock(mu_);
  streaming_answers_[path] = std::move(answer);
}

std::vector<CloudRequest> FakeCloud::streaming_calls() const {
  std::lock_guard lock(mu_);
  return streaming_calls_;
}

std::vector<std::string> FakeCloud::streaming_bodies(std::string_view path) const {
  std::vector<std::string> out;
  // Works on a copy taken under the lock, so this method needs no lock of its own.
  for (const auto& c : streaming_calls()) {
    if (c.raw.path == path) out.push_back(c.body);
  }
  return out;
}

std::vector<std::string> FakeCloud::streaming_paths() const {
  std::vector<std::string> out;
  for (const auto& c : streaming_calls()) out.push_back(c.raw.path);
  return out;
}

void FakeCloud::add_session(const std::string& account, const std::string& token) {
  std::lock_guard lock(mu_);
  // Several tokens may belong to one account; adding a known token again moves it to the new
  // account.
  sessions_[token] = account;
}

std::optional<std::string> FakeCloud::account_of(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void FakeCloud::revoke(const std::string& token) {
  std::lock_guard lock(mu_);
  // Unlike the revoke route, this leaves no entry in revoked_tokens, so a test can tell its own
  // revocation from the client's.
  sessions_.erase(token);
}

// Returns the refusal, or nothing once the request is filled in. The token is settled first, so a
// request with a dead token and a bad body gets 401, not 400. The lock covers only the session
// lookup; unpacking runs without it.
std::optional<FakeResponse> FakeCloud::check(const CapturedRequest& r, CloudRequest& out) const {
  const std::string auth = r.header("Authorization");
  static constexpr std::string_view kBearer = "Bearer ";
  std::optional<std::string> account;
  if (auth.compare(0, kBearer.size(), kBearer) == 0) {
    out.token = auth.substr(kBearer.size());
    std::lock_guard lock(mu_);
    auto it = sessions_.find(out.token);
    if (it != sessions_.end()) account = it->second;
  }
  if (!account) return FakeResponse::json(R"({"error":"session_expired"})", 401);
  out.account = *account;
  out.raw = r;
  if (lower(r.header("Content-Encoding")) == "gzip") {
    auto decoded = core::gzip_decompress(r.body);
    if (!decoded) return bad_request("body is not valid gzip");
    out.body = std::move(*decoded);
    // Kept because the body no longer shows it, and transcribe refuses compressed forms.
    out.gzipped = true;
  } else if (!r.header("Content-Encoding").empty()) {
    return FakeResponse::json(R"({"error":"unsupported_encoding"})", 415);
  } else {
    out.body = r.body;
  }
  return std::nullopt;
}

void FakeCloud::route(const std::string& method, const std::string& path, CloudHandler handler) {
  server_.handle(method, path, [this, handler = std::move(handler)](const CapturedRequest& r) {
    CloudRequest req;
    if (auto refused = check(r, req)) return *refused;
    return handler(req);
  });
}

void FakeCloud::route_prefix(const std::string& method, const std::string& prefix, CloudHandler handler) {
  server_.on_prefix(method, prefix, Route::computed([this, handler = std::move(handler)](const CapturedRequest& r) {
    CloudRequest req;
    if (auto refused = check(r, req)) return *refused;
    return handler(req);
  }));
}

void FakeCloud::set_transcript(std::string text) {
  std::lock_guard lock(mu_);
  transcript_ = std::move(text);
}

void FakeCloud::queue_transcribe_answer(FakeResponse answer, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  transcribe_answers_.emplace_back(std::move(answer), delay);
}

std::vector<TranscribeCall> FakeCloud::transcribe_calls() const {
  std::lock_guard lock(mu_);
  return transcribe_calls_;
}

// A form with a model part is treated as dictation, any other as a meeting upload, and each kind
// has its own part order and audio checks.
FakeResponse FakeCloud::transcribe(const CloudRequest& r) {
  if (r.gzipped) return bad_request("the form is sent uncompressed");
  auto parts = parse_multipart(r.raw.header("Content-Type"), r.body);
  if (!parts) return bad_request("expected a multipart/form-data body");
  auto find = [&](const std::string& name) -> const MultipartField* {
    for (const auto& p : *parts) {
      if (p.name == name) return &p;
    }
    return nullptr;
  };
  const bool dictation = find("model") != nullptr;
  // The order the service reads them in: required first, optional after.
  static const std::vector<std::string> kDictationOrder = {"audio", "language", "model", "prompt", "session_id"};
  static const std::vector<std::string> kMeetingOrder = {"audio", "diarize", "language"};
  const auto& order = dictation ? kDictationOrder : kMeetingOrder;
  // One forward pass checks the order: parts may be left out but not swapped, repeated or unknown.
  // For audio, model, language the position is 3 after model, so language is not found in the rest
  // and the form is refused.
  std::size_t at = 0;
  for (const auto& p : *parts) {
    while (at < order.size() && order[at] != p.name) ++at;
    if (at == order.size()) return bad_request("unexpected or misplaced part " + p.name);
    ++at;
  }
  const MultipartField* audio = find("audio");
  if (dictation) {
    // A missing filename compares unequal to any string, so this covers absent and wrong names
    // alike.
    if (!audio || audio->filename != "audio.wav" || audio->content_type != "audio/wav") {
      return bad_request("audio part missing or not audio.wav");
    }
    if (!is_16k_mono_wav(audio->data)) return bad_request("audio is not a 16 kHz mono 16-bit WAV");
    if (!find("language")) return bad_request("language part missing");
    if (find("model")->data != "whisper-1") return bad_request("model must be whisper-1");
  } else {
    if (!audio || !audio->filename || audio->filename->empty() || audio->content_type != "audio/wav") {
      return bad_request("audio part missing or unnamed");
    }
    if (!is_meeting_upload_wav(audio->data)) return bad_request("audio is not a 16 kHz mono WAV");
    if (const auto* d = find("diarize"); d && d->data != "true") return bad_request("diarize must be true");
    if (const auto* l = find("language"); l && l->data.empty()) return bad_request("language part empty");
  }

  std::unique_lock lock(mu_);
  // Reached only by forms that passed every check, so refused uploads never appear in
  // transcribe_calls, while accepted ones do even if the queued answer is an error.
  transcribe_calls_.push_back({r.account, r.token, *parts});
  if (!transcribe_answers_.empty()) {
    // Taken off the queue before the sleep, so a request arriving meanwhile gets the next answer.
    // The lock is dropped for the sleep so that other requests are not held up.
    auto [next, delay] = std::move(transcribe_answers_.front());
    transcribe_answers_.erase(transcribe_answers_.begin());
    if (delay.count() > 0) {
      lock.unlock();
      std::this_thread::sleep_for(delay);
    }
    return next;
  }
  // The ordered type keeps text first; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json answer = {{"text", transcript_}, {"provider", "fake-cloud"}, {"model", "whisper-1"}};
  return FakeResponse::json(answer.dump());
}

}  // namespace quelby::test
