#pragma once
// The product's cloud service, faked on 127.0.0.1 over FakeHttpServer.
//
// Like the real service it answers only known paths (404 otherwise), wants
// "Authorization: Bearer <token>" with a token of a live session on every
// /api/ request (401 {"error":"session_expired"} otherwise) and takes JSON
// bodies plain or gzip-compressed ("Content-Encoding: gzip"; a body that does
// not decode is 400). Routes see the request with the session's account and
// the decoded body. Later features add their paths with route(); raw
// behaviours (stalls, dropped connections, huge answers) go straight to
// server(), where a later route on the same path wins.
//
// Built in: POST /api/stt/transcribe, the batch transcription. It checks the
// multipart form and answers the scripted transcript; 400 for a form of
// neither kind. Dictation's form: parts "audio" as "audio.wav" with
// "audio/wav" and a 16 kHz mono 16-bit WAV, "language", "model" =
// "whisper-1", then optional "prompt" and "session_id", in that order. A
// meeting upload's form (no "model"): "audio" named after its file with
// "audio/wav" and a 16 kHz mono WAV (16-bit, or 32-bit float in the
// extensible layout), then optional "diarize" = "true" and a non-empty
// "language", in that order.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_storage.h"
#include "fakes/http_fake.h"

namespace quelby::test {

struct MultipartField {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;  // empty when the part gave none
  std::string data;
};

// The parts of a multipart/form-data body, in order; nullopt when the
// Content-Type names no boundary or the body does not follow it.
std::optional<std::vector<MultipartField>> parse_multipart(const std::string& content_type, const std::string& body);

struct CloudRequest {
  CapturedRequest raw;
  std::string account;  // whose session the bearer token belongs to
  std::string token;
  std::string body;  // decoded when it came gzip-compressed
  bool gzipped = false;
};

using CloudHandler = std::function<FakeResponse(const CloudRequest&)>;

// What the fake transcription saw of one accepted request.
struct TranscribeCall {
  std::string account;
  std::string token;
  std::vector<MultipartField> parts;
  std::optional<std::string> part(const std::string& name) const;
};

class FakeCloud {
public:
  FakeCloud();
  // The server with other options (a larger body limit, bodies not kept).
  explicit FakeCloud(FakeHttpServerOptions server);
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Sessions: bearer tokens the service accepts, with their account.
  void add_session(const std::string& account, const std::string& token);
  // A revoked token is answered 401 from then on.
  void revoke(const std::string& token);
  // The account of a live session's token (routes that check it themselves).
  std::optional<std::string> account_of(const std::string& token) const;

  // A checked route: the token and the body encoding are checked first.
  void route(const std::string& method, const std::string& path, CloudHandler handler);
  // The same for every path under `prefix`.
  void route_prefix(const std::string& method, const std::string& prefix, CloudHandler handler);

  // The transcription's answer to the next accepted requests, in order; when
  // none is left, {"text": transcript(), "provider": "fake-cloud", "model": "whisper-1"}.
  void set_transcript(std::string text);
  // `delay`: the answer waits that long after the call is recorded.
  void queue_transcribe_answer(FakeResponse answer, std::chrono::milliseconds delay = {});
  std::vector<TranscribeCall> transcribe_calls() const;

  // The announcements answer (default: {"announcements":[]}).
  void set_announcements(FakeResponse answer);
  std::vector<std::string> revoked_tokens() const;
  std::vector<std::string> deleted_accounts() const;
  std::vector<CloudRequest> lifecycle_events() const;
  // Streaming: the route requests POST /api/stt/streaming/assemblyai-token,
  // /api/stt/streaming/deepgram-token and /api/stt/realtime/voxtral/start
  // answer 503 (no route configured) until given an answer here; the usage
  // reports /api/stt/streaming/deepgram-usage and .../assemblyai-usage 200.
  // Each accepted call is recorded, in order.
  void set_streaming_answer(const std::string& path, FakeResponse answer);
  std::vector<CloudRequest> streaming_calls() const;
  // The request paths of streaming_calls().
  std::vector<std::string> streaming_paths() const;
  // The bodies of the streaming calls to `path`, in order.
  std::vector<std::string> streaming_bodies(std::string_view path) const;

  // The telemetry, insights, voice-profile and feedback endpoints: POST
  // /api/telemetry/dictation, GET and PUT /api/me/insights, GET and PUT
  // /api/me/voice-profile, POST /api/feedback (which, like the service, also
  // takes a request without Authorization: anonymous feedback), POST
  // /api/feedback-diagnostics/presign and /api/feedback-diagnostics/complete.
  // Each accepted call is recorded; each answers the next queued reply for
  // its method and path, else its standing reply (200 {}; GET
  // /api/me/voice-profile 404). The presign checks its body and, with a
  // storage given to use_storage(), answers an upload address there for the
  // announced size and SHA-256; complete answers 200 only once the storage
  // holds that upload (409 otherwise).
  //
  // The record sync resources, scripted the same way: GET /api/folders,
  // /api/notes and /api/meetings (the pulls; standing reply []), POST on
  // the same paths (the pushes) and on /api/folders/delete and
  // /api/notes/delete (the bulk deletes), DELETE /api/<kind>/<id> (recorded
  // and scripted under the path "/api/<kind>/"; the id as sent is in
  // raw.target), and GET and PUT /api/me/settings (GET standing reply {}).
  // A reply may be FakeResponse::of(Behaviour::Drop) (no answer) or Stall.
  // The same for /api/boards, /api/cards (with /delete), /api/vocabulary,
  // /api/transcriptions and /api/conversations (fake_cloud_records.cpp).
  // From keep_records() on, the record resources behave like the service
  // that keeps them rather than answering scripted replies (queued replies
  // still come first): per account and kind (folders, notes, meetings,
  // boards, cards, transcriptions, conversations, vocabulary, whose pushes
  // carry their rows in "entries"), the last row pushed for
  // each client_id, stamped "server_updated_at" from `clock` (microseconds,
  // strictly increasing) with "deleted_at" null. A push stores each row
  // whole and takes it out of deletion; a bulk or per-id delete marks the
  // stored row deleted at the clock's time (a per-id delete of an unknown id
  // is 404); GET ?since= answers the rows stamped after the cursor, oldest
  // first, whole (an unreadable cursor is 400). /api/me/settings keeps one
  // document per account: PUT stores a body of "settings" (an object) and
  // "updated_at" (an unsigned integer) as it came (400 otherwise), GET
  // answers it, or null before the first.
  void keep_records(std::function<std::chrono::system_clock::time_point()> clock = {});
  // The rows kept for an account's kind (JSON texts), as a pull from the
  // start answers them.
  std::vector<std::string> kept_rows(const std::string& account, const std::string& kind) const;
  // The settings document kept for an account, as put.
  std::optional<std::string> kept_settings(const std::string& account) const;
  // Runs `hook` on each request to a record resource or the settings
  // document (as set_reply names them) before it is answered, outside the
  // fake's lock: a test makes its change while the client waits. An empty
  // hook removes it.
  void on_request(const std::string& method, const std::string& path, std::function<void(const CloudRequest&)> hook);
  // The same after the request was handled (a push stored, a pull's answer
  // read) and before the answer goes out: a slow answer, which a test holds
  // back while another computer writes.
  void on_answered(const std::string& method, const std::string& path, std::function<void(const CloudRequest&)> hook);

  void set_reply(const std::string& method, const std::string& path, FakeResponse answer);
  void queue_reply(const std::string& method, const std::string& path, FakeResponse answer);
  std::vector<CloudRequest> calls(const std::string& method, const std::string& path) const;
  void use_storage(FakeStorage* storage);

  FakeHttpServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }

private:
  std::optional<FakeResponse> check(const CapturedRequest& r, CloudRequest& out) const;
  void route_record_kinds();  // fake_cloud_records.cpp
  FakeResponse transcribe(const CloudRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, std::string> sessions_;  // token -> account
  std::string transcript_ = "hello from the cloud";
  std::vector<std::pair<FakeResponse, std::chrono::milliseconds>> transcribe_answers_;
  std::vector<TranscribeCall> transcribe_calls_;
  FakeResponse announcements_ = FakeResponse::json(R"({"announcements":[]})");
  std::vector<std::string> revoked_;
  std::vector<std::string> deleted_;
  std::vector<CloudRequest> lifecycle_;
  std::map<std::string, FakeResponse> streaming_answers_;
  std::vector<CloudRequest> streaming_calls_;
  std::map<std::string, FakeResponse> standing_;              // "METHOD path"
  std::map<std::string, std::vector<FakeResponse>> queued_;   // "METHOD path"
  std::map<std::string, std::vector<CloudRequest>> calls_;    // "METHOD path"
  std::map<std::string, std::function<void(const CloudRequest&)>> hooks_;  // "METHOD path"
  std::map<std::string, std::function<void(const CloudRequest&)>> answered_hooks_;  // "METHOD path"
  std::map<std::string, std::string> kept_settings_;                      // account -> document
  FakeStorage* storage_ = nullptr;
  int presigned_ = 0;
  FakeResponse scripted(const std::string& method, const std::string& path, const CloudRequest& r);
  FakeResponse scripted_answer(const std::string& method, const std::string& path, const CloudRequest& r);
  // fake_cloud_store.cpp; mu_ held.
  struct KeptRow {
    std::string row;  // compact JSON, without the two server keys
    std::int64_t stamp_us = 0;
    std::optional<std::string> deleted_at;
  };
  bool keeping_records_ = false;
  std::function<std::chrono::system_clock::time_point()> record_clock_;
  std::int64_t last_stamp_us_ = 0;
  std::map<std::string, std::map<std::string, std::map<std::string, KeptRow>>> kept_;  // account, kind, id
  std::optional<FakeResponse> kept_reply_locked(const std::string& method, const std::string& path,
                                                const CloudRequest& r);
  FakeResponse presign(const CloudRequest& r);
  FakeResponse complete(const CloudRequest& r);
  FakeHttpServer server_;  // last: its handlers use the members above
};

}  // namespace quelby::test
